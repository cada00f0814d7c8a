#!/usr/bin/env python3
"""Checks the files the example media engine wrote against the session a channel capture holds.

    check_streams.py CAPTURE.pcap FOLDER

The server's packets of the capture are put back together into their commands. For each stream
the samples of its SampleData commands (descriptor and data, as the ring holds them) are what
the engine's file FOLDER/stream-G-S.bin must hold, sample for sample and byte for byte:

- every sample sent, in order, when nothing cut the stream short;
- with a flush or reset (StreamControl tag 2 or 3): an intact prefix of what was sent before
  it, then every sample sent after it (what the ring still held at the flush is dropped);
- for a stream stopped by the server (StopStream) before it sent the stream's end: an intact
  prefix of that.

Exit status 0 when every file holds what it must, 1 when one does not, 2 for a bad command line
or a capture that cannot be read.
"""
import os
import struct
import sys

SAMPLE_DATA, STREAM_CONTROL, STOP_STREAM, QUERY_PROPERTIES = 5, 6, 4, 0
MORE = 1


def read_capture(path):
    """Yields (direction, packet) for every record of a pcap channel capture."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("not a pcap file")
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        order = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        order = ">"
    else:
        raise ValueError("not a pcap file")
    if struct.unpack_from(order + "I", data, 20)[0] != 147:
        raise ValueError("not a channel capture (link type 147)")
    at = 24
    while at + 16 <= len(data):
        length = struct.unpack_from(order + "I", data, at + 8)[0]
        record = data[at + 16:at + 16 + length]
        if len(record) != length:
            raise ValueError("cut short")
        at += 16 + length
        if length >= 4:
            yield record[0], record[4:]


class Stream:
    def __init__(self):
        self.segments = [[]]  # samples sent, a new segment after each flush
        self.stopped = False  # stopped by the server before it sent the end
        self.ended = False  # the server sent the end of the stream


def server_commands(path):
    """Yields (command, payload) of every complete server command, in order."""
    pending = {}  # command -> payload bytes collected while MORE is set
    for direction, packet in read_capture(path):
        if direction != 0 or len(packet) < 4:
            continue
        command, flags = packet[2], packet[3]
        if command == QUERY_PROPERTIES:  # the client drops partly received commands
            pending.pop(SAMPLE_DATA, None)
            pending.pop(STREAM_CONTROL, None)
        payload = pending.pop(command, b"") + packet[4:]
        if flags & MORE:
            pending[command] = payload
        else:
            yield command, payload


def samples_of(payload):
    """The key and the sample records of one SampleData command."""
    group, stream, header_length, count = struct.unpack_from("<IIHB", payload, 0)
    at, records, end = header_length, [], False
    for _ in range(count):
        size, tag = struct.unpack_from("<II", payload, at)
        if tag == 0:
            records.append(payload[at + 8:at + size])
            at += size
        elif tag == 1:
            at += 12
            end = True
        else:
            break
    return (group, stream), records, end


def control_flushes(payload):
    group, stream, header_length, count = struct.unpack_from("<IIHB", payload, 0)
    at, flush = header_length, False
    for _ in range(count):
        size, tag = struct.unpack_from("<II", payload, at)
        flush = flush or tag in (2, 3)
        at += {0: 8, 1: 8, 2: 8, 3: 8, 4: 12, 5: 12, 6: 24, 11: 12, 12: 12, 14: 28}.get(tag, size)
    return (group, stream), flush


def expected_streams(path):
    streams = {}
    for command, payload in server_commands(path):
        if command == SAMPLE_DATA:
            key, records, end = samples_of(payload)
            stream = streams.setdefault(key, Stream())
            stream.segments[-1].extend(records)
            stream.ended = stream.ended or end
        elif command == STREAM_CONTROL:
            key, flush = control_flushes(payload)
            if flush:
                streams.setdefault(key, Stream()).segments.append([])
        elif command == STOP_STREAM:
            key = struct.unpack_from("<II", payload, 0)
            stream = streams.setdefault(key, Stream())
            stream.stopped = stream.stopped or not stream.ended
    return streams


def recorded_acks(path):
    """(acknowledgements, those with a failure) the client sent in the capture."""
    acks = refused = 0
    for direction, packet in read_capture(path):
        if direction == 1 and len(packet) >= 20 and packet[2] == 0x81:
            acks += 1
            refused += struct.unpack_from("<I", packet, 12)[0] != 0
    return acks, refused


def split_records(data):
    """The engine's file as records: descriptor (word 7 = n), then n bytes."""
    records, at = [], 0
    while at < len(data):
        if at + 32 > len(data):
            raise ValueError("a descriptor cut short at byte %d" % at)
        n = struct.unpack_from("<I", data, at + 28)[0]
        if at + 32 + n > len(data):
            raise ValueError("a sample cut short at byte %d" % at)
        records.append(data[at:at + 32 + n])
        at += 32 + n
    return records


def check(stream, got):
    """None when |got| is what |stream| allows, else what is wrong."""
    segments = stream.segments
    at = 0
    for index, segment in enumerate(segments):
        last = index == len(segments) - 1
        taken = 0
        while taken < len(segment) and at < len(got) and got[at] == segment[taken]:
            at += 1
            taken += 1
        whole = taken == len(segment)
        if last and not whole and not stream.stopped:
            return "%d of the %d samples sent after the last flush" % (taken, len(segment)) \
                if len(segments) > 1 else "%d of the %d samples sent" % (taken, len(segment))
        if not last and at < len(got) and not whole:
            # A flush dropped the rest of this segment: the file goes on with the next one.
            continue
    if at != len(got):
        return "sample %d of the file is none of the samples sent where it stands" % at
    return None


def check_folder(capture, folder):
    """Prints one line per stream; 0 when every file holds what it must, 1, or 2 when the
    capture cannot be read."""
    try:
        streams = expected_streams(capture)
    except (OSError, ValueError, struct.error) as e:
        print("check_streams: %s: %s" % (capture, e), file=sys.stderr)
        return 2
    failures = 0
    for (group, stream_id), stream in sorted(streams.items()):
        path = os.path.join(folder, "stream-%d-%d.bin" % (group, stream_id))
        try:
            with open(path, "rb") as f:
                got = split_records(f.read())
        except (OSError, ValueError) as e:
            print("FAIL  stream (%d, %d): %s: %s" % (group, stream_id, path, e))
            failures += 1
            continue
        sent = sum(len(s) for s in stream.segments)
        problem = check(stream, got)
        what = "%d samples of %d sent, %d flush(es)%s" % (
            len(got), sent, len(stream.segments) - 1, ", stopped" if stream.stopped else "")
        if problem:
            print("FAIL  stream (%d, %d): %s: %s" % (group, stream_id, what, problem))
            failures += 1
        else:
            print("ok    stream (%d, %d): %s" % (group, stream_id, what))
    if not streams:
        print("FAIL  the capture holds no stream")
        failures += 1
    return 1 if failures else 0


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    return check_folder(argv[1], argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
