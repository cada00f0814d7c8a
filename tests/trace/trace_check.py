#!/usr/bin/env python3
"""Tests of qtvmm-trace and of the Wireshark dissector tools/wireshark/qtvmm.lua.

Each suite reads captures with both: qtvmm-trace --json, and tshark with the dissector. The two
decoders are written apart (C++ on the reference host's codec, Lua), so every message of every
capture must come out the same from both: frame, direction, command, stream key and every
decoded field, and the same findings (malformed, note, discarded) on the same frames.

    trace_check.py --trace T --make-capture M --tshark TS --dissector LUA [--sim S]
                   [--examples DIR] [--library LIB] --work DIR SUITE

Suites: session, corrupt, cases, mutations, cli, examples. Exit 0 on success, 1 on failure,
77 when the suite cannot run here (no tshark, no simulator).
"""

import argparse
import glob
import json
import os
import random
import re
import struct
import subprocess
import sys

SKIP = 77
AGGREGATOR = "\x1e"  # between the values of a field that occurs more than once in a frame
SERVER, CLIENT = 0, 1
MORE = 1


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---- Captures ---------------------------------------------------------------------------------

def write_pcap(path, records, link_type=147):
    """records: (direction, packet bytes) or raw record bytes (no pseudo-header added)."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535 + 4, link_type))
        for i, record in enumerate(records):
            data = record if isinstance(record, (bytes, bytearray)) else \
                bytes([record[0], 0, 0, 0]) + bytes(record[1])
            out.write(struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000,
                                  len(data), len(data)))
            out.write(data)


def read_pcap(path):
    """The records of a capture: (direction, packet bytes), pseudo-header taken off."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    check(magic == 0xA1B2C3D4, "%s: not a little-endian pcap file" % path)
    at, records = 24, []
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        record = data[at + 16:at + 16 + length]
        records.append((record[0] if record else None, record[4:]))
        at += 16 + length
    return records


def packet(command, payload, flags=0, length=None):
    payload = bytes(payload)
    size = 4 + len(payload) if length is None else length
    return struct.pack("<HBB", size & 0xFFFF, command, flags) + payload


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def item(tag, value=b"", size=None):
    return u32(8 + len(value) if size is None else size, tag) + bytes(value)


def items_header(group, stream, count, length=12, reserved=0):
    return u32(group, stream) + struct.pack("<HBB", length, count, reserved) + \
        bytes(max(0, length - 12))


def setup_header(group, stream, parameter, count, length=16):
    return u32(group, stream, parameter) + struct.pack("<HBB", length, count, 0) + \
        bytes(max(0, length - 16))


def list_header(count, length=4):
    return struct.pack("<HBB", length, count, 0) + bytes(max(0, length - 4))


def media_type(format_length=0):
    return bytes(range(48)) + u32(1, 2, 3, 4) + bytes(format_length)


def sample(sequence, n, tag=0, size=None):
    return item(tag, u32(sequence, sequence * 20, 0, 0, 0, 0, 0, n) + bytes(n), size)


def upstream_packets(group, stream, n, damage=None):
    """An upstream SampleData message as the client cuts it."""
    data = bytes((i * 3) & 0xFF for i in range(n))
    message = items_header(group, stream, 1) + item(0, u32(7, 0, 0, 0, 0, 0, 0, n) + data)
    first = min(n + 56, 4500) - 4
    chunks = [message[:first]]
    at = first
    while at < len(message):
        chunks.append(message[at:at + 4496])
        at += 4496
    return [packet(5, c, MORE if k < len(chunks) - 1 else 0) for k, c in enumerate(chunks)]


# ---- Running the tools ------------------------------------------------------------------------

class Tools:
    def __init__(self, args):
        self.args = args
        self.home = os.path.join(args.work, "home")
        os.makedirs(self.home, exist_ok=True)

    def run(self, command, expect=None):
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout = result.stdout.decode("utf-8", "replace")
        stderr = result.stderr.decode("utf-8", "replace")
        if expect is not None and result.returncode != expect:
            raise Failure("%s: exit %d, want %d\n%s" % (" ".join(command), result.returncode,
                                                        expect, stderr[-2000:]))
        return result.returncode, stdout, stderr

    def trace(self, pcap, *options):
        return self.run([self.args.trace] + list(options) + [pcap])

    def trace_json(self, pcap):
        rc, out, err = self.trace(pcap, "--json")
        check(rc == 0, "qtvmm-trace %s: exit %d\n%s" % (pcap, rc, err))
        messages, summaries = [], []
        for line in out.splitlines():
            obj = json.loads(line)
            (summaries if "summary" in obj else messages).append(obj.get("summary", obj))
        return messages, summaries

    def tshark(self, pcap, fields, two_pass=False):
        command = [self.args.tshark, "-n", "-X", "lua_script:" + self.args.dissector, "-r", pcap,
                   ] + (["-2"] if two_pass else []) + [
                   "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                   "-E", "aggregator=" + AGGREGATOR, "-e", "frame.number"]
        for field in fields:
            command += ["-e", field]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        stderr = result.stderr.decode("utf-8", "replace")
        check(result.returncode == 0, "tshark %s: exit %d\n%s" % (pcap, result.returncode, stderr))
        check("Lua" not in stderr, "tshark %s: the dissector did not load\n%s" % (pcap, stderr))
        rows = []
        # Not splitlines(): it takes the aggregator for a line break.
        for line in result.stdout.decode("utf-8", "replace").split("\n"):
            if not line:
                continue
            cells = line.split("\t")
            row = {"frame": int(cells[0])}
            for field, cell in zip(fields, cells[1:]):
                row[field] = cell.split(AGGREGATOR) if cell != "" else []
            rows.append(row)
        return rows


# ---- The two views of a capture ---------------------------------------------------------------

# tshark field -> how the trace's JSON gives it (see canon_trace).
FIELDS = [
    "qtvmm.direction", "qtvmm.command", "qtvmm.message", "qtvmm.packets", "qtvmm.group",
    "qtvmm.stream", "qtvmm.buffer_size", "qtvmm.parameter", "qtvmm.header_length",
    "qtvmm.item_count", "qtvmm.item.tag", "qtvmm.item.size", "qtvmm.property.value",
    "qtvmm.skipped_length", "qtvmm.setup.word", "qtvmm.setup.value", "qtvmm.mediatype.guid1",
    "qtvmm.mediatype.guid2", "qtvmm.mediatype.guid3", "qtvmm.mediatype.field",
    "qtvmm.mediatype.format_length", "qtvmm.sample.word", "qtvmm.sample.data_length",
    "qtvmm.eos.value", "qtvmm.control.value", "qtvmm.control.word", "qtvmm.control.records",
    "qtvmm.control.record_word", "qtvmm.control.raw_length", "qtvmm.result", "qtvmm.window",
    "qtvmm.status", "qtvmm.amount", "qtvmm.progress",
    "qtvmm.malformed", "qtvmm.note", "qtvmm.discarded", "_ws.expert.message",
]
DECODED = [f for f in FIELDS if f not in ("qtvmm.malformed", "qtvmm.note", "qtvmm.discarded",
                                          "_ws.expert.message", "qtvmm.direction")]


def number(text):
    return int(text, 0)


def canon_tshark(row):
    """The decoded fields of one message frame, as lists of numbers or strings."""
    out = {}
    for field in DECODED:
        values = row[field]
        if field in ("qtvmm.message",) or field.startswith("qtvmm.mediatype.guid"):
            out[field] = values
        else:
            out[field] = [number(v) for v in values]
    return out


def canon_trace(m):
    """The same fields from a message of qtvmm-trace --json."""
    fields = {f: [] for f in DECODED}

    def add(field, *values):
        fields[field].extend(values)

    fields["qtvmm.message"] = [m["message"]]
    if "command" in m:
        add("qtvmm.command", m["command"])
    else:
        return fields
    command, dir_ = m["command"], 0 if m["dir"] == "server" else 1
    # The dissector counts the packets of every message but the fixed client ones.
    fixed = dir_ == CLIENT and command != 5
    if not fixed and m["message"] not in ("UnknownCommand", "UnknownMessage"):
        add("qtvmm.packets", len(m["frames"]))
    if "group" in m:
        add("qtvmm.group", m["group"])
        add("qtvmm.stream", m["stream"])
    if "buffer_size" in m:
        add("qtvmm.buffer_size", m["buffer_size"])
    if "parameter" in m:
        add("qtvmm.parameter", m["parameter"])
    for name, field in (("result_code", "qtvmm.result"), ("window", "qtvmm.window"),
                        ("status_code", "qtvmm.status"), ("amount", "qtvmm.amount")):
        if name in m:
            add(field, m[name])
    if command == 0x84 and "value" in m:
        add("qtvmm.progress", m["value"])
    for it in m.get("items", []):
        add("qtvmm.item.tag", it["tag"])
        add("qtvmm.item.size", it["size"])
        tag = it["tag"]
        if command in (0, 1, 0x80):
            if "value" in it:
                add("qtvmm.property.value", it["value"])
            if "skipped" in it:
                add("qtvmm.skipped_length", it["skipped"])
        elif command == 5:
            if "descriptor" in it:
                add("qtvmm.sample.word", *it["descriptor"])
                add("qtvmm.sample.data_length", it["length"])
            elif "value" in it:
                add("qtvmm.eos.value", it["value"])
        elif command in (2, 3):
            if "guids" in it:
                for k in range(3):
                    add("qtvmm.mediatype.guid%d" % (k + 1), it["guids"][k])
                add("qtvmm.mediatype.field", *it["fields"])
                add("qtvmm.mediatype.format_length", it["format_length"])
            elif "values" in it:
                add("qtvmm.setup.word", *it["values"])
            elif "value" in it:
                add("qtvmm.setup.value", it["value"])
            elif "skipped" in it:
                add("qtvmm.skipped_length", it["skipped"])
        elif command == 6:
            if tag == 7 and "count" in it:
                add("qtvmm.control.records", it["count"])
                for record in it["records"]:
                    add("qtvmm.control.record_word", *record)
            elif "value" in it:
                add("qtvmm.control.value", it["value"])
            elif "values" in it:
                add("qtvmm.control.word", *it["values"])
            elif "length" in it:
                add("qtvmm.control.raw_length", it["length"])
    return fields


def findings_of_trace(messages):
    """frame -> [malformed, notes, discarded] counts."""
    found = {}
    for m in messages:
        for p in m["problems"]:
            entry = found.setdefault(p["frame"], [0, 0, 0])
            entry[0 if p["severity"] == "malformed" else 1] += 1
        if not m["complete"] and m["incomplete"].startswith("discarded"):
            frame = int(m["incomplete"].rsplit(" ", 1)[1])
            found.setdefault(frame, [0, 0, 0])[2] += 1
    return {k: v for k, v in found.items() if v != [0, 0, 0]}


def findings_of_tshark(rows):
    found = {}
    for row in rows:
        counts = [len(row["qtvmm.malformed"]), len(row["qtvmm.note"]),
                  len(row["qtvmm.discarded"])]
        if counts != [0, 0, 0]:
            found[row["frame"]] = counts
    return found


def compare(tools, pcap, label):
    """Decodes |pcap| with both tools and fails on any difference. Returns the trace's
    messages and summaries and tshark's rows."""
    messages, summaries = tools.trace_json(pcap)
    rows = tools.tshark(pcap, FIELDS)
    errors = []
    for row in rows:
        for text in row["_ws.expert.message"]:
            if "Lua Error" in text:
                errors.append("frame %d: %s" % (row["frame"], text))
    check(not errors, "%s: the dissector failed:\n%s" % (label, "\n".join(errors[:20])))
    check(len(rows) == len(read_pcap(pcap)), "%s: tshark read %d frames of %d" % (
        label, len(rows), len(read_pcap(pcap))))

    complete = {m["frame"]: m for m in messages if m["complete"]}
    shown = {row["frame"]: row for row in rows if row["qtvmm.message"]}
    diffs = []
    if sorted(complete) != sorted(shown):
        diffs.append("message frames differ: trace only %s, tshark only %s" % (
            sorted(set(complete) - set(shown))[:20], sorted(set(shown) - set(complete))[:20]))
    for frame in sorted(set(complete) & set(shown)):
        m, row = complete[frame], shown[frame]
        if "command" in m and row["qtvmm.direction"]:
            want_dir = 0 if m["dir"] == "server" else 1
            if number(row["qtvmm.direction"][0]) != want_dir:
                diffs.append("frame %d: direction %s, trace %s" % (frame, row["qtvmm.direction"],
                                                                   m["dir"]))
        ours, theirs = canon_trace(m), canon_tshark(row)
        # Messages a receiver refuses are compared by their findings alone.
        if any(p["severity"] == "malformed" for p in m["problems"]):
            fields = ["qtvmm.message", "qtvmm.command"]
        else:
            # The trace's JSON does not repeat the header's length and count; what is wrong
            # with them shows in the findings, compared below.
            fields = [f for f in DECODED if f not in ("qtvmm.header_length", "qtvmm.item_count")]
        for field in fields:
            if ours[field] != theirs[field]:
                diffs.append("frame %d %s: %s trace %s, tshark %s" % (
                    frame, m["message"], field, ours[field][:24], theirs[field][:24]))
    # The same findings in the same words: the two decoders apply the same rules.
    texts = {}
    for m in messages:
        for p in m["problems"]:
            texts.setdefault(p["frame"], [[], []])[0].append(p["text"])
    for row in rows:
        said = [t for t in row["_ws.expert.message"] if not t.startswith("discards the partial")]
        if said:
            texts.setdefault(row["frame"], [[], []])[1] = said
    for frame, (trace_texts, tshark_texts) in sorted(texts.items()):
        if sorted(trace_texts) != sorted(tshark_texts):
            diffs.append("frame %d: findings trace %s, tshark %s" % (frame, sorted(trace_texts),
                                                                     sorted(tshark_texts)))
    ours, theirs = findings_of_trace(messages), findings_of_tshark(rows)
    for frame in sorted(set(ours) | set(theirs)):
        if ours.get(frame) != theirs.get(frame):
            texts = [p["text"] for m in messages for p in m["problems"] if p["frame"] == frame]
            row = next(r for r in rows if r["frame"] == frame)
            diffs.append("frame %d: findings (malformed, notes, discarded) trace %s %s, "
                         "tshark %s %s" % (frame, ours.get(frame), texts, theirs.get(frame),
                                           row["_ws.expert.message"]))
    check(not diffs, "%s: qtvmm-trace and the dissector disagree:\n  %s" % (
        label, "\n  ".join(diffs[:40])))
    return messages, summaries, rows


# ---- Suites -----------------------------------------------------------------------------------

def need_tshark(args):
    if not args.tshark:
        print("tshark is not installed (make deps): skipped")
        sys.exit(SKIP)


def find(messages, **want):
    return [m for m in messages if all(m.get(k) == v for k, v in want.items())]


def suite_session(tools, args):
    """The scripted session: both decoders agree on every message, which are the session's."""
    need_tshark(args)
    pcap = os.path.join(args.work, "session.pcap")
    tools.run([args.make_capture, pcap], expect=0)
    messages, summaries, rows = compare(tools, pcap, "session")
    # Wireshark dissects every frame again when it is looked at: a second pass (tshark -2)
    # must show what the first one did.
    again = tools.tshark(pcap, FIELDS, two_pass=True)
    differ = [a["frame"] for a, b in zip(rows, again) if a != b]
    check(len(again) == len(rows) and not differ,
          "session: the second pass differs from the first on frames %s" % differ[:20])
    check(all(m["complete"] or "QueryProperties" in m["incomplete"] for m in messages),
          "session: a message never ended")
    check(not any(p["severity"] == "malformed" for m in messages for p in m["problems"]),
          "session: a well-formed message is reported malformed")

    reply = find(messages, message="PropertiesReply")[0]
    check([(i["tag"], i["value"]) for i in reply["items"]] == [(0, 1), (1, 0), (2, 1)],
          "session: first PropertiesReply %s" % reply["items"])
    acks = [(m["group"], m["stream"], m["result"], m["window"])
            for m in find(messages, message="StreamAck")]
    check(acks[:4] == [(1, 1, "S_OK", 49152), (1, 2, "S_OK", 24576), (2, 1, "S_OK", 12288),
                       (1, 1, "E_ABORT", 0)], "session: acknowledgements %s" % acks)
    # The 10000-byte sample: five packets with a StopStream between the first two.
    big = [m for m in find(messages, message="SampleData", dir="server")
           if any(i.get("length") == 10000 for i in m["items"])][0]
    check(len(big["frames"]) == 5 and big["frames"][1] - big["frames"][0] == 2,
          "session: the long sample's frames %s" % big["frames"])
    stop = find(messages, message="StopStream", frame=big["frames"][0] + 1)
    check(stop and (stop[0]["group"], stop[0]["stream"]) == (2, 1),
          "session: no StopStream between the packets of the long sample")
    control = [m for m in find(messages, message="StreamControl") if len(m["frames"]) == 3][0]
    check([i["tag"] for i in control["items"]] == [1, 5, 6, 7, 11, 12, 14, 9, 8, 2] and
          control["items"][3]["records"] == [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]] and
          control["items"][7]["length"] == 1000,
          "session: the StreamControl over three packets: %s" % control["items"])
    discarded = [m for m in messages if not m["complete"]]
    check(len(discarded) == 1 and discarded[0]["message"] == "StreamControl" and
          find(messages, message="QueryProperties", frame=discarded[0]["frame"]),
          "session: the partial StreamControl is not shown discarded by the next query")
    upstream = [(m["group"], m["stream"], m["items"][0]["length"], len(m["frames"]))
                for m in find(messages, message="SampleData", dir="client")]
    check(upstream == [(1, 1, 0, 1), (1, 1, 4444, 1), (1, 2, 10000, 3)],
          "session: upstream samples %s" % upstream)
    statuses = [(m["group"], m["stream"], m["status"]) for m in find(messages, message="StreamStatus")]
    check(statuses == [(1, 1, "MM_S_END_OF_STREAM"), (1, 2, "MM_S_END_OF_STREAM"),
                       (2, 1, "E_ABORT")], "session: statuses %s" % statuses)

    by_key = {(s["group"], s["stream"]): s for s in summaries}
    s11, s12 = by_key[(1, 1)], by_key[(1, 2)]
    check(s11["buffer_size"] == 65536 and s11["samples"] == 15 and
          s11["bytes"] == 600 + 10000 + 8 * 3000 + 64 + 1500 and s11["end_of_stream"] == 1,
          "session: summary of 1:1 %s" % s11)
    check(s11["flow_level"]["down"] >= 1 and s11["flow_level"]["up"] >= 1 and
          s11["flow_progress"] >= 1, "session: flow messages of 1:1 %s" % s11)
    check([a["result"] for a in s11["acks"]] == ["S_OK", "E_ABORT"] and
          s11["upstream_samples"] == 2 and s11["upstream_bytes"] == 4444,
          "session: summary of 1:1 %s" % s11)
    check(s12["samples"] == 3 and s12["bytes"] == 1536 and s12["stops"] == 1 and
          [x["status"] for x in s12["statuses"]] == ["MM_S_END_OF_STREAM"],
          "session: summary of 1:2 %s" % s12)
    check(by_key[(2, 1)]["statuses"][0]["status"] == "E_ABORT", "session: summary of 2:1")


def suite_corrupt(tools, args):
    """Damaged packets: each is reported malformed by both, the rest decodes as before."""
    need_tshark(args)
    pcap = os.path.join(args.work, "corrupt.pcap")
    _, out, _ = tools.run([args.make_capture, "--corrupt", pcap], expect=0)
    damaged = {int(line.split()[1].rstrip(":")): line for line in out.splitlines()
               if line.startswith("corrupt ")}
    check(len(damaged) >= 7, "corrupt: the generator damaged too little:\n" + out)
    messages, _, rows = compare(tools, pcap, "corrupt")
    malformed = {f for f, counts in findings_of_tshark(rows).items() if counts[0]}
    missing = [damaged[f] for f in sorted(damaged) if f not in malformed]
    check(not missing, "corrupt: damage not reported malformed:\n  " + "\n  ".join(missing))
    # Beyond the damaged frames only other packets of their messages may be malformed (an
    # upstream packet one byte short throws the next one off).
    related = set(damaged)
    for m in messages:
        if set(m["frames"]) & set(damaged):
            related |= set(m["frames"])
    extra = sorted(malformed - related)
    check(not extra, "corrupt: malformed reports on undamaged frames %s" % extra)


# One case: name, records (direction, packet) and for each finding the (packet index, kind)
# expected, kind in "malformed", "note", "discarded". Every case leaves no message open, so
# all of them go into one capture.
def cases():
    s, c = SERVER, CLIENT
    key = u32(1, 1)
    return [
        ("query, all well-formed", [(s, packet(0, list_header(3) + item(0, u32(5)) +
                                              item(1, u32(6)) + item(2, u32(7))))], []),
        ("query, longer list header", [(s, packet(0, list_header(1, 8) + item(2, u32(1))))],
         [(0, "note")]),
        ("query, list header length 2", [(s, packet(0, list_header(1, 2) + item(2, u32(1))))],
         [(0, "malformed")]),
        ("query, fewer items than announced", [(s, packet(0, list_header(3) + item(0, u32(1))))],
         [(0, "malformed")]),
        ("query, property item of size 16", [(s, packet(0, list_header(1) + item(0, u32(1), 16)
                                                        + bytes(4)))],
         [(0, "note"), (0, "malformed")]),
        ("set, unknown tag stepped over", [(s, packet(1, list_header(2) + item(9, bytes(6)) +
                                                      item(1, u32(3))))], [(0, "note")]),
        ("set, unknown tag past the payload", [(s, packet(1, list_header(1) + item(9, b"", 40)))],
         [(0, "malformed")]),
        ("query, truncated header", [(s, packet(0, b"\x04"))], [(0, "malformed")]),
        ("query with MORE", [(s, packet(0, list_header(0), MORE))], [(0, "note")]),
        ("create, every item", [(s, packet(2, setup_header(1, 9, 4096, 3) + item(0, u32(1, 2, 3, 4))
                                           + item(1, media_type(5)) + item(2, u32(8))))], []),
        ("create, media type below 72", [(s, packet(2, setup_header(1, 9, 4096, 1) +
                                                    item(1, media_type()[:50])))],
         [(0, "malformed")]),
        ("create, four items", [(s, packet(2, setup_header(1, 9, 4096, 4) + item(2, u32(1)) * 4))],
         [(0, "malformed")]),
        ("create, header length 12", [(s, packet(2, setup_header(1, 9, 4096, 0)[:12] +
                                                 struct.pack("<HBB", 12, 0, 0)))],
         [(0, "malformed")]),
        ("create in two packets", [(s, packet(2, setup_header(1, 9, 4096, 1), MORE)),
                                   (s, packet(2, item(2, u32(1))))], [(0, "malformed")]),
        ("change format, unknown setup tag", [(s, packet(3, setup_header(1, 9, 3, 1) +
                                                         item(7, bytes(3))))], [(0, "note")]),
        ("stop, key truncated", [(s, packet(4, u32(1)))], [(0, "malformed")]),
        ("stop, bytes after the key", [(s, packet(4, key + b"xx"))], [(0, "note")]),
        ("samples and end of stream", [(s, packet(5, items_header(1, 1, 2) + sample(0, 10) +
                                                  item(1, u32(0))))], []),
        ("sample cut over three packets", [(s, packet(5, items_header(1, 1, 1) + sample(0, 100)[:60],
                                                      MORE)),
                                           (s, packet(5, sample(0, 100)[60:100], MORE)),
                                           (s, packet(5, sample(0, 100)[100:]))], []),
        ("sample below 40", [(s, packet(5, items_header(1, 1, 1) + item(0, bytes(24))))],
         [(0, "malformed")]),
        ("sample of size 39 before more bytes", [(s, packet(5, items_header(1, 1, 2) +
                                                            item(0, bytes(32), 39) +
                                                            item(1, u32(0))))],
         [(0, "malformed")]),
        ("sample of size 40", [(s, packet(5, items_header(1, 1, 2) + sample(3, 0) +
                                          item(1, u32(0))))], []),
        ("sample runs past the message", [(s, packet(5, items_header(1, 1, 1) +
                                                     sample(0, 30)[:-10]))],
         [(0, "malformed")]),
        ("end of stream of size 16", [(s, packet(5, items_header(1, 1, 1) + item(1, u32(0), 16)
                                                 + bytes(4)))],
         [(0, "note"), (0, "malformed")]),
        ("sample item tag 7", [(s, packet(5, items_header(1, 1, 1) + item(7, bytes(4))))],
         [(0, "malformed")]),
        ("surplus bytes after the items", [(s, packet(5, items_header(1, 1, 0) + bytes(3)))],
         [(0, "malformed")]),
        ("items header length 16", [(s, packet(5, items_header(1, 1, 0, 16)))], [(0, "note")]),
        ("items header length 8", [(s, packet(5, items_header(1, 1, 0)[:8] +
                                              struct.pack("<HBB", 8, 0, 0)))], [(0, "malformed")]),
        ("length field disagrees", [(s, packet(4, key, 0, 99))], [(0, "note")]),
        ("reserved flag bits", [(s, packet(4, key, 0x80))], [(0, "note")]),
        ("control, every kind of item", [(s, packet(6, items_header(2, 1, 9) + item(0) + item(3) +
                                                    item(4, u32(1)) + item(5, u32(2)) +
                                                    item(6, u32(1, 2, 3, 4)) +
                                                    item(7, u32(1, 9, 8, 7, 6)) +
                                                    item(14, u32(1, 2, 3, 4, 5)) +
                                                    item(13, b"abc") + item(20)))], []),
        ("control, raw value over two packets", [(s, packet(6, items_header(2, 1, 1) +
                                                            item(9, bytes(300))[:100], MORE)),
                                                 (s, packet(6, item(9, bytes(300))[100:]))], []),
        ("control, tag 7 size for another count", [(s, packet(6, items_header(2, 1, 1) +
                                                              item(7, u32(2) + bytes(16))))],
         [(0, "malformed")]),
        ("control, tag 7 count 0x0FFFFFFF", [(s, packet(6, items_header(2, 1, 1) +
                                                        item(7, u32(0x0FFFFFFF))))],
         [(0, "malformed")]),
        ("control, tag 1 of size 12", [(s, packet(6, items_header(2, 1, 1) + item(1, bytes(4))))],
         [(0, "note"), (0, "malformed")]),
        ("control, value truncated", [(s, packet(6, items_header(2, 1, 1) + item(5, b"\x01")))],
         [(0, "malformed")]),
        ("a query discards a partial control", [(s, packet(6, items_header(2, 1, 1) +
                                                           item(9, bytes(50))[:20], MORE)),
                                                (s, packet(0, list_header(0)))],
         [(1, "discarded")]),
        ("unknown command 7", [(s, packet(7, b""))], [(0, "malformed")]),
        ("record of 0 bytes", [b""], [(0, "malformed")]),
        ("record of 2 bytes", [b"\x00\x00"], [(0, "malformed")]),
        ("record of 3 bytes, direction 7", [b"\x07\x00\x00"], [(0, "malformed")]),
        ("empty packet", [b"\x01\x00\x00\x00"], [(0, "malformed")]),
        ("pseudo-header bytes 1 to 3 set", [b"\x00\x00\x02\x00" + packet(4, key)],
         [(0, "note")]),
        ("reserved bytes on the second packet of a sample", [
            (s, packet(5, items_header(1, 1, 1) + sample(0, 100)[:60], MORE)),
            b"\x00\x01\x00\x00" + packet(5, sample(0, 100)[60:])], [(1, "note")]),
        ("packet of 3 bytes", [(s, b"\x03\x00\x00")], [(0, "malformed")]),
        ("direction 5", [(5, packet(0, list_header(0)))], [(0, "malformed")]),
        ("reply, well-formed", [(c, packet(0x80, list_header(2) + item(2, u32(1)) + item(9)))], []),
        ("reply, item size 8 for property 1", [(c, packet(0x80, list_header(1) + item(1)))],
         [(0, "malformed")]),
        ("ack, status, level, progress", [(c, packet(0x81, key + u32(0x80004004, 0))),
                                          (c, packet(0x82, key + u32(0x00040002))),
                                          (c, packet(0x83, key + u32(-1000))),
                                          (c, packet(0x84, key + u32(5, 1)))], []),
        ("ack of 18 bytes", [(c, packet(0x81, key + u32(0) + b"\x00\x00"))], [(0, "malformed")]),
        ("status with flags", [(c, packet(0x82, key + u32(0), MORE))], [(0, "malformed")]),
        ("level with a wrong length field", [(c, packet(0x83, key + u32(1), 0, 17))],
         [(0, "malformed")]),
        ("unknown client message 0x90", [(c, packet(0x90, b""))], [(0, "malformed")]),
        ("upstream, 4445 bytes", [(c, p) for p in upstream_packets(1, 1, 4445)], []),
        ("upstream, continuation a byte short", [(c, p) for p in upstream_packets(1, 1, 4500)[:1]] +
         [(c, packet(5, upstream_packets(1, 1, 4500)[1][4:-1]))], [(1, "malformed")]),
        ("upstream, cut at 1000 bytes", [(c, packet(5, upstream_packets(1, 1, 3000)[0][4:1000],
                                                    MORE)),
                                         (c, packet(5, upstream_packets(1, 1, 3000)[0][1000:]))],
         [(0, "malformed")]),
        ("upstream, descriptor says another length", [(c, packet(5, items_header(1, 1, 1) +
                                                                 item(0, u32(0, 0, 0, 0, 0, 0, 0, 9)
                                                                      + bytes(4))))],
         [(0, "malformed"), (0, "malformed")]),
        ("upstream, two items", [(c, packet(5, items_header(1, 1, 2) + sample(0, 0) +
                                            sample(1, 0)))],
         [(0, "malformed"), (0, "malformed")]),
    ]


def suite_cases(tools, args):
    """A table of well-formed and broken messages: the findings each must give, in both."""
    need_tshark(args)
    records, spans = [], []
    for name, case_records, expected in cases():
        spans.append((name, len(records) + 1, expected))
        records.extend(case_records)
    pcap = os.path.join(args.work, "cases.pcap")
    write_pcap(pcap, records)
    messages, _, rows = compare(tools, pcap, "cases")
    found = findings_of_tshark(rows)
    failures = []
    for (name, first, expected), (_, case_records, _) in zip(spans, cases()):
        want = {}
        for index, kind in expected:
            want.setdefault(first + index, [0, 0, 0])[("malformed", "note", "discarded").index(kind)] += 1
        got = {f: found[f] for f in range(first, first + len(case_records)) if f in found}
        # Only the kinds listed are checked for their count; a listed frame must have them all.
        for frame, counts in want.items():
            have = got.get(frame, [0, 0, 0])
            if any((w and h < w) or (not w and h) for w, h in zip(counts, have)):
                failures.append("%s: frame %d findings %s, want %s" % (name, frame, have, counts))
        for frame in got:
            if frame not in want:
                failures.append("%s: unexpected findings %s on frame %d" % (name, got[frame], frame))
    check(not failures, "cases:\n  " + "\n  ".join(failures))
    suite_split_points(tools, args)


# Messages over several packets as lists of parts: (bytes, True for a fixed-size group that a
# sender never cuts, False for bytes it may cut anywhere).
def split_messages():
    samples = [(items_header(1, 1, 4), True),
               (u32(50, 0), True), (u32(0, 0, 0, 0, 0, 0, 0, 10), True), (bytes(range(10)), False),
               (u32(40, 0), True), (u32(1, 20, 0, 0, 0, 0, 0, 0), True),
               (u32(12, 1), True), (u32(9), True),
               (u32(43, 0), True), (u32(2, 40, 0, 0, 0, 0, 0, 3), True), (b"xyz", False)]
    control = [(items_header(2, 1, 5), True),
               (u32(12, 5), True), (u32(300), True),
               (u32(44, 7), True), (u32(2), True), (u32(*range(8)), False),
               (u32(28, 9), True), (bytes(range(20)), False),
               (u32(28, 14), True), (u32(1, 2, 3, 4, 5), True),
               (u32(8, 1), True)]
    return [("SampleData", 5, samples), ("StreamControl", 6, control)]


def suite_split_points(tools, args):
    """Each message cut in two after every byte: the same decode every time, and a cut inside
    a fixed-size group reported malformed (the client reads each from one packet)."""
    records, expected = [], []
    for name, command, parts in split_messages():
        payload = b"".join(p for p, _ in parts)
        fixed, at = [], 0
        for part, is_fixed in parts:
            if is_fixed:
                fixed.append((at, len(part)))
            at += len(part)
        records.append((SERVER, packet(command, payload)))
        expected.append((name, None, False))
        for k in range(1, len(payload)):
            records.append((SERVER, packet(command, payload[:k], MORE)))
            records.append((SERVER, packet(command, payload[k:])))
            expected.append((name, k, any(s < k < s + n for s, n in fixed)))
    pcap = os.path.join(args.work, "split-points.pcap")
    write_pcap(pcap, records)
    messages, _, _ = compare(tools, pcap, "split points")
    check(len(messages) == len(expected), "split points: %d messages, want %d" % (
        len(messages), len(expected)))
    whole = None
    failures = []
    for m, (name, cut, inside) in zip(messages, expected):
        if cut is None:
            whole = m["items"]
            check(not m["problems"], "split points: %s in one packet: %s" % (name, m["problems"]))
            continue
        cut_findings = [p["text"] for p in m["problems"] if "cut by the end of packet 1" in p["text"]]
        others = [p["text"] for p in m["problems"] if p["text"] not in cut_findings]
        if m["items"] != whole or others or bool(cut_findings) != inside:
            failures.append("%s cut after %d bytes: %s%s" % (
                name, cut, "cut inside a group not reported" if inside and not cut_findings
                else "reported %s" % (cut_findings + others), "" if m["items"] == whole
                else ", items differ"))
    check(not failures, "split points:\n  " + "\n  ".join(failures[:30]))


def mutate(records, rng):
    """Damaged copies of the records: bytes overwritten, cut short, lengthened, flags flipped."""
    out = []
    for direction, data in records:
        out.append((direction, data))
        for _ in range(3):
            damaged = bytearray(data)
            how = rng.randrange(5)
            if how == 0 and damaged:
                for _ in range(rng.randint(1, 4)):
                    damaged[rng.randrange(len(damaged))] = rng.randrange(256)
            elif how == 1:
                del damaged[rng.randrange(len(damaged) + 1):]
            elif how == 2:
                damaged += bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
            elif how == 3 and len(damaged) > 3:
                damaged[3] ^= 1
            elif how == 4 and len(damaged) >= 12:
                at = rng.randrange(4, len(damaged) - 3)
                damaged[at:at + 4] = u32(rng.choice([0, 7, 8, 11, 39, 40, 71, 72, 0xFFFFFFFF,
                                                     0x0FFFFFFF, rng.randrange(1 << 32)]))
            out.append((direction if rng.randrange(20) else rng.randrange(256), bytes(damaged)))
    return out


def suite_mutations(tools, args):
    """Damaged copies of every packet of the session, mixed in: no decoder fails, and both
    still agree on every message and every finding."""
    need_tshark(args)
    session = os.path.join(args.work, "session-for-mutations.pcap")
    tools.run([args.make_capture, session], expect=0)
    records = read_pcap(session)
    for seed in (1, 2):
        pcap = os.path.join(args.work, "mutations-%d.pcap" % seed)
        write_pcap(pcap, mutate(records, random.Random(seed)))
        compare(tools, pcap, "mutations (seed %d)" % seed)


def suite_cli(tools, args):
    """Options, filters, the text form and the exit codes."""
    pcap = os.path.join(args.work, "cli.pcap")
    tools.run([args.make_capture, pcap], expect=0)
    rc, out, _ = tools.trace(pcap)
    check(rc == 0, "cli: exit %d" % rc)
    lines = out.splitlines()
    check(lines[0].split()[:4] == ["frame", "time", "dir", "message"], "cli: header " + lines[0])
    ack = [l for l in lines if " StreamAck " in l and "E_ABORT" in l]
    check(ack and ack[0].split()[2:5] == ["C>S", "StreamAck", "1:1"],
          "cli: refused acknowledgement line %s" % ack)
    check(any("incomplete, discarded by the QueryProperties of frame" in l for l in lines),
          "cli: the discarded StreamControl is not shown")
    check(any(l.startswith("Summary per stream") for l in lines), "cli: no summary")

    rc, out, _ = tools.trace(pcap, "--stream", "1:2", "--json")
    check(rc == 0, "cli: --stream exit %d" % rc)
    objs = [json.loads(l) for l in out.splitlines()]
    keys = {(o.get("group"), o.get("stream")) for o in objs if "summary" not in o}
    summaries = [o["summary"] for o in objs if "summary" in o]
    check(keys == {(1, 2)} and [(s["group"], s["stream"]) for s in summaries] == [(1, 2)],
          "cli: --stream 1:2 shows %s and summaries %s" % (keys, summaries))
    rc, out, _ = tools.trace(pcap, "--stream", "0x1:0x2", "--no-summary")
    check(rc == 0 and "Summary" not in out and all(
        l.split()[4] == "1:2" for l in out.splitlines()[1:] if not l.startswith(" " * 22)),
        "cli: --stream 0x1:0x2 --no-summary:\n" + out[:2000])

    rc, out, _ = tools.trace(pcap, "--version")
    check(rc == 0 and out.startswith("qtvmm-trace "), "cli: --version: %d %s" % (rc, out))
    rc, out, _ = tools.trace(pcap, "--help")
    check(rc == 0 and "--stream" in out and "--json" in out, "cli: --help: %d" % rc)

    empty = os.path.join(args.work, "empty.pcap")
    write_pcap(empty, [])
    rc, out, _ = tools.trace(empty)
    check(rc == 0 and "(no stream)" in out, "cli: empty capture: %d\n%s" % (rc, out))

    other = os.path.join(args.work, "ethernet.pcap")
    write_pcap(other, [bytes(60)], link_type=1)
    notpcap = os.path.join(args.work, "not.pcap")
    with open(notpcap, "wb") as f:
        f.write(b"this is not a capture\n")
    truncated = os.path.join(args.work, "truncated.pcap")
    with open(pcap, "rb") as f:
        data = f.read()
    with open(truncated, "wb") as f:
        f.write(data[:len(data) - 7])
    missing = os.path.join(args.work, "missing.pcap")
    folder = os.path.join(args.work, "folder.pcap")
    os.makedirs(folder, exist_ok=True)
    # (options, what, the message's pattern, the path it names exactly once)
    usage = [
        ([], "no capture", r"capture is required", None),
        ([missing], "missing file", r"No such file", missing),
        ([folder], "a folder", r"[Ii]s a directory|folder", folder),
        ([notpcap], "not a capture", r"format|magic|unknown", notpcap),
        ([other], "another link type", r"not a channel capture \(link type 1, want 147\)", other),
        ([truncated], "truncated file", r"truncated", truncated),
        (["--stream", "1", pcap], "stream key without a colon", r"--stream 1: .*no ':'", None),
        (["--stream", "1:x", pcap], "stream key not a number",
         r"--stream 1:x: the stream 'x' is not a number", None),
        (["--stream", "x:1", pcap], "group not a number",
         r"--stream x:1: the group 'x' is not a number", None),
        (["--stream", "1:4294967296", pcap], "stream id above 32 bits",
         r"the stream 4294967296 is above 32 bits", None),
        (["--stream", "-1:2", pcap], "negative group", r"the group '-1' is not a number", None),
        (["--stream", ":2", pcap], "no group", r"the group is missing", None),
        (["--bogus", pcap], "unknown option", r"--bogus", None),
        ([pcap, pcap], "two captures", r"not expected", None),
    ]
    for options, what, pattern, path in usage:
        rc, out, err = tools.run([args.trace] + options)
        check(rc == 2 and err.startswith("qtvmm-trace: ") and re.search(pattern, err),
              "cli: %s: exit %d, want 2 and a message matching %r:\n%s" % (what, rc, pattern, err))
        check(path is None or err.count(path) == 1,
              "cli: %s: the path is not named once:\n%s" % (what, err))
        check(what == "truncated file" or not out,
              "cli: %s: output before the error:\n%s" % (what, out[:500]))
    # The capture writer refuses a path it cannot write, naming it once.
    unwritable = os.path.join(args.work, "no-such-folder", "x.pcap")
    rc, _, err = tools.run([args.make_capture, unwritable])
    check(rc == 2 and err.count(unwritable) == 1,
          "cli: qtvmm-make-capture into a missing folder: exit %d\n%s" % (rc, err))
    # Records shorter than the pseudo-header, in the dissector's words.
    short = os.path.join(args.work, "short.pcap")
    write_pcap(short, [b"", b"\x01\x00", b"\x00\x00\x00"])
    rc, out, _ = tools.trace(short, "--json", "--no-summary")
    texts = [[p["text"] for p in json.loads(l)["problems"]] for l in out.splitlines()]
    check(rc == 0 and texts == [["record of %d bytes, shorter than its 4-byte pseudo-header" % n]
                                for n in (0, 2, 3)],
          "cli: short records: %d %s" % (rc, texts))
    # A truncated file still shows what it holds before the error.
    rc, out, _ = tools.trace(truncated)
    check("QueryProperties" in out, "cli: nothing shown of a truncated capture")


def suite_examples(tools, args):
    """Every example scenario run by the simulator with --capture: both decoders agree."""
    need_tshark(args)
    if not args.sim:
        print("the simulator is not part of this build: skipped")
        sys.exit(SKIP)
    examples = sorted(glob.glob(os.path.join(args.examples, "*.toml")))
    check(examples, "examples: none in %s" % args.examples)
    for example in examples:
        name = os.path.splitext(os.path.basename(example))[0]
        pcap = os.path.join(args.work, "example-%s.pcap" % name)
        if os.path.exists(pcap):
            os.remove(pcap)
        command = [args.sim, "--scenario", example, "--speed", "20", "--quiet",
                   "--capture", pcap]
        if args.library:
            command += ["--library", args.library]
        rc, _, err = tools.run(command)
        check(rc in (0, 1) and os.path.exists(pcap),
              "examples: %s: simulator exit %d\n%s" % (name, rc, err[-2000:]))
        messages, _, _ = compare(tools, pcap, "example " + name)
        bad = [(m["frame"], p["text"]) for m in messages for p in m["problems"]
               if p["severity"] == "malformed"]
        check(not bad, "examples: %s: malformed messages %s" % (name, bad[:10]))
        check(find(messages, message="StreamAck"), "examples: %s: no StreamAck" % name)


SUITES = {"session": suite_session, "corrupt": suite_corrupt, "cases": suite_cases,
          "mutations": suite_mutations, "cli": suite_cli, "examples": suite_examples}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trace", required=True)
    parser.add_argument("--make-capture", required=True)
    parser.add_argument("--tshark", default="")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--sim", default="")
    parser.add_argument("--examples", default="")
    parser.add_argument("--library", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("suite", choices=sorted(SUITES))
    args = parser.parse_args()
    args.work = os.path.join(args.work, args.suite)
    os.makedirs(args.work, exist_ok=True)
    try:
        SUITES[args.suite](Tools(args), args)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("%s: passed" % args.suite)
    return 0


if __name__ == "__main__":
    sys.exit(main())
