// file_source.cpp - demuxing a media file into the server's samples.
//
// The file is read lazily: asking a stream for its next sample reads packets until one of that
// stream arrives, keeping the other streams' packets until their turn. Only the sizes and
// media times of samples already sent stay behind (the server's pacing looks back at them).
#include "tools/sim/file_source.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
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

namespace {

// Demuxers that read other files or the network by names found inside the file (playlists,
// manifests, concatenation lists, session descriptions, compositions) or run code: not a local
// media file's format, whatever the file's name says.
const char *const kRefusedFormats[] = {"hls",
                                       "dash",
                                       "concat",
                                       "imf",
                                       "sdp",
                                       "rtsp",
                                       "rtp",
                                       "sap",
                                       "avisynth",
                                       "vapoursynth",
                                       "tee",
                                       "lavfi",
                                       "webm_dash_manifest"};

bool Refused(const AVInputFormat *format) {
    if (format->flags & AVFMT_NOFILE) return true;  // opens its own inputs
    for (const char *name : kRefusedFormats)
        if (av_match_name(name, format->name)) return true;
    return false;
}

}  // namespace

int OpenLocalMedia(const std::string &path, AVFormatContext **format, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // "file:" in front, so that a name such as "concat:a|b" or "http://x" is a file's name.
    std::string url = "file:" + path;
    // The file is opened and its format probed here, once (a FIFO cannot be read twice), so that
    // a format that is no local media file is refused before it reads anything more.
    AVIOContext *pb = nullptr;
    AVDictionary *ioOptions = nullptr;
    av_dict_copy(&ioOptions, options, 0);
    int ret = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &ioOptions);
    av_dict_free(&ioOptions);
    const AVInputFormat *input = nullptr;
    if (ret >= 0) ret = av_probe_input_buffer2(pb, &input, url.c_str(), nullptr, 0, 0);
    if (ret >= 0 && Refused(input)) {
        *why = std::string("its format (") + input->name +
               ") reads other files or the network: only local media files are played";
        ret = AVERROR(EPERM);
    }
    if (ret >= 0) {
        *format = avformat_alloc_context();
        if (!*format) ret = AVERROR(ENOMEM);
    }
    if (ret >= 0) {
        (*format)->pb = pb;
        // Missing presentation times (AVI, MPEG program streams) made from the decoding times.
        (*format)->flags |= AVFMT_FLAG_GENPTS;
        ret = avformat_open_input(format, url.c_str(), input, &options);  // frees it on failure
        if (ret >= 0) {
            (*format)->flags &= ~AVFMT_FLAG_CUSTOM_IO;  // closed with the context
            pb = nullptr;
        }
    }
    if (ret < 0 && why->empty()) *why = AvError(ret);
    avio_closep(&pb);
    av_dict_free(&options);
    return ret;
}

struct FileSource::State {
    struct Pending {
        qtvmedia::SampleInfo info;
        std::vector<uint8_t> data;
        bool cutPlaced = false;  // the cutter has said what of it is cut (or that none is)
    };
    // A packet the cutter took, as the ffmpeg command line sees it.
    struct CutInput {
        uint32_t sequence = 0;
        int64_t dts = AV_NOPTS_VALUE;  // in the stream's time base, as demuxed
        int64_t duration = 0;
        bool skipSide = false;  // carries skip-samples side data
        bool discard = false;   // AV_PKT_FLAG_DISCARD
        int frames = 0;         // that came out of it
        int64_t laterUs = 0;    // the command line's decoding time of its next frame, from its dts
        int64_t before = 0;     // decoded samples before the first one kept
        int64_t keepFrom = -1;  // the first decoded sample kept; -1: none so far
    };
    int fileIndex = 0;
    std::vector<uint32_t> sizes, timesMs;  // every sample demuxed so far
    std::deque<Pending> pending;           // demuxed, not yet made
    uint32_t pendingBase = 0;              // index of pending.front()
    AVBSFContext *bsf = nullptr;
    // Presentation times from a decoder, for a stream whose container stores none and whose
    // codec reorders pictures (AVI): each packet gets the best-effort time of the picture it
    // gives, as a reader of the file decoding it directly sees it.
    AVCodecContext *timer = nullptr;
    AVFrame *timerFrame = nullptr;
    std::vector<bool> timed;                // by sample: its picture came out of the timer
    bool timerDone = false;                 // flushed: every time is final
    int64_t timerNextDts = AV_NOPTS_VALUE;  // the decoding time after the last packet it took
    bool timerAfterSeek = false;            // opened at a seek: times as the command line's
    uint32_t lastMs = 0;
    int64_t end100ns = INT64_MIN;   // latest start + duration seen
    int64_t unitDuration100ns = 0;  // a sample's length when the container gives none
    bool ended = false;             // no more samples (end of file or a fault)
    bool discontinuity = false;     // the next sample made is the first after a seek
    bool released = false;          // the server sends it nothing more (Release)
    int sampleRate = 0;             // audio: samples per second
    // Audio after a seek: where the ffmpeg command line cuts. Its decoder, opened anew at the
    // new place, gives each packet's decoded length and the samples the decoder itself skips;
    // the cut follows from the command line's timestamps (CutFrame). Open from the seek until
    // the first packet kept whole.
    AVCodecContext *cutter = nullptr;
    AVFrame *cutterFrame = nullptr;
    std::deque<CutInput> cutInputs;  // sent to the cutter, not yet marked
    bool cutByCutter = false;        // this seek's audio cut is the cutter's (else to the sample)
    // The command line's time offset after a seek, in the stream's time base.
    int64_t cutOffset = 0;
    int64_t cutLast = AV_NOPTS_VALUE;     // its state of av_rescale_delta
    int64_t cutPrevPts = AV_NOPTS_VALUE;  // its previous packet's time that gave a frame
    int64_t cutSkip = 0;                  // samples the decoder still skips
};

namespace {

// Packets the timer may take beyond one whose picture has not come out yet.
constexpr size_t kTimerLookahead = 32;

// The ring record (length word, descriptor, data) of the stream's largest sample as far as it
// is known before reading: the file's index where it gives sizes, else for lossless or raw
// video the size of an uncompressed picture and a margin; 0 when not known.
uint32_t LargestRecord(AVStream *st) {
    uint64_t largest = 0;
    int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry *e = avformat_index_get_entry(st, i);
        if (e && e->size > 0) largest = std::max<uint64_t>(largest, uint64_t(e->size));
    }
    const AVCodecParameters *par = st->codecpar;
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(par->codec_id);
    if (largest == 0 && par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0 &&
        par->height > 0 && descriptor &&
        ((descriptor->props & AV_CODEC_PROP_LOSSLESS) || par->codec_id == AV_CODEC_ID_RAWVIDEO)) {
        int raw = par->format >= 0 ? av_image_get_buffer_size(AVPixelFormat(par->format),
                                                              par->width, par->height, 1)
                                   : -1;
        uint64_t picture = raw > 0 ? uint64_t(raw) : uint64_t(par->width) * par->height * 8;
        largest = picture + picture / 4 + 4096;
    }
    if (largest == 0) return 0;
    return static_cast<uint32_t>(
        std::min<uint64_t>(largest + 4 + qtvmedia::kDescriptorSize, UINT32_MAX));
}

}  // namespace

FileSource::FileSource() = default;

FileSource::~FileSource() {
    for (State *state : states_) {
        if (state->bsf) av_bsf_free(&state->bsf);
        avcodec_free_context(&state->timer);
        av_frame_free(&state->timerFrame);
        avcodec_free_context(&state->cutter);
        av_frame_free(&state->cutterFrame);
        delete state;
    }
    if (packet_) av_packet_free(&packet_);
    if (format_) avformat_close_input(&format_);
}

bool FileSource::Open(const std::string &path, size_t maxMediaType, std::string *error) {
    path_ = path;
    std::string why;
    int ret = OpenLocalMedia(path, &format_, &why);
    if (ret < 0) {
        *error = path + ": cannot open as a media file: " + why;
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
        info.ringNeed = LargestRecord(st);
        why.clear();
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
                            std::to_string(maxMediaType) +
                            "): not sent; a larger frame limit (--frame) carries it";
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
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            state->sampleRate = st->codecpar->sample_rate;
        // The length of one sample, for the samples' end where the container gives none.
        const AVCodecParameters *cp = st->codecpar;
        if (cp->codec_type == AVMEDIA_TYPE_AUDIO && cp->frame_size > 0 && cp->sample_rate > 0)
            state->unitDuration100ns = av_rescale(cp->frame_size, 10000000, cp->sample_rate);
        else if (cp->codec_type == AVMEDIA_TYPE_VIDEO && st->avg_frame_rate.num > 0 &&
                 st->avg_frame_rate.den > 0)
            state->unitDuration100ns =
                av_rescale(10000000, st->avg_frame_rate.den, st->avg_frame_rate.num);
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
        if (!state->bsf) OpenTimer(st, state);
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
        noPlayable_ = true;
        return false;
    }
    return true;
}

void FileSource::AddStreams(Scenario *scenario, uint32_t videoRing, uint32_t audioRing,
                            uint32_t maxRing, bool videoRingShared) {
    maxRing_ = maxRing;
    sharedRing_ = videoRingShared;
    for (int index : offered_) {
        FileStreamInfo &info = streams_[index];
        StreamSpec plan;
        plan.name = info.kindIndex >= 0 ? info.kind + "-" + std::to_string(info.kindIndex)
                                        : info.kind + "#" + std::to_string(info.index);
        plan.groupId = kFileGroupId;
        plan.streamId = static_cast<uint32_t>(info.index);
        plan.bufferSize = info.kind == "video" ? videoRing : audioRing;
        // A ring that holds the largest sample known beforehand, twice where the driver allows
        // it (the server sends up to half a ring at a time); never less than asked for.
        if (info.ringNeed > plan.bufferSize && maxRing > plan.bufferSize) {
            uint64_t want = std::max<uint64_t>(2ull * info.ringNeed, plan.bufferSize);
            uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(want, maxRing));
            grown = std::min<uint32_t>(maxRing, (grown + 1023u) / 1024u * 1024u);
            info.note = "ring raised from " + std::to_string(plan.bufferSize / 1024) + " to " +
                        std::to_string(grown / 1024) + " KiB for samples of up to " +
                        std::to_string(info.ringNeed - 4 - qtvmedia::kDescriptorSize) + " bytes";
            plan.bufferSize = grown;
        }
        info.ringBytes = plan.bufferSize;
        // A picture to be turned for display (a phone's clip) says by how much in the setup
        // value: whole degrees clockwise (docs/media.md).
        uint32_t rotation =
            info.kind == "video" ? qtvmedia::StreamRotation(format_->streams[info.index]) : 0;
        if (rotation != 0) {
            plan.hasSetupValue = true;
            plan.setupValue = rotation;
        }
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
            if (state.timer) {
                avcodec_send_packet(state.timer, nullptr);
                DrainTimer(&state, state.timerAfterSeek);
                state.timerDone = true;
            }
            if (state.cutter) {
                avcodec_send_packet(state.cutter, nullptr);
                DrainCutter(&state);
                CloseCutter(&state);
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
    if (packet->size < 0) {
        if (readError_.empty())
            readError_ = "stream " + std::to_string(info.index) + ": sample " +
                         std::to_string(info.samples) + " has no valid size";
        state.ended = true;
        return;
    }
    if (info.ringBytes && record > info.ringBytes) {
        // Not the file's fault: the stream stops here, the others go on.
        std::string ring = std::to_string(info.ringBytes / 1024) + " KiB";
        std::string limit = std::to_string(maxRing_ / 1024) + " KiB";
        info.stopped = "sample " + std::to_string(info.samples) + " has " +
                       std::to_string(packet->size) + " bytes, more than its ring of " + ring +
                       " holds; ";
        // A video ring that follows --ring-kib: either option raises it.
        std::string option = info.kind != "video" ? "--ring-kib"
                             : sharedRing_        ? "--video-ring-kib or --ring-kib"
                                                  : "--video-ring-kib";
        if (maxRing_ && info.ringBytes < maxRing_)
            info.stopped += "give it a larger ring with " + option + " (the driver allows up to " +
                            limit + ", TesselMMAMaximumBufferSize in a --settings file)";
        else
            info.stopped += "that is the largest ring the driver allows (" + limit +
                            "): raise TesselMMAMaximumBufferSize in a --settings file and "
                            "give a larger " +
                            option;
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
        state.end100ns =
            std::max(state.end100ns, s.start100ns + (s.duration100ns ? int64_t(s.duration100ns)
                                                                     : state.unitDuration100ns));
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
    if (state.timer) {
        // The packet as a direct decode of the file gets it, its times in 100 ns, each
        // converted on its own; after a seek as the command line's decoder gets it after -ss:
        // its decoding time only (the demuxer generated the presentation time from it, and the
        // decoder would time the first pictures after the seek by that).
        state.timed.push_back(false);
        AVPacket *copy = av_packet_clone(packet);
        if (copy) {
            copy->pts =
                state.timerAfterSeek ? AV_NOPTS_VALUE : qtvmedia::To100ns(copy->pts, info.timeBase);
            copy->dts = qtvmedia::To100ns(copy->dts, info.timeBase);
            copy->duration =
                copy->duration > 0 ? qtvmedia::To100ns(copy->duration, info.timeBase) : 0;
            copy->time_base = AVRational{1, 10000000};
            state.timer->reordered_opaque = int64_t(s.sequence);
            if (packet->dts != AV_NOPTS_VALUE) {
                int64_t step = packet->duration > 0
                                   ? packet->duration
                                   : av_rescale_q(state.unitDuration100ns, AVRational{1, 10000000},
                                                  info.timeBase);
                state.timerNextDts = packet->dts + std::max<int64_t>(step, 1);
            }
            avcodec_send_packet(state.timer, copy);
            av_packet_free(&copy);
            DrainTimer(&state);
        }
    }
    if (state.cutter) {
        State::CutInput in;
        in.sequence = s.sequence;
        in.dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : ts;
        in.duration = packet->duration;
        in.skipSide = side && sideSize >= 10;
        in.discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
        AVPacket *copy = av_packet_clone(packet);
        if (copy) {
            copy->pos = int64_t(s.sequence);  // comes back as the frame's pkt_pos
            state.cutInputs.push_back(in);
            avcodec_send_packet(state.cutter, copy);
            av_packet_free(&copy);
            DrainCutter(&state);
        }
    }
    info.samples++;
    info.bytes += s.length;
    info.largestSample = std::max(info.largestSample, s.length);
}

// Judged from the samples at the end of the file: a file with no sample at all; a transport
// stream that ends inside one of its packets (the last sample is cut); samples that end well
// before the time the file's header gives (not an estimate from the file's size, nor a
// container's own figure when every stream's samples reach their own declared ends).
void FileSource::CheckLength() {
    if (!readError_.empty()) return;
    uint64_t samples = 0;
    for (int index : offered_) samples += streams_[index].samples;
    if (samples == 0) {
        char text[160];
        if (durationSeconds_ > 0)
            std::snprintf(text, sizeof text,
                          "the file holds no sample (its header says it lasts %.2f s)",
                          durationSeconds_);
        else
            std::snprintf(text, sizeof text, "the file holds no sample");
        readError_ = text;
        return;
    }
    if (format_->iformat && av_match_name("mpegts", format_->iformat->name) && format_->pb) {
        int64_t size = avio_size(format_->pb);
        if (size > 0 && size % 188 != 0 && size % 192 != 0 && size % 204 != 0) {
            readError_ = "the file ends inside a transport packet: its last samples are cut";
            return;
        }
    }
    if (durationSeconds_ <= 0 || format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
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

void FileSource::OpenTimer(AVStream *st, State *state) {
    const AVCodecParameters *par = st->codecpar;
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(par->codec_id);
    bool noTimes = format_->iformat && (av_match_name("avi", format_->iformat->name) ||
                                        (format_->iformat->flags & AVFMT_NOTIMESTAMPS));
    if (par->codec_type != AVMEDIA_TYPE_VIDEO || !noTimes || !descriptor ||
        !(descriptor->props & AV_CODEC_PROP_REORDER))
        return;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_parameters_to_context(ctx, par) < 0) {
        avcodec_free_context(&ctx);
        return;
    }
    ctx->pkt_timebase = AVRational{1, 10000000};
    ctx->thread_count = timerThreads_;
    if (!state->timerFrame) state->timerFrame = av_frame_alloc();
    if (!state->timerFrame || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        av_frame_free(&state->timerFrame);
        return;
    }
    state->timer = ctx;
}

// The pictures out of the timer, each time given to its packet. |atEnd|: the decoder is being
// drained after a seek, and a picture it gives without a time gets the one the command line
// gives it: the decoding times it goes on counting a picture at a time past the last packet,
// the oldest not used yet (one more for each picture asked of the decoder).
void FileSource::DrainTimer(State *state, bool atEnd) {
    const AVRational tb = streams_[state->fileIndex].timeBase;
    std::deque<int64_t> counted;
    int64_t next = state->timerNextDts,
            step = std::max<int64_t>(
                1, av_rescale_q(state->unitDuration100ns, AVRational{1, 10000000}, tb));
    for (;;) {
        if (atEnd && next != AV_NOPTS_VALUE) {
            counted.push_back(next);
            next += step;
        }
        if (avcodec_receive_frame(state->timer, state->timerFrame) < 0) break;
        AVFrame *frame = state->timerFrame;
        int64_t t = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                   : frame->pts;
        if (t == AV_NOPTS_VALUE && !counted.empty()) {
            t = qtvmedia::To100ns(counted.front(), tb);
            counted.pop_front();
        }
        int64_t seq = frame->reordered_opaque;
        if (t != AV_NOPTS_VALUE && seq >= int64_t(state->pendingBase) &&
            seq < int64_t(state->pendingBase) + int64_t(state->pending.size())) {
            qtvmedia::SampleInfo &info = state->pending[size_t(seq - state->pendingBase)].info;
            info.start100ns = t;
            info.flags |= qtvmedia::kSampleTimeValid;
        }
        if (seq >= 0 && seq < int64_t(state->timed.size())) state->timed[size_t(seq)] = true;
        av_frame_unref(frame);
    }
}

qtvwire::Bytes FileSource::MediaTypeOf(int stream) { return streams_[offered_[stream]].mediaType; }

bool FileSource::Has(int stream, uint32_t index) {
    State &state = *states_[stream];
    while (state.sizes.size() <= index) {
        if (state.ended || !ReadOne()) return state.sizes.size() > index;
    }
    // A time from the timer is final once its picture came out, or once so many later packets
    // went in that it never will (the decoder dropped it: it keeps the container's time).
    while (state.timer && !state.timerDone && !state.timed[index] &&
           state.timed.size() - index <= kTimerLookahead && ReadOne()) {}
    // So with the cut after a seek: it is placed once the packet's frame came out of the cutter.
    auto placed = [&state, index] {
        return index < state.pendingBase || index - state.pendingBase >= state.pending.size() ||
               state.pending[index - state.pendingBase].cutPlaced;
    };
    while (state.cutter && !placed() && state.sizes.size() - index <= kTimerLookahead &&
           ReadOne()) {}
    return true;
}

uint32_t FileSource::SizeOf(int stream, uint32_t index) {
    const State &state = *states_[stream];
    return index < state.sizes.size() ? state.sizes[index] : 0;
}

// Does not read the file: an index beyond what has been demuxed gets the latest known time, or 0
// before the first sample.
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
    MarkAfterSeek(&state, &p.info);
    if (p.info.flags & qtvmedia::kSampleTimeValid) {
        double at = double(p.info.start100ns) / 1e7 - double(startMs_) / 1000.0;
        sentSeconds_ = std::max(sentSeconds_, at);
    }
    uint8_t bytes[qtvmedia::kDescriptorSize];
    qtvmedia::EncodeDescriptor(p.info, bytes);
    for (int w = 0; w < 8; ++w) sample->descriptor[w] = AV_RL32(bytes + 4 * w);
    sample->data = std::move(p.data);
    state.pending.pop_front();
    state.pendingBase++;
}

// The marks of a sample after a seek: the first a discontinuity; one before the new start
// preroll, or, for audio, trimmed to begin there. Audio whose cutter could not be opened is cut
// at the exact sample of the new start.
void FileSource::MarkAfterSeek(State *state, qtvmedia::SampleInfo *info) {
    if (state->discontinuity) {
        info->flags |= qtvmedia::kSampleDiscontinuity;
        state->discontinuity = false;
    }
    if (seekTarget100ns_ == INT64_MIN || !(info->flags & qtvmedia::kSampleTimeValid)) return;
    if (state->cutByCutter) return;  // placed as the packet went through the cutter
    if (state->sampleRate <= 0) {
        // A picture is kept where the command line's trim keeps it: its time in the stream's
        // time base plus the seek's offset, rounded to that time base, not before 0 (in a
        // coarse time base, AVI's one picture, a picture a little before the exact time).
        const AVRational tb = format_->streams[state->fileIndex]->time_base;
        if (tb.num > 0 && tb.den > 0) {
            int64_t pts = av_rescale_q(info->start100ns, AVRational{1, 10000000}, tb);
            if (pts + state->cutOffset < 0) info->flags |= qtvmedia::kSamplePreroll;
        } else if (info->start100ns < seekTarget100ns_) {
            info->flags |= qtvmedia::kSamplePreroll;
        }
        return;
    }
    // Audio, in samples: what lies before the new start is cut.
    const int64_t rate = state->sampleRate;
    int64_t start = av_rescale(info->start100ns, rate, 10000000);
    int64_t target = av_rescale(seekTarget100ns_, rate, 10000000);
    // A sample without a duration (MP3 in AVI) lasts one frame of the codec.
    int64_t length =
        av_rescale(info->duration100ns ? int64_t(info->duration100ns) : state->unitDuration100ns,
                   rate, 10000000);
    if (start >= target) return;
    if (length > 0 && start + length <= target) {
        info->flags |= qtvmedia::kSamplePreroll;
        return;
    }
    int64_t cut = std::max<int64_t>(target - start, info->trimStart);
    info->trimStart = static_cast<uint16_t>(std::min<int64_t>(cut, 0xFFFF));
}

bool FileSource::Seek(double seconds, const std::vector<uint32_t> &next) {
    if (!format_ || next.size() != states_.size() || !(seconds >= 0)) return false;
    int64_t start = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    int64_t target = static_cast<int64_t>(std::llround(seconds * AV_TIME_BASE)) + start;
    // As the ffmpeg command line seeks: a little earlier where decoding times may run ahead of
    // presentation times (a stream with a reorder delay in a format that seeks by dts), to the
    // key frame at or before that.
    int64_t seekAt = target;
    if (!(format_->iformat->flags & AVFMT_SEEK_TO_PTS))
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (format_->streams[i]->codecpar->video_delay) {
                seekAt -= 3 * AV_TIME_BASE / 23;
                break;
            }
    auto seekIn = [&](AVFormatContext *format) {
        int result = avformat_seek_file(format, -1, INT64_MIN, seekAt, seekAt, 0);
        // A place that the allowance for reordering puts before the media's start, which some
        // demuxers refuse (AVI): from the start then.
        if (result < 0 && seekAt < start && target >= start)
            result = avformat_seek_file(format, -1, INT64_MIN, start, start, 0);
        return result;
    };
    bool pastEnd = durationSeconds_ > 0 && seconds >= durationSeconds_;
    // The seek is made in the file opened afresh, as the command line opens it: a demuxer
    // keeps state across a seek of its own that changes the times it gives after it (the Ogg
    // demuxer's Vorbis block size). The file as it was opened where it cannot be (a pipe).
    int ret = -1;
    AVFormatContext *fresh = OpenAgain();
    if (fresh) {
        ret = seekIn(fresh);
        if (ret >= 0 || pastEnd) {
            avformat_close_input(&format_);
            format_ = fresh;
        } else {
            avformat_close_input(&fresh);
        }
    }
    if (!fresh) ret = seekIn(format_);
    if (ret < 0 && !pastEnd) return false;
    eof_ = ret < 0;  // past the end: nothing more
    seekTarget100ns_ = target * 10;
    sentSeconds_ = -1;
    for (size_t p = 0; p < states_.size(); ++p) {
        State &state = *states_[p];
        uint32_t n = std::min<uint32_t>(next[p], static_cast<uint32_t>(state.sizes.size()));
        state.sizes.resize(n);
        state.timesMs.resize(n);
        state.pending.clear();
        state.pendingBase = n;
        state.lastMs = 0;
        if (state.bsf) av_bsf_flush(state.bsf);
        if (state.timer) {
            // A decoder opened anew at the new place, as the command line's starts there (a
            // flushed one keeps the reordering it learnt and times the pictures after the seek
            // otherwise).
            avcodec_free_context(&state.timer);
            OpenTimer(format_->streams[state.fileIndex], &state);
            state.timed.resize(n);
            state.timerDone = false;
            state.timerNextDts = AV_NOPTS_VALUE;
            state.timerAfterSeek = true;
        }
        const FileStreamInfo &info = streams_[state.fileIndex];
        state.ended = eof_ || !info.stopped.empty() || state.released;
        state.discontinuity = true;
        CloseCutter(&state);
        state.cutByCutter = false;
        const AVRational tb = format_->streams[state.fileIndex]->time_base;
        state.cutOffset = tb.num > 0 && tb.den > 0 ? av_rescale_q(-target, AV_TIME_BASE_Q, tb) : 0;
        if (state.sampleRate > 0 && !state.ended) state.cutByCutter = OpenCutter(&state, target);
    }
    return true;
}

// The file opened anew for a seek, its streams read as Open read them; nullptr where the input
// cannot seek (a pipe is read once), does not open, or no longer has the same streams.
AVFormatContext *FileSource::OpenAgain() {
    if (!format_ || !format_->pb || !(format_->pb->seekable & AVIO_SEEKABLE_NORMAL)) return nullptr;
    AVFormatContext *fresh = nullptr;
    if (OpenLocalMedia(path_, &fresh) < 0) return nullptr;
    bool same = avformat_find_stream_info(fresh, nullptr) >= 0 &&
                fresh->iformat == format_->iformat && fresh->nb_streams == format_->nb_streams;
    for (unsigned i = 0; same && i < fresh->nb_streams; ++i) {
        const AVStream *a = fresh->streams[i], *b = format_->streams[i];
        same = a->codecpar->codec_id == b->codecpar->codec_id &&
               a->codecpar->codec_type == b->codecpar->codec_type &&
               av_cmp_q(a->time_base, b->time_base) == 0;
    }
    if (!same) avformat_close_input(&fresh);
    return fresh;
}

// The command line decodes from the place it sought with a decoder opened there, its packets'
// times less the start it was given (-ss S plus the file's start time, rescaled to the
// stream's time base), each frame's time moved to 1/sample rate by av_rescale_delta, and its
// trim filter drops what lies before 0. The cutter is that decoder, with libavcodec's skipping
// left to CutFrame (AV_CODEC_FLAG2_SKIP_MANUAL), which tells the samples the decoder skips.
bool FileSource::OpenCutter(State *state, int64_t targetUs) {
    AVStream *st = format_->streams[state->fileIndex];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    ctx->pkt_timebase = st->time_base;
    ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (!state->cutterFrame) state->cutterFrame = av_frame_alloc();
    if (!state->cutterFrame || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    state->cutter = ctx;
    state->cutOffset = av_rescale_q(-targetUs, AV_TIME_BASE_Q, st->time_base);
    state->cutLast = AV_NOPTS_VALUE;
    state->cutPrevPts = AV_NOPTS_VALUE;
    state->cutSkip = 0;
    state->cutInputs.clear();
    return true;
}

void FileSource::CloseCutter(State *state) {
    avcodec_free_context(&state->cutter);
    state->cutInputs.clear();
}

void FileSource::DrainCutter(State *state) {
    while (state->cutter && avcodec_receive_frame(state->cutter, state->cutterFrame) >= 0) {
        CutFrame(state, state->cutterFrame);
        av_frame_unref(state->cutterFrame);
    }
    // What the decoder gave for the packets sent is all out.
    while (state->cutter && !state->cutInputs.empty() && state->cutInputs.front().frames > 0) {
        FinishCut(state);
    }
}

// One frame of the cutter: what the command line's decoder gives of it, the time its trim filter
// sees for that output, and so what the trim drops of its packet.
void FileSource::CutFrame(State *state, AVFrame *frame) {
    // The packets before its own are done (one that gave no frame keeps its marks).
    while (state->cutter && !state->cutInputs.empty() &&
           int64_t(state->cutInputs.front().sequence) < frame->pkt_pos) {
        FinishCut(state);
    }
    if (!state->cutter || state->cutInputs.empty() ||
        int64_t(state->cutInputs.front().sequence) != frame->pkt_pos)
        return;
    State::CutInput &in = state->cutInputs.front();
    const AVRational tb = format_->streams[state->fileIndex]->time_base;
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : state->sampleRate;
    if (rate <= 0) return;
    const AVRational sampleTb{1, rate};

    // libavcodec's skipping: the samples its side data (or the decoder, at its start) asks to
    // skip, what is still to skip from the frames before, the packet marked discarded, the
    // padding at the end; a frame's time moves by what is skipped.
    const int64_t full = frame->nb_samples;
    int64_t skip = 0, padding = 0;
    const AVFrameSideData *side = av_frame_get_side_data(frame, AV_FRAME_DATA_SKIP_SAMPLES);
    if (side && side->size >= 10) {
        skip = AV_RL32(side->data);
        padding = AV_RL32(side->data + 4);
    }
    if (!in.skipSide) skip += state->cutSkip;
    int64_t out = full, shift = 0;
    if (in.discard || (skip > 0 && full <= skip)) {
        state->cutSkip = std::max<int64_t>(0, skip - full);
        out = 0;
    } else {
        if (skip > 0) {
            out = full - skip;
            shift = av_rescale_q(skip, sampleTb, tb);
        }
        state->cutSkip = 0;
    }
    if (out > 0 && padding > 0 && padding <= out) out = padding == out ? 0 : out - padding;
    in.frames++;
    if (in.keepFrom >= 0) return;  // the cut lies in an earlier frame of this packet
    if (out == 0) {                // the decoder gives nothing of this frame
        in.before += full;
        return;
    }

    // The output's time in samples as the trim filter sees it: the packet's time for its first
    // frame (in the stream's time base), for a later one of the same packet the command line's
    // running decoding time in microseconds.
    int64_t at = 0;
    if (frame->pts != AV_NOPTS_VALUE) {
        int64_t pts = frame->pts + state->cutOffset;
        // A gap in the times: the frame's time is rounded on its own.
        if (in.duration > 0 && state->cutPrevPts != AV_NOPTS_VALUE &&
            pts - state->cutPrevPts > in.duration)
            state->cutLast = AV_NOPTS_VALUE;
        state->cutPrevPts = pts;
        at = av_rescale_delta(tb, pts + shift, sampleTb, int(out), &state->cutLast, sampleTb);
    } else if (in.dts != AV_NOPTS_VALUE) {
        int64_t us = av_rescale_q(in.dts + state->cutOffset, tb, AV_TIME_BASE_Q) + in.laterUs;
        at = av_rescale_delta(AV_TIME_BASE_Q, us, sampleTb, int(out), &state->cutLast, sampleTb);
    } else if (state->cutLast != AV_NOPTS_VALUE) {
        at = state->cutLast;
        state->cutLast += out;
    }
    in.laterUs += AV_TIME_BASE * out / rate;
    if (at + out <= 0)
        in.before += full;  // dropped whole
    else
        in.keepFrom = in.before + (at < 0 ? skip - at : 0);
}

// The marks of the cutter's first packet, whose frames all came out: preroll when the trim drops
// all it gives; else a trim start of what goes before the first sample kept (what the decoder
// skips and what the trim drops). Once a packet keeps something the cut is passed.
void FileSource::FinishCut(State *state) {
    const State::CutInput in = state->cutInputs.front();
    state->cutInputs.pop_front();
    qtvmedia::SampleInfo *info = Placed(state, in.sequence);
    if (in.frames == 0) return;
    if (in.keepFrom < 0) {
        if (info) info->flags |= qtvmedia::kSamplePreroll;
        return;
    }
    if (info && in.keepFrom > 0)
        info->trimStart = static_cast<uint16_t>(std::min<int64_t>(in.keepFrom, 0xFFFF));
    CloseCutter(state);
}

// The pending sample |sequence| now placed by the cutter; nullptr when it was made already.
qtvmedia::SampleInfo *FileSource::Placed(State *state, uint32_t sequence) {
    if (sequence < state->pendingBase || sequence - state->pendingBase >= state->pending.size())
        return nullptr;
    State::Pending &p = state->pending[sequence - state->pendingBase];
    p.cutPlaced = true;
    return &p.info;
}

void FileSource::Release(int stream) {
    State &state = *states_[stream];
    state.ended = true;
    state.released = true;
    state.pending.clear();
}

}  // namespace qtvsim
