// fixture.h - the common test fixture: a reference host with the built driver loaded and the
// channel open. Tears down with a close and a leak check.
#ifndef QTVMM_TESTS_FIXTURE_H
#define QTVMM_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"

namespace qtvtest {

using qtvwire::Bytes;

// A host with the driver library loaded; the channel is opened by SetUp unless |openOnSetUp_|
// is cleared by a derived fixture's constructor.
class DriverTest : public ::testing::Test {
protected:
    qtvhost::HostConfig config_;
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    bool openOnSetUp_ = true;
    bool opened_ = false;
    bool checkLeaks_ = true;
    bool checkViolations_ = true;

    void SetUp() override {
        ConfigureHost(config_);
        host_.reset(new qtvhost::ReferenceHost(config_));
        std::string error;
        ASSERT_TRUE(host_->LoadDriver(std::string(), &error)) << error;
        if (openOnSetUp_) {
            ASSERT_EQ(host_->OpenChannel(), STATUS_OK);
            opened_ = true;
        }
    }

    void TearDown() override {
        if (!host_) return;
        if (opened_) Close();
        host_->UnloadDriver();
        if (checkLeaks_) {
            EXPECT_EQ(host_->Memory().LiveBlocks(), 0u) << host_->Memory().LeakReport();
        }
        if (checkViolations_) {
            EXPECT_EQ(host_->Violations(), std::vector<std::string>())
                << "the driver broke a host contract";
        }
        host_.reset();
    }

    // Derived fixtures adjust the host configuration before the host is built.
    virtual void ConfigureHost(qtvhost::HostConfig &) {}

    uint32_t Close() {
        opened_ = false;
        return host_->CloseChannel();
    }

    qtvhost::ReferenceHost &host() { return *host_; }
    qtvhost::HostMediaEngine &engine() { return host_->Engine(); }

    // Creates stream (groupId, streamId) through the wire and returns the engine's record of
    // it (the engine sets it up unless autoSetup is off); a test failure when none appears.
    MmStream *CreateStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
        EXPECT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, streamId, bufferSize, {})),
                  STATUS_OK);
        Drain();
        MmStream *stream = FindStream(groupId, streamId);
        EXPECT_NE(stream, nullptr) << "stream " << groupId << "," << streamId << " not created";
        return stream;
    }

    // The engine's record of stream (groupId, streamId), or null.
    MmStream *FindStream(uint32_t groupId, uint32_t streamId) {
        for (MmStream *stream : engine().Streams()) {
            if (stream->groupId == groupId && stream->streamId == streamId) return stream;
        }
        return nullptr;
    }

    // Delivers one packet of |command| carrying |payload| (flags as given).
    uint32_t Send(uint8_t command, const Bytes &payload, uint8_t flags = 0) {
        return host_->Deliver(qtvwire::Packet(command, payload, flags));
    }

    // Polls the queue empty and returns every complete client packet sent.
    std::vector<Bytes> Drain() {
        host_->PollAll();
        return host_->Transport().TakePackets();
    }

    // Drains and decodes; fails the test on a malformed client packet.
    std::vector<qtvwire::ClientMessage> DrainMessages() {
        std::vector<qtvwire::ClientMessage> out;
        for (const Bytes &packet : Drain()) {
            qtvwire::ClientMessage message;
            std::string error;
            EXPECT_TRUE(qtvwire::DecodeClientPacket(packet, &message, &error)) << error;
            out.push_back(message);
        }
        return out;
    }
};

}  // namespace qtvtest

#endif  // QTVMM_TESTS_FIXTURE_H
