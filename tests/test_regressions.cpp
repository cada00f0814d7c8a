// Faults found by fuzzing and soaking the driver, each kept as the smallest case that shows it.
#include <cstring>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvwire::Bytes;
using qtvwire::Item;

Item MediaType() {
    qtvwire::MediaType type;
    type.fields[0] = 1;
    Item item;
    item.tag = SETUP_TAG_MEDIA_TYPE;
    item.value = qtvwire::EncodeMediaType(type);
    return item;
}

// A setup item whose size field claims more than the fixed value the decoder reads (the
// value itself is on the wire at its fixed size, the next item right after it).
Item Oversized(uint32_t tag, uint32_t valueBytes, uint32_t claimedSize) {
    Item item;
    item.tag = tag;
    item.value.assign(valueBytes, 0xA5);
    item.size = claimedSize;
    return item;
}

class RegressionTest : public qtvtest::DriverTest {
protected:
    MmStream *CreateStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
        EXPECT_EQ(Send(CMD_CREATE_STREAM,
                       qtvwire::StreamSetup(groupId, streamId, bufferSize, {MediaType()})),
                  STATUS_OK);
        for (MmStream *s : engine().Streams())
            if (s->groupId == groupId && s->streamId == streamId) return s;
        ADD_FAILURE() << "stream not created";
        return nullptr;
    }
};

// The values of setup tags 0 and 2 are fixed fields of the setup record (16 and 4 bytes). An
// item whose size field claimed more used to be handed to the media engine with that size,
// so an engine reading the value by its size read past the record. The size handed on is now
// at most the field's.
TEST_F(RegressionTest, SetupValueSizeNeverExceedsItsField) {
    MmStream *stream = CreateStream(1, 1, 4096);
    ASSERT_NE(stream, nullptr);
    engine().ClearCalls();
    const struct {
        uint32_t tag, valueBytes, claimed, handedOn;
    } cases[] = {
        {SETUP_TAG_VALUE, 4, 243, 4},  // the size the fuzzer found
        {SETUP_TAG_VALUE, 4, 12, 4},   // as sent by the book
        {SETUP_TAG_VALUE, 4, 9, 1},    // smaller stays as it is
        {SETUP_TAG_VALUES, 16, 100, 16}, {SETUP_TAG_VALUES, 16, 24, 16},
    };
    uint32_t id = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag) + ", size " + std::to_string(c.claimed));
        Item item = Oversized(c.tag, c.valueBytes, c.claimed);
        // ChangeFormat: the engine gets the item slots.
        engine().ClearCalls();
        ASSERT_EQ(Send(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(1, 1, 0, {item})), STATUS_OK);
        std::vector<EngineCall> changes = engine().CallsOf(EngineCall::ChangeFormat);
        ASSERT_EQ(changes.size(), 1u);
        ASSERT_EQ(changes[0].items.size(), 1u);
        EXPECT_EQ(changes[0].items[0].size, c.handedOn);
        EXPECT_EQ(changes[0].items[0].value,
                  Bytes(item.value.begin(), item.value.begin() + c.handedOn));
        // CreateStream: the engine takes the record with the same slots.
        engine().ClearCalls();
        id++;
        ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(2, id, 4096, {MediaType(), item})),
                  STATUS_OK);
        std::vector<EngineCall> creates = engine().CallsOf(EngineCall::StreamOperation);
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].setup.items[1].tag, c.tag);
        EXPECT_EQ(creates[0].setup.items[1].size, c.handedOn);
    }
}

}  // namespace
