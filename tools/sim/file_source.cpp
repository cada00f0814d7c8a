// file_source.cpp - demuxing a media file into the server's samples.
//
// The file is read lazily: asking a stream for its next sample reads packets until one of that
// stream arrives, keeping the other streams' packets until their turn. Only the sizes and
// media times of samples already sent stay behind (the server's pacing looks back at them).
#include "tools/sim/file_source.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "host/media/media_type.h"
#include "host/media/sample_descriptor.h"

namespace qtvsim {
namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

int OpenLocalMedia(const std::string &path, AVFormatContext **format) {
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // "file:" in front, so that a name such as "concat:a|b" or "http://x" is a file's name.
    std::string url = "file:" + path;
    int ret = avformat_open_input(format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    return ret;
}

struct FileSource::State {
    struct Pending {
        qtvmedia::SampleInfo info;
        std::vector<uint8_t> data;
    };
    int fileIndex = 0;
    std::vector<uint32_t> sizes, timesMs;  // every sample demuxed so far
    std::deque<Pending> pending;           // demuxed, not yet made
    uint32_t pendingBase = 0;              // index of pending.front()
    AVBSFContext *bsf = nullptr;
    uint32_t lastMs = 0;
    int64_t end100ns = INT64_MIN;  // latest start + duration seen
    bool ended = false;            // no more samples (end of file or a fault)
};

FileSource::FileSource() = default;

FileSource::~FileSource() {
    for (State *state : states_) {
        if (state->bsf) av_bsf_free(&state->bsf);
        delete state;
    }
    if (packet_) av_packet_free(&packet_);
    if (format_) avformat_close_input(&format_);
}

bool FileSource::Open(const std::string &path, size_t maxMediaType, std::string *error) {
    path_ = path;
    int ret = OpenLocalMedia(path, &format_);
    if (ret < 0) {
        *error = path + ": cannot open as a media file: " + AvError(ret);
        return false;
    }
    ret = avformat_find_stream_info(format_, nullptr);
    if (ret < 0) {
        *error = path + ": cannot read its streams: " + AvError(ret);
        return false;
    }
    packet_ = av_packet_alloc();
    if (!packet_) {
        *error = "out of memory";
        return false;
    }
    if (format_->start_time != AV_NOPTS_VALUE) startMs_ = format_->start_time / 1000;
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        durationSeconds_ = double(format_->duration) / AV_TIME_BASE;

    int videos = 0, audios = 0;
    positionOf_.assign(format_->nb_streams, -1);
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVStream *st = format_->streams[i];
        const AVCodecParameters *par = st->codecpar;
        FileStreamInfo info;
        info.index = st->index;
        const char *kind = av_get_media_type_string(par->codec_type);
        info.kind = kind ? kind : "unknown";
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) info.kindIndex = videos++;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) info.kindIndex = audios++;
        info.codec = avcodec_get_name(par->codec_id);
        info.timeBase = st->time_base;
        AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0
                              ? st->avg_frame_rate
                              : AVRational{0, 1};
        std::string why;
        if (!qtvmedia::MediaTypeFromCodecParameters(par, rate, &info.mediaType, &why)) {
            info.note = "no media type (" + why + "): not sent";
        } else if (info.mediaType.size() > maxMediaType) {
            size_t before = info.mediaType.size();
            if (qtvmedia::FitMediaType(&info.mediaType, maxMediaType)) {
                info.offered = true;
                info.note = "media type shrunk from " + std::to_string(before) + " to " +
                            std::to_string(info.mediaType.size()) + " bytes to fit one packet";
            } else {
                info.note = "media type of " + std::to_string(before) +
                            " bytes does not fit one packet (at most " +
                            std::to_string(maxMediaType) + "): not sent";
            }
        } else {
            info.offered = true;
        }
        if (info.offered)
            info.annexB = qtvmedia::MediaTypeIsAnnexB(info.mediaType.data(), info.mediaType.size());
        streams_.push_back(info);
    }
    for (const FileStreamInfo &info : streams_) {
        if (!info.offered) continue;
        AVStream *st = format_->streams[info.index];
        State *state = new State();
        state->fileIndex = info.index;
        // Annex B samples for a stream the file keeps length-prefixed (avcC extradata).
        const AVCodecParameters *par = st->codecpar;
        if (info.annexB && par->codec_id == AV_CODEC_ID_H264 && par->extradata_size > 0 &&
            par->extradata[0] == 1) {
            const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
            if (!filter || av_bsf_alloc(filter, &state->bsf) < 0 ||
                avcodec_parameters_copy(state->bsf->par_in, par) < 0 ||
                (state->bsf->time_base_in = st->time_base, av_bsf_init(state->bsf) < 0)) {
                if (state->bsf) av_bsf_free(&state->bsf);
                delete state;
                streams_[info.index].offered = false;
                streams_[info.index].note = "no Annex B filter: not sent";
                continue;
            }
        }
        positionOf_[info.index] = static_cast<int>(offered_.size());
        offered_.push_back(info.index);
        states_.push_back(state);
    }
    if (offered_.empty()) {
        std::string notes;
        for (const FileStreamInfo &info : streams_)
            notes += (notes.empty() ? "" : "; ") + info.kind + " stream " +
                     std::to_string(info.index) + " (" + info.codec + "): " + info.note;
        *error = path + ": no playable stream" + (notes.empty() ? "" : " (" + notes + ")");
        return false;
    }
    return true;
}

void FileSource::AddStreams(Scenario *scenario, uint32_t videoRing, uint32_t audioRing) {
    for (int index : offered_) {
        FileStreamInfo &info = streams_[index];
        StreamSpec plan;
        plan.name = info.kindIndex >= 0 ? info.kind + "-" + std::to_string(info.kindIndex)
                                        : info.kind + "#" + std::to_string(info.index);
        plan.groupId = kFileGroupId;
        plan.streamId = static_cast<uint32_t>(info.index);
        plan.bufferSize = info.kind == "video" ? videoRing : audioRing;
        info.ringBytes = plan.bufferSize;
        // The generator's figures only bound the session's nominal length.
        plan.rate = 1000;
        plan.durationMs = static_cast<uint32_t>(std::min(4.0e9, durationSeconds_ * 1000.0));
        plan.sampleMin = plan.sampleMax = 0;
        plan.flow = FlowKind::BufferLevel;
        plan.sendEnd = true;
        plan.expect.end = true;
        scenario->streams.push_back(plan);
    }
}

// Reads one packet of the file; false at the end of the file or on a fault.
bool FileSource::ReadOne() {
    if (eof_) return false;
    int ret = av_read_frame(format_, packet_);
    if (ret < 0) {
        if (ret != AVERROR_EOF && readError_.empty())
            readError_ = "reading stopped by an error: " + AvError(ret);
        else if (format_->pb && format_->pb->error < 0 && readError_.empty())
            readError_ = "reading stopped by an error: " + AvError(format_->pb->error);
        eof_ = true;
        // What the bitstream filters still hold.
        for (size_t p = 0; p < states_.size(); ++p) {
            State &state = *states_[p];
            if (state.bsf && av_bsf_send_packet(state.bsf, nullptr) >= 0)
                while (av_bsf_receive_packet(state.bsf, packet_) >= 0) {
                    AddPacket(static_cast<int>(p), packet_);
                    av_packet_unref(packet_);
                }
            state.ended = true;
        }
        CheckLength();
        return false;
    }
    int position =
        packet_->stream_index >= 0 && packet_->stream_index < static_cast<int>(positionOf_.size())
            ? positionOf_[packet_->stream_index]
            : -1;
    if (position < 0 || states_[position]->ended) {
        av_packet_unref(packet_);
        return true;
    }
    if ((packet_->flags & AV_PKT_FLAG_CORRUPT) && readError_.empty())
        readError_ = "stream " + std::to_string(packet_->stream_index) +
                     ": the demuxer found a damaged packet (sample " +
                     std::to_string(streams_[packet_->stream_index].samples) + ")";
    State &state = *states_[position];
    if (state.bsf) {
        if (av_bsf_send_packet(state.bsf, packet_) < 0) {
            av_packet_unref(packet_);
            return true;
        }
        while (av_bsf_receive_packet(state.bsf, packet_) >= 0) {
            AddPacket(position, packet_);
            av_packet_unref(packet_);
        }
    } else {
        AddPacket(position, packet_);
        av_packet_unref(packet_);
    }
    return true;
}

void FileSource::AddPacket(int position, AVPacket *packet) {
    State &state = *states_[position];
    FileStreamInfo &info = streams_[state.fileIndex];
    if (state.ended) return;
    // A record of the ring is its length word, the descriptor and the data.
    uint64_t record = 4u + qtvmedia::kDescriptorSize + uint64_t(packet->size);
    if (packet->size < 0 || (info.ringBytes && record > info.ringBytes)) {
        if (readError_.empty())
            readError_ = "stream " + std::to_string(info.index) + ": sample " +
                         std::to_string(info.samples) + " has " + std::to_string(packet->size) +
                         " bytes, more than its ring of " + std::to_string(info.ringBytes) +
                         " bytes holds";
        state.ended = true;
        return;
    }
    State::Pending p;
    qtvmedia::SampleInfo &s = p.info;
    s.sequence = static_cast<uint32_t>(state.sizes.size());
    int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    // A time that does not convert (a time base of 0, a value out of range) is no time.
    if (ts != AV_NOPTS_VALUE && qtvmedia::To100ns(ts, info.timeBase) == AV_NOPTS_VALUE)
        ts = AV_NOPTS_VALUE;
    if (ts != AV_NOPTS_VALUE) {
        s.start100ns = qtvmedia::To100ns(ts, info.timeBase);
        s.flags |= qtvmedia::kSampleTimeValid;
    }
    if (packet->duration > 0) {
        int64_t d = qtvmedia::To100ns(packet->duration, info.timeBase);
        s.duration100ns =
            static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(d, 0), UINT32_MAX));
    }
    if (ts != AV_NOPTS_VALUE)
        state.end100ns = std::max(state.end100ns, s.start100ns + int64_t(s.duration100ns));
    if (packet->flags & AV_PKT_FLAG_KEY) s.flags |= qtvmedia::kSampleSync;
    if (packet->flags & AV_PKT_FLAG_DISCARD) s.flags |= qtvmedia::kSamplePreroll;
    size_t sideSize = 0;
    const uint8_t *side = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
    if (side && sideSize >= 8) {
        s.trimStart = static_cast<uint16_t>(std::min<uint32_t>(AV_RL32(side), 0xFFFFu));
        s.trimEnd = static_cast<uint16_t>(std::min<uint32_t>(AV_RL32(side + 4), 0xFFFFu));
    }
    s.length = static_cast<uint32_t>(packet->size);
    p.data.assign(packet->data, packet->data + packet->size);

    // The pacing's media time: decoding order (dts where known), never backwards, from the
    // file's start.
    int64_t paced = packet->dts != AV_NOPTS_VALUE ? packet->dts : ts;
    uint32_t ms = state.lastMs;
    if (paced != AV_NOPTS_VALUE) {
        int64_t at = qtvmedia::To100ns(paced, info.timeBase) / 10000 - startMs_;
        at = std::max<int64_t>(at, 0);
        ms = static_cast<uint32_t>(std::min<int64_t>(at, UINT32_MAX));
    }
    ms = std::max(ms, state.lastMs);
    state.lastMs = ms;
    state.sizes.push_back(s.length);
    state.timesMs.push_back(ms);
    state.pending.push_back(std::move(p));
    info.samples++;
    info.bytes += s.length;
    info.largestSample = std::max(info.largestSample, s.length);
}

// A file that says how long it lasts (in its header, not estimated from its size) but whose
// samples end well before that has been cut short.
void FileSource::CheckLength() {
    if (!readError_.empty() || durationSeconds_ <= 0 ||
        format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return;
    int64_t end = INT64_MIN;
    for (const State *state : states_) end = std::max(end, state->end100ns);
    if (end == INT64_MIN) return;
    double endSeconds = double(end) / 1e7 - double(startMs_) / 1000.0;
    double slack = std::max(0.1, 0.05 * durationSeconds_);
    if (endSeconds + slack >= durationSeconds_) return;
    char text[160];
    std::snprintf(text, sizeof text, "the file says it lasts %.2f s, but its samples end at %.2f s",
                  durationSeconds_, endSeconds);
    readError_ = text;
}

qtvwire::Bytes FileSource::MediaTypeOf(int stream) { return streams_[offered_[stream]].mediaType; }

bool FileSource::Has(int stream, uint32_t index) {
    State &state = *states_[stream];
    while (state.sizes.size() <= index) {
        if (state.ended || !ReadOne()) return state.sizes.size() > index;
    }
    return true;
}

uint32_t FileSource::SizeOf(int stream, uint32_t index) {
    const State &state = *states_[stream];
    return index < state.sizes.size() ? state.sizes[index] : 0;
}

uint32_t FileSource::MediaTimeOf(int stream, uint32_t index) {
    const State &state = *states_[stream];
    if (state.timesMs.empty()) return 0;
    return index < state.timesMs.size() ? state.timesMs[index] : state.timesMs.back();
}

void FileSource::Make(int stream, uint32_t index, qtvwire::Sample *sample) {
    State &state = *states_[stream];
    // Samples are made in order; any left behind are dropped.
    while (!state.pending.empty() && state.pendingBase < index) {
        state.pending.pop_front();
        state.pendingBase++;
    }
    std::memset(sample->descriptor, 0, sizeof sample->descriptor);
    sample->data.clear();
    if (state.pending.empty() || state.pendingBase != index) return;
    State::Pending &p = state.pending.front();
    uint8_t bytes[qtvmedia::kDescriptorSize];
    qtvmedia::EncodeDescriptor(p.info, bytes);
    for (int w = 0; w < 8; ++w) sample->descriptor[w] = AV_RL32(bytes + 4 * w);
    sample->data = std::move(p.data);
    state.pending.pop_front();
    state.pendingBase++;
}

void FileSource::Release(int stream) {
    State &state = *states_[stream];
    state.ended = true;
    state.pending.clear();
}

}  // namespace qtvsim
