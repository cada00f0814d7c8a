// clip_server.h - a small server for the media tests: it demuxes a clip with libavformat and
// plays it into the loaded driver as the file source does (every stream with a media type in
// group 1, stream id = the file's stream index; the descriptor convention; samples cut into
// packets at the frame limit), holding each stream back while more than half its ring is
// unread; a video stream whose display matrix turns it gets the turn in degrees clockwise as
// setup item tag 2. It runs on one thread, which is the channel's: it delivers and polls.
#ifndef QTVMM_TESTS_MEDIA_CLIP_SERVER_H
#define QTVMM_TESTS_MEDIA_CLIP_SERVER_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "channel/message_catalogue.h"
#include "host/media/media_type.h"
#include "host/media/sample_descriptor.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"

namespace qtvtest {

// One sample as the file source sends it: the descriptor convention, then the data.
inline qtvwire::Item ClipSampleItem(uint32_t sequence, const AVPacket *packet,
                                    AVRational timeBase) {
    qtvmedia::SampleInfo info;
    info.sequence = sequence;
    int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (time != AV_NOPTS_VALUE) {
        info.start100ns = qtvmedia::To100ns(time, timeBase);
        info.flags |= qtvmedia::kSampleTimeValid;
    }
    info.duration100ns = uint32_t(qtvmedia::To100ns(packet->duration, timeBase));
    if (packet->flags & AV_PKT_FLAG_KEY) info.flags |= qtvmedia::kSampleSync;
    if (packet->flags & AV_PKT_FLAG_DISCARD) info.flags |= qtvmedia::kSamplePreroll;
    size_t sideSize = 0;
    const uint8_t *skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
    if (skip && sideSize >= 10) {
        info.trimStart = uint16_t(std::min<uint32_t>(AV_RL32(skip), 0xFFFF));
        info.trimEnd = uint16_t(std::min<uint32_t>(AV_RL32(skip + 4), 0xFFFF));
    }
    info.length = uint32_t(packet->size);
    qtvwire::Item item;
    item.tag = SAMPLE_TAG_SAMPLE;
    item.value.resize(qtvmedia::kDescriptorSize + packet->size);
    qtvmedia::EncodeDescriptor(info, item.value.data());
    if (packet->size > 0)
        std::memcpy(item.value.data() + qtvmedia::kDescriptorSize, packet->data, packet->size);
    return item;
}

class ClipServer {
public:
    // |frameSize| is the transport's (TransportConfig::frameSize): the driver takes packets of
    // at most frameSize - 5 bytes, headers included.
    ClipServer(qtvhost::ReferenceHost &host, uint32_t frameSize)
        : host_(host), maxPayload_(frameSize - 5 - CHANNEL_HEADER_SIZE) {}

    // The engine's onSampleRead goes here (any thread).
    void SampleRead(uint32_t streamId) {
        std::lock_guard<std::mutex> guard(lock_);
        consumed_[streamId]++;
    }
    size_t SamplesSent(uint32_t streamId) {
        std::lock_guard<std::mutex> guard(lock_);
        return sizes_[streamId].size();
    }

    uint32_t Send(uint8_t command, const qtvwire::Bytes &payload) {
        return host_.Deliver(qtvwire::Packet(command, payload));
    }

    std::vector<qtvwire::ClientMessage> Drain() {
        host_.PollAll();
        std::vector<qtvwire::ClientMessage> out;
        for (const qtvwire::Bytes &packet : host_.Transport().TakePackets()) {
            qtvwire::ClientMessage m;
            std::string error;
            if (qtvwire::DecodeClientPacket(packet, &m, &error)) {
                out.push_back(m);
                if (m.command == MSG_STREAM_STATUS && m.result == MM_S_END_OF_STREAM)
                    ended_.insert({m.groupId, m.streamId});
            }
        }
        return out;
    }

    // CreateStream; the acknowledgement's result (0xFFFFFFFF when none came).
    uint32_t Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize,
                    const qtvwire::Bytes *type, uint32_t rotation = 0) {
        std::vector<qtvwire::Item> items;
        if (type) items.push_back(qtvwire::Item{SETUP_TAG_MEDIA_TYPE, *type});
        if (rotation) items.push_back(qtvwire::U32Item(SETUP_TAG_VALUE, rotation));
        if (Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, streamId, bufferSize, items)) !=
            STATUS_OK) {
            return 0xFFFFFFFFu;
        }
        for (const qtvwire::ClientMessage &m : Drain())
            if (m.command == MSG_STREAM_ACK && m.streamId == streamId) return m.result;
        return 0xFFFFFFFFu;
    }

    // Sends one sample, holding back while more than |window| bytes of the stream are unread.
    // false when the engine read nothing for |patience|, or the driver refused a packet.
    bool SendSample(uint32_t groupId, uint32_t streamId, const qtvwire::Item &item,
                    uint32_t window) {
        uint32_t size = uint32_t(item.value.size());
        auto last = std::chrono::steady_clock::now();
        size_t lastConsumed = 0;
        for (;;) {
            uint64_t inRing = 0;
            size_t consumed;
            {
                std::lock_guard<std::mutex> guard(lock_);
                std::vector<uint32_t> &sent = sizes_[streamId];
                consumed = consumed_[streamId];
                for (size_t k = consumed; k < sent.size(); ++k) inRing += sent[k] + 4;
            }
            if (inRing + size + 4 <= window) break;
            if (consumed != lastConsumed) {
                lastConsumed = consumed;
                last = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() - last > patience) return false;
            Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            sizes_[streamId].push_back(size);
        }
        for (const qtvwire::Bytes &packet : qtvwire::SplitMessage(
                 CMD_SAMPLE_DATA, qtvwire::SampleData(groupId, streamId, {item}), maxPayload_)) {
            if (host_.Deliver(packet) != STATUS_OK) return false;
        }
        Drain();
        return true;
    }

    uint32_t SendEnd(uint32_t groupId, uint32_t streamId) {
        return Send(CMD_SAMPLE_DATA,
                    qtvwire::SampleData(groupId, streamId, {qtvwire::EndOfStreamItem()}));
    }

    // Polls until every stream of |ids| in |groupId| has had its end of stream status; the ids
    // that had it.
    std::set<uint32_t> AwaitGroupEnd(uint32_t groupId, const std::set<uint32_t> &ids) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            Drain();
            std::set<uint32_t> ended;
            for (auto &key : ended_)
                if (key.first == groupId && ids.count(key.second)) ended.insert(key.second);
            if (ended == ids || std::chrono::steady_clock::now() - start > patience) return ended;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    struct Result {
        bool opened = false;
        bool delivered = true;  // every sample went out (no stall, no refusal)
        std::set<uint32_t> created, accepted, ended;
    };
    // Plays |path| whole: creates, starts, every packet in file order (|mangle| may change a
    // sample: stream id, sequence), the ends, then the stops once the group has ended.
    Result Play(const std::string &path, uint32_t ringSize,
                const std::function<void(uint32_t, uint32_t, qtvwire::Item *)> &mangle = {}) {
        Result result;
        AVFormatContext *format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return result;
        result.opened = true;
        avformat_find_stream_info(format, nullptr);
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVStream *s = format->streams[i];
            std::vector<uint8_t> type;
            std::string why;
            if (!qtvmedia::MediaTypeFromCodecParameters(s->codecpar, s->avg_frame_rate, &type,
                                                        &why)) {
                continue;
            }
            qtvmedia::FitMediaType(&type, maxPayload_ - 16 - 8);  // setup and item headers
            result.created.insert(i);
            if (Create(1, i, ringSize, &type, qtvmedia::StreamRotation(s)) == S_OK)
                result.accepted.insert(i);
        }
        for (uint32_t id : result.accepted)
            Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, id, {qtvwire::Item{0, {}}}));
        std::map<uint32_t, uint32_t> sequence;
        AVPacket *packet = av_packet_alloc();
        while (result.delivered && av_read_frame(format, packet) >= 0) {
            uint32_t id = uint32_t(packet->stream_index);
            if (result.accepted.count(id)) {
                qtvwire::Item item =
                    ClipSampleItem(sequence[id], packet, format->streams[id]->time_base);
                if (mangle) mangle(id, sequence[id], &item);
                sequence[id]++;
                result.delivered = SendSample(1, id, item, ringSize / 2);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&format);
        for (uint32_t id : result.accepted) SendEnd(1, id);
        result.ended = AwaitGroupEnd(1, result.created);
        for (uint32_t id : result.created) Send(CMD_STOP_STREAM, qtvwire::StopStream(1, id));
        Drain();
        return result;
    }

    std::chrono::milliseconds patience{60000};

private:
    qtvhost::ReferenceHost &host_;
    uint32_t maxPayload_;
    std::mutex lock_;
    std::map<uint32_t, std::vector<uint32_t>> sizes_;  // ring bytes of each sample sent
    std::map<uint32_t, size_t> consumed_;
    std::set<std::pair<uint32_t, uint32_t>> ended_;
};

}  // namespace qtvtest

#endif  // QTVMM_TESTS_MEDIA_CLIP_SERVER_H
