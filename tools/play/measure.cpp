// measure.cpp - the viewer's figures from the engine's presentation events.
#include "tools/play/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace qtvplay {

using qtvmedia::PresentationEvent;

// Works in one pass to sort the events by use, then pairs each picture by binary search and a
// short walk back over the sorted audio. A picture that no buffer covers gives no offset and is
// not counted in pairs.
SyncFigures AvSync(const std::vector<PresentationEvent> &events) {
    SyncFigures out;
    std::vector<const PresentationEvent *> audio, pictures, pauses;
    for (const PresentationEvent &e : events) {
        if (e.kind == PresentationEvent::Paused) pauses.push_back(&e);
        if (e.kind == PresentationEvent::Audio && e.duration > 0) {
            // The first device buffer throws out the clock-timed ones gathered so far, and from
            // then on the test below admits device buffers alone. The two kinds never mix,
            // whatever order the events come in.
            if (e.device && !out.device) audio.clear();
            out.device |= e.device;
            if (e.device == out.device) audio.push_back(&e);
        } else if (e.kind == PresentationEvent::Picture) {
            pictures.push_back(&e);
        }
    }
    if (audio.empty() || pictures.empty()) return out;
    // The binary search and the early break below both rely on this order.
    std::stable_sort(
        audio.begin(), audio.end(),
        [](const PresentationEvent *a, const PresentationEvent *b) { return a->media < b->media; });
    int64_t longest = 0;
    for (const PresentationEvent *a : audio) longest = std::max(longest, a->duration);
    std::vector<double> offsets;
    for (const PresentationEvent *p : pictures) {
        // The buffers that hold the picture's media time: those starting at or before it and
        // within the longest buffer's length of it.
        auto after = std::upper_bound(
            audio.begin(), audio.end(), p->media,
            [](int64_t media, const PresentationEvent *a) { return media < a->media; });
        bool found = false;
        double best = 0;
        for (auto it = after; it != audio.begin();) {
            const PresentationEvent *a = *--it;
            // With a longest buffer of 200000, a picture at 1000000 cannot lie in a buffer that
            // starts at 800000 or earlier, so the walk back ends there.
            if (a->media + longest <= p->media) break;
            if (p->media >= a->media + a->duration) continue;
            // A buffer handed over at 5000000 with 400000 held ahead of it plays a picture's time
            // 100000 into it at 5500000. A picture shown at 5550000 is then 5 ms late.
            int64_t plays = a->wall + a->held + (p->media - a->media);
            // A pause of the device after the handover delays what it held (in time order).
            for (const PresentationEvent *pause : pauses)
                if (pause->wall >= a->wall && pause->wall < plays) plays += pause->held;
            double offset = double(p->wall - plays) / 1e4;
            if (!found || std::fabs(offset) < std::fabs(best)) best = offset;
            found = true;
        }
        if (found) offsets.push_back(best);
    }
    out.pairs = offsets.size();
    if (offsets.empty()) return out;
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle values.
    out.medianMs = sorted[sorted.size() / 2];
    std::vector<double> sizes;
    for (double o : offsets) sizes.push_back(std::fabs(o));
    std::sort(sizes.begin(), sizes.end());
    size_t n = sizes.size();
    // Nearest rank: 150 offsets give ceil(148.5) - 1 = index 148, and a single one gives index 0.
    out.p99Ms = sizes[std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * double(n))) - 1)];
    out.maxMs = sizes.back();
    return out;
}

std::vector<FirstPresented> FirstPresentations(const std::vector<PresentationEvent> &events) {
    std::map<uint32_t, int64_t> first;
    for (const PresentationEvent &e : events) {
        if (e.kind != PresentationEvent::Picture && e.kind != PresentationEvent::Audio) continue;
        auto at = first.find(e.streamId);
        if (at == first.end())
            first[e.streamId] = e.wall;
        else
            at->second = std::min(at->second, e.wall);
    }
    std::vector<FirstPresented> out;
    // The map hands the streams over in rising order of id.
    for (const auto &f : first) out.push_back({f.first, f.second});
    return out;
}

bool WritePresentationLog(const std::string &path, const std::vector<PresentationEvent> &events,
                          int64_t origin, const std::function<std::string(uint32_t)> &name,
                          std::string *error) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (!out) {
        *error = path + ": cannot be written";
        return false;
    }
    std::fprintf(out, "stream,media_s,wall_s,device_held_s\n");
    for (const PresentationEvent &e : events) {
        if (e.kind != PresentationEvent::Picture && e.kind != PresentationEvent::Audio) continue;
        std::fprintf(out, "%s,%.7f,%.7f,%.7f\n", name(e.streamId).c_str(), double(e.media) / 1e7,
                     double(e.wall - origin) / 1e7, double(e.held) / 1e7);
    }
    bool ok = std::fflush(out) == 0;
    // fclose stands first in the expression so that the file is closed even when the flush failed.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) *error = path + ": cannot be written";
    return ok;
}

}  // namespace qtvplay
