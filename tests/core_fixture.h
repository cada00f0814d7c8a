// core_fixture.h - tests that call the driver's own functions directly: the driver core linked
// into the test binary, loaded and opened through the reference host (so memory, locks and the
// media engine behind it are the host's), with the platform clocks set by the test.
#ifndef QTVMM_TESTS_CORE_FIXTURE_H
#define QTVMM_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "context/mm_context.h"
#include "driver/driver_entry.h"
#include "driver/mm_memory.h"
#include "host/reference_host.h"
#include "platform/platform.h"

namespace qtvtest {

using CoreBytes = std::vector<u8>;

// The value both platform clocks answer while a CoreTest runs.
inline std::atomic<u32> gCoreClock{0};
inline u32 CoreClock() { return gCoreClock.load(); }

// FlowLevel {16, 0x83, 0, groupId, streamId, amount} and FlowProgress {20, 0x84, 0, groupId,
// streamId, value} as they leave the driver.
inline CoreBytes FlowLevelBytes(u32 groupId, u32 streamId, i32 amount) {
    CoreBytes b = {16, 0, 0x83, 0};
    for (u32 v : {groupId, streamId, (u32)amount})
        for (int i = 0; i < 4; i++) b.push_back((u8)(v >> (8 * i)));
    return b;
}

inline CoreBytes FlowProgressBytes(u32 groupId, u32 streamId, u64 value) {
    CoreBytes b = {20, 0, 0x84, 0};
    for (u32 v : {groupId, streamId})
        for (int i = 0; i < 4; i++) b.push_back((u8)(v >> (8 * i)));
    for (int i = 0; i < 8; i++) b.push_back((u8)(value >> (8 * i)));
    return b;
}

// Rings, controllers and streams a test makes go into rings_, controllers_ and streams_; the
// fixture frees them, closes the channel and checks that no host block is left and no host
// contract was broken.
class CoreTest : public ::testing::Test {
protected:
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    MmContext *context_ = nullptr;
    std::vector<SampleRing *> rings_;
    std::vector<FlowController *> controllers_;
    std::vector<MmStream *> streams_;

    void SetUp() override {
        gCoreClock = 100000;
        PlatformSetClockHook(&CoreClock);
        gLastFullReportTick = 0;
        host_.reset(new qtvhost::ReferenceHost());
        ASSERT_TRUE(host_->UseDriver(&Load));
        ASSERT_EQ(host_->OpenChannel(), STATUS_OK);
        context_ = MmCurrentContext();
        ASSERT_NE(context_, nullptr);
    }

    void TearDown() override {
        if (host_) {
            for (SampleRing *ring : rings_) SampleRingDestroy(ring);
            for (FlowController *controller : controllers_) MmFree(controller);
            for (MmStream *stream : streams_) ReleaseStream(stream);
            host_->CloseChannel();
            host_->UnloadDriver();
            EXPECT_EQ(host_->Memory().LiveBlocks(), 0u) << host_->Memory().LeakReport();
            for (const std::string &violation : host_->Violations()) ADD_FAILURE() << violation;
            host_.reset();
        }
        PlatformSetClockHook(nullptr);
    }

    // Packets queued since the last call.
    std::vector<CoreBytes> Sent() {
        host_->PollAll();
        return host_->Transport().TakePackets();
    }
};

}  // namespace qtvtest

#endif  // QTVMM_TESTS_CORE_FIXTURE_H
