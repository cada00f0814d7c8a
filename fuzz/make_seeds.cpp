// make_seeds.cpp - writes the seed corpora of the fuzz targets, built with the wire encoders:
//   qtvmm-fuzz-seeds <corpus directory>
// creates <dir>/<target>/seed-<name> for every target. The files are small and kept in the
// tree; run again after a change of a target's input format.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "fuzz/channel_ops.h"
#include "host/wire_codec.h"

using qtvwire::Bytes;
using qtvwire::Item;

namespace {

// Builds example inputs in memory and writes each one to a file of its own under the corpus
// directory. main stores that directory here and creates it, then runs one builder function per
// target; WriteFile reads it for every path, so it must be set first. The builders encode payloads
// with the wire encoders and pass them to Write. Channel seeds are op sequences put together with
// Ops, while the other targets get a payload behind one selector byte added by With. The selector
// values only make sense next to the code of the target that reads them.
std::string gRoot;

void WriteFile(const std::string &target, const std::string &name, const Bytes &bytes);

// The channel target's first byte chooses the transport (bit 0: host event state followed,
// bit 1: a small frame size); each story is written with the default and with both set.
void Write(const std::string &target, const std::string &name, const Bytes &bytes) {
    if (target != "channel") {
        WriteFile(target, name, bytes);
        return;
    }
    // Braces with one value make a one-byte vector holding that value, not a vector of that
    // length. The 3 sets bits 0 and 1 together.
    Bytes plain{0}, both{3};
    plain.insert(plain.end(), bytes.begin(), bytes.end());
    both.insert(both.end(), bytes.begin(), bytes.end());
    WriteFile(target, name, plain);
    WriteFile(target, name + "-state-frames", both);
}

void WriteFile(const std::string &target, const std::string &name, const Bytes &bytes) {
    std::string dir = gRoot + "/" + target;
    // The result is ignored because the directory normally exists on a second run. If it could not
    // be made, the fopen below fails and reports the path. Only one level is created, so gRoot
    // must exist by now.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/seed-" + name;
    // An existing seed of the same name is truncated and replaced; seeds that were renamed or
    // dropped stay on disk until removed by hand.
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        return;
    }
    // An empty vector may have a null data pointer, so the write is skipped and the file is left
    // empty.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Puts the target's selector byte before the payload. What it chooses differs by target: a
// command, a piece size, or whether a stream exists beforehand.
Bytes With(uint8_t selector, const Bytes &payload) {
    Bytes out{selector};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Everything but the length of the format block is fixed, so |formatBytes| alone sets how large
// the item gets. The seeds use 0 up to 3000, the latter to outgrow one packet.
Item MediaTypeItem(size_t formatBytes) {
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x73647561;
    type.fields[0] = 1;
    type.format.assign(formatBytes, 0x11);
    Item item;
    item.tag = SETUP_TAG_MEDIA_TYPE;
    item.value = qtvwire::EncodeMediaType(type);
    return item;
}

// Fills the value with n equal bytes and does not look at what the tag expects, so it serves for
// unknown tags and for odd lengths alike.
Item Raw(uint32_t tag, size_t n, uint8_t fill = 0x42) {
    Item item;
    item.tag = tag;
    item.value.assign(n, fill);
    return item;
}

// Differs from Raw only in its fill byte, which makes the two kinds easy to tell apart in a dump.
Item Fixed(uint32_t tag, size_t n) { return Raw(tag, n, 0x07); }

// The second argument follows from the sequence number: sample 3 gets 30. With n = 0 the sample
// has a descriptor but no bytes after it.
Item Sample(uint32_t sequence, size_t n) {
    return qtvwire::SampleItem(qtvwire::PlayableSample(sequence, sequence * 10, Bytes(n, 0x33)));
}

// ---- The channel target's op language ----

struct Ops {
    // Each method appends to this vector and returns the same object, so calls chain in the order
    // the target reads them. The operands carry no labels: one too many or too few shifts the
    // meaning of all that follows. Taking .bytes from a temporary Ops is fine as a call argument,
    // since the temporary lives until the call ends.
    Bytes bytes;
    Ops &Op(qtvfuzz::ChannelOp op) {
        bytes.push_back((uint8_t)op);
        return *this;
    }
    Ops &U8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Ops &U16(uint16_t v) {
        qtvwire::PutU16(bytes, v);
        return *this;
    }
    Ops &U32(uint32_t v) {
        qtvwire::PutU32(bytes, v);
        return *this;
    }
    Ops &Packet(uint8_t command, const Bytes &payload, uint8_t flags = 0) {
        // Seven bytes come before the payload: op, command, flags, a 16-bit zero and a 16-bit
        // length. The length is cut to 16 bits while the payload is appended whole, so payloads
        // must stay below 65536 bytes.
        Op(qtvfuzz::kRawPacket).U8(command).U8(flags).U16(0).U16((uint16_t)payload.size());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    // Always 13 bytes: the op, the two ids, size16 and eight bytes of fixed operands that are the
    // same for every stream created here.
    Ops &Create(uint8_t group, uint8_t stream, uint16_t size16) {
        return Op(qtvfuzz::kCreateStream)
            .U8(group)
            .U8(stream)
            .U16(size16)
            .U8(1)
            .U8(4)
            .U32(0x01020304)
            .U8(0)
            .U8(1);
    }
    Ops &Samples(uint8_t group, uint8_t stream, uint8_t count, uint16_t size, uint8_t shape) {
        Op(qtvfuzz::kSampleData).U8(group).U8(stream).U8(count);
        // One 16-bit size is written per sample, so the op's length depends on count: with a count
        // of 3 it takes 11 bytes, shape included. The count must therefore come before the sizes.
        for (uint8_t i = 0; i < count; i++) U16(size);
        return U8(shape);
    }
    Ops &Start(uint8_t group, uint8_t stream) {
        return Op(qtvfuzz::kStreamControl).U8(group).U8(stream).U8(1).U8(0).U8(250);
    }
    Ops &Poll(uint8_t n) { return Op(qtvfuzz::kPoll).U8(n); }
    Ops &Read(uint8_t index) { return Op(qtvfuzz::kReadSample).U8(index).U8(0); }
};

// Write stores each of these sequences twice, once per transport choice, so a new entry here adds
// two files.
void ChannelSeeds() {
    const char *t = "channel";
    // Every command as one raw packet.
    Write(t, "query",
          Ops()
              .Packet(CMD_QUERY_PROPERTIES,
                      qtvwire::PropertyList({Item{0, {1, 0, 0, 0}}, Item{2, {0, 0, 0, 0}}}))
              .Poll(4)
              .bytes);
    Write(
        t, "set",
        Ops()
            .Packet(CMD_SET_PROPERTIES, qtvwire::PropertyList({Item{1, {5, 0, 0, 0}}, Raw(9, 12)}))
            .bytes);
    Write(t, "create-raw",
          Ops()
              .Packet(CMD_CREATE_STREAM,
                      qtvwire::StreamSetup(
                          0, 0, 8192, {MediaTypeItem(18), Fixed(0, 16), qtvwire::U32Item(2, 7)}))
              .Poll(4)
              .bytes);
    // The stream is created first, so that the ChangeFormat packet names a key that exists.
    Write(t, "change-raw",
          Ops()
              .Create(0, 1, 256)
              .Packet(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(0, 1, 5, {MediaTypeItem(4)}))
              .bytes);
    // The read comes after the stop, so it exercises a stream that has just been stopped.
    Write(t, "stop-raw",
          Ops().Create(1, 1, 256).Packet(CMD_STOP_STREAM, qtvwire::StopStream(1, 1)).Read(0).bytes);
    // Three reads follow two samples and an end mark, so the last read comes after both samples.
    // The second sample is empty.
    Write(t, "samples-raw",
          Ops()
              .Create(1, 0, 512)
              .Packet(CMD_SAMPLE_DATA,
                      qtvwire::SampleData(
                          1, 0, {Sample(0, 100), Sample(1, 0), qtvwire::EndOfStreamItem()}))
              .Read(0)
              .Read(0)
              .Read(0)
              .Poll(8)
              .bytes);
    // Mixes items without a value, 32-bit values, fixed blocks and a 40-byte raw item in one
    // command, so the parser has to step by each item's own size.
    Write(t, "control-raw",
          Ops()
              .Create(0, 0, 512)
              .Packet(CMD_STREAM_CONTROL,
                      qtvwire::StreamControl(0, 0,
                                             {Item{1, {}}, qtvwire::U32Item(5, 300), Fixed(6, 16),
                                              qtvwire::ControlTag7({{1, 2, 3, 4}}), Raw(9, 40),
                                              Fixed(14, 20), Item{2, {}}}))
              .bytes);
    // Multi-packet commands.
    {
        Ops ops;
        ops.Create(1, 1, 1024);
        // Over 8000 bytes in pieces of 1800 make at least five packets.
        Bytes payload = qtvwire::SampleData(1, 1, {Sample(0, 5000), Sample(1, 3000)});
        // Each finished packet is taken apart again: byte 2 is the command, byte 3 the flags, and
        // the payload starts at byte 4. Passing the flags on matters, since Packet would otherwise
        // write 0 and lose what SplitMessage set.
        for (const Bytes &p : qtvwire::SplitMessage(CMD_SAMPLE_DATA, payload, 1800))
            ops.Packet(p[2], Bytes(p.begin() + 4, p.end()), p[3]);
        ops.Read(0).Read(0).Poll(8);
        Write(t, "samples-split", ops.bytes);
    }
    {
        Ops ops;
        ops.Create(0, 1, 256);
        Bytes payload = qtvwire::StreamControl(0, 1, {Raw(9, 2500), qtvwire::U32Item(4, 1)});
        // Unlike the seed above, the payload is stored whole here, behind its length; no cutting
        // is done while the seed is built.
        ops.Op(qtvfuzz::kSplitMessage).U8(CMD_STREAM_CONTROL).U8(200).U16((uint16_t)payload.size());
        ops.bytes.insert(ops.bytes.end(), payload.begin(), payload.end());
        Write(t, "control-split", ops.bytes);
    }
    // Whole stories: create, start, play, end, group end, release.
    Write(t, "play",
          Ops()
              .Create(0, 0, 512)
              .Create(0, 1, 512)
              .Start(0, 0)
              .Start(0, 1)
              .Samples(0, 0, 3, 400, 0xFB)
              .Samples(0, 1, 2, 900, 0xFB)
              .Read(0)
              .Read(0)
              .Read(0)
              .Read(0)
              .Read(1)
              .Read(1)
              .Read(1)
              .Read(1)
              .Op(qtvfuzz::kCallback)
              .U8(4)
              .U8(0)
              .Op(qtvfuzz::kRelease)
              .U8(0)
              .Poll(8)
              .bytes);
    // Clock steps of 700 and 3000 stand between the reads and the second batch of samples, so
    // moving an op changes what the seed covers.
    Write(t, "timing",
          Ops()
              .Op(qtvfuzz::kEngineConfig)
              .U8(3)
              .U8(1)
              .Create(1, 0, 1024)
              .Samples(1, 0, 3, 200, 0xFA)
              .Op(qtvfuzz::kClock)
              .U16(700)
              .Read(0)
              .Read(0)
              .Op(qtvfuzz::kClock)
              .U16(3000)
              .Samples(1, 0, 3, 200, 0xFB)
              .Read(0)
              .Poll(8)
              .bytes);
    // The two kQueueEvent ops differ in length: the third operand is 4 in the first, followed by
    // four bytes, and 0 in the second, followed by none. Keep that operand and the bytes after it
    // in step.
    Write(t, "events",
          Ops()
              .Create(0, 0, 256)
              .Op(qtvfuzz::kCallback)
              .U8(5)
              .U8(0)
              .Op(qtvfuzz::kHostEvent)
              .U8(8)
              .Op(qtvfuzz::kHostEvent)
              .U8(2)
              .Op(qtvfuzz::kHostEvent)
              .U8(4)
              .Op(qtvfuzz::kHostEvent)
              .U8(1)
              .Op(qtvfuzz::kQueueEvent)
              .U8(0)
              .U8(5)
              .U8(4)
              .U32(1)
              .Op(qtvfuzz::kQueueEvent)
              .U8(0)
              .U8(13)
              .U8(0)
              .Poll(8)
              .bytes);
    // The operands of kCallback depend on its first one: 3 is followed here by a zero, eight
    // single bytes and a 16-bit number, while 4 in "play" is followed by a single zero.
    Write(t, "upstream",
          Ops()
              .Create(1, 1, 256)
              .Op(qtvfuzz::kCallback)
              .U8(3)
              .U8(0)
              .U8(1)
              .U8(2)
              .U8(3)
              .U8(4)
              .U8(5)
              .U8(6)
              .U8(7)
              .U8(8)
              .U16(10000)
              .Op(qtvfuzz::kTransport)
              .U8(0)
              .U8(2)
              .Poll(8)
              .Poll(8)
              .bytes);
    // The kFailAllocation ops come before the Create and Samples they are meant to disturb; placed
    // after them, they would miss that work. The second writes its operand as 0x82.
    Write(t, "faults",
          Ops()
              .Op(qtvfuzz::kFailAllocation)
              .U8(3)
              .Create(0, 0, 256)
              .Op(qtvfuzz::kFailAllocation)
              .U8(2 | 0x80)
              .Samples(0, 0, 2, 100, 0x41)
              .Op(qtvfuzz::kFailAllocation)
              .U8(0)
              .Op(qtvfuzz::kTransport)
              .U8(1)
              .Poll(4)
              .Op(qtvfuzz::kTransport)
              .U8(2)
              .Poll(4)
              .bytes);
    // kInfo is written before the stream is created, and the callback has the same layout as in
    // "upstream", with zeros and 600.
    Write(t, "info",
          Ops()
              .Op(qtvfuzz::kInfo)
              .U16(200)
              .U8(10)
              .Create(0, 0, 256)
              .Op(qtvfuzz::kCallback)
              .U8(3)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U8(0)
              .U16(600)
              .Poll(8)
              .Op(qtvfuzz::kQuery)
              .U8(0)
              .U8(1)
              .U8(1)
              .bytes);
}

// Bit 0 of the selector picks the command, so 0 makes a query and 1 a set. The target passes the
// remaining bits on with the packet; they are zero in these seeds.
void PropertySeeds() {
    const char *t = "property_list";
    Write(t, "empty", With(0, qtvwire::PropertyList({})));
    Write(t, "three",
          With(0, qtvwire::PropertyList(
                      {Item{2, {2, 0, 0, 0}}, Item{0, {0, 0, 0, 0}}, Item{1, {1, 0, 0, 0}}})));
    // The 12-byte item with tag 9 stands between two others, so the last one is reached only by
    // stepping over it.
    Write(
        t, "unknown",
        With(0, qtvwire::PropertyList({Item{0, {1, 0, 0, 0}}, Raw(9, 12), Item{1, {1, 0, 0, 0}}})));
    Write(t, "long-header", With(0, qtvwire::PropertyList({Item{0, {1, 0, 0, 0}}}, -1, 8)));
    // One item is passed together with the number 3, so the two disagree.
    Write(t, "short", With(0, qtvwire::PropertyList({Item{0, {1, 0, 0, 0}}}, 3)));
    Write(t, "set", With(1, qtvwire::PropertyList({Item{1, {9, 0, 0, 0}}, Item{2, {1, 0, 0, 0}}})));
}

// Bit 0 of the selector picks ChangeFormat, bit 1 creates stream (1, 1) beforehand, and the rest
// shortens the pieces from 2000 bytes by 24 per step.
void SetupSeeds() {
    const char *t = "stream_setup";
    // Asks for 100000 bytes, more than the 64 KiB ring limit the harness sets.
    Write(t, "create", With(0, qtvwire::StreamSetup(1, 1, 100000, {MediaTypeItem(0)})));
    Write(t, "create-all",
          With(0, qtvwire::StreamSetup(1, 2, 4096,
                                       {qtvwire::U32Item(2, 3), Fixed(0, 16), MediaTypeItem(18)})));
    Write(t, "create-unknown",
          With(0, qtvwire::StreamSetup(1, 3, 64, {Raw(5, 30), MediaTypeItem(2)})));
    // Selector 2 has the target create (1, 1) first, so this payload names a key already in use.
    Write(t, "create-duplicate", With(2, qtvwire::StreamSetup(1, 1, 64, {MediaTypeItem(0)})));
    Write(t, "create-long-header",
          With(0, qtvwire::StreamSetup(2, 1, 64, {MediaTypeItem(1)}, -1, 20)));
    // 0xF0 >> 2 is 60, so the pieces are 2000 - 60 * 24 = 560 bytes and the payload of over 3000
    // bytes needs at least six packets.
    Write(t, "create-split", With(0xF0, qtvwire::StreamSetup(2, 2, 64, {MediaTypeItem(3000)})));
    Write(t, "change",
          With(3, qtvwire::StreamSetup(1, 1, 7, {MediaTypeItem(12), qtvwire::U32Item(2, 1)})));
    Write(t, "change-unknown-key", With(1, qtvwire::StreamSetup(9, 9, 7, {MediaTypeItem(12)})));
}

// For a well-formed payload, selector 0 cuts only where the piece limit forces it, and 1, 3 and 7
// cut at every 2nd, 4th and 8th legal position. For any other payload the piece size is 1 +
// selector * 8.
void SampleSeeds() {
    const char *t = "sample_data";
    Write(t, "one",
          With(0, qtvwire::SampleData(1, 1, {Sample(0, 100), qtvwire::EndOfStreamItem()})));
    Write(t, "empty-sample", With(1, qtvwire::SampleData(1, 1, {Sample(0, 0), Sample(1, 3)})));
    Write(t, "none", With(0, qtvwire::SampleData(1, 1, {})));
    // Cuts at every fourth legal position, most of them inside the sample, give some 2500 tiny
    // packets. The whole input must stay within 16384 bytes, or the target returns without running
    // it.
    Write(t, "big", With(3, qtvwire::SampleData(1, 1, {Sample(0, 10000)})));
    Write(t, "many",
          With(7, qtvwire::SampleData(1, 1,
                                      {Sample(0, 10), Sample(1, 20), Sample(2, 30), Sample(3, 40),
                                       qtvwire::EndOfStreamItem(9)})));
    {
        // Header and item are encoded separately and joined, so that the header can be given 16
        // instead of what SampleData writes.
        Bytes payload = qtvwire::StreamItemsHeader(1, 1, 1, 16);
        Bytes item = qtvwire::EncodeItem(Sample(0, 8));
        payload.insert(payload.end(), item.begin(), item.end());
        Write(t, "long-header", With(0, payload));
    }
    // The target's model rejects tag 7, so this payload is sent in one-byte pieces and only the
    // common checks apply.
    Write(t, "unknown-tag", With(0, qtvwire::SampleData(1, 1, {Sample(0, 4), Raw(7, 4)})));
    // Rejected by the model as well, because the key is (2, 1) and the prepared stream is (1, 1).
    Write(t, "other-key", With(0, qtvwire::SampleData(2, 1, {Sample(0, 4)})));
}

// Selector 0 means pieces of 2000 bytes; any other value is multiplied by 7.
void ControlSeeds() {
    const char *t = "stream_control";
    Write(t, "value", With(0, qtvwire::StreamControl(1, 1, {qtvwire::U32Item(5, 300)})));
    Write(t, "flush", With(0, qtvwire::StreamControl(1, 1, {Item{2, {}}, Fixed(6, 16)})));
    Write(t, "start", With(0, qtvwire::StreamControl(1, 1, {Item{0, {}}, qtvwire::U32Item(5, 1)})));
    // Selector 5 gives 35-byte pieces, cut without regard to where one group of four ends and the
    // next begins.
    Write(
        t, "array-split",
        With(5, qtvwire::StreamControl(
                    1, 1, {qtvwire::ControlTag7({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}})})));
    // Pieces of 40 * 7 = 280 bytes spread the 1000-byte value over at least four packets.
    Write(t, "raw-split", With(40, qtvwire::StreamControl(1, 1, {Raw(9, 1000)})));
    // Includes a raw item of length zero between others, the case where an item is nothing but its
    // header.
    Write(t, "all",
          With(0, qtvwire::StreamControl(1, 1,
                                         {Item{1, {}}, Item{3, {}}, qtvwire::U32Item(4, 0),
                                          qtvwire::U32Item(11, 1), qtvwire::U32Item(12, 2),
                                          Fixed(14, 20), Raw(8, 0), Raw(13, 5), Raw(15, 7)})));
    Write(t, "group-check", With(0, qtvwire::StreamControl(1, 1, {qtvwire::U32Item(4, 0)})));
    // The target creates only stream (1, 1), so this command names a stream that does not exist.
    Write(t, "other-key", With(0, qtvwire::StreamControl(3, 3, {Item{1, {}}})));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    // Must be set before any builder runs, since WriteFile forms its paths from it. The mkdir
    // below makes only the last part of the path, so parent directories have to exist.
    gRoot = argv[1];
    mkdir(gRoot.c_str(), 0755);
    ChannelSeeds();
    PropertySeeds();
    SetupSeeds();
    SampleSeeds();
    ControlSeeds();
    return 0;
}
