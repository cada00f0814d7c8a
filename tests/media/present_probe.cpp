// present_probe - plays one clip through the driver into the decoding media engine in a window
// (audio through SDL's device), paced as a player plays it, for the screenshot test.
//
//   present_probe CLIP [--switch]
//
// Prints "shown <ms>" once the first picture is in the window, then "ended" at the end. With
// --switch it presses v (the next video stream) after forty pictures and prints "switched
// <ms>" ten pictures later. Then one line per stream with its figures. Exit 0 when every stream was
// accepted, decoded without error and ended, and a picture was shown; 1 otherwise; 2 for a bad
// call.
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/media/decoding_engine.h"
#include "host/reference_host.h"
#include "tests/media/clip_server.h"

int main(int argc, char **argv) {
    bool switching = argc == 3 && std::strcmp(argv[2], "--switch") == 0;
    if (argc != 2 && !switching) {
        std::fprintf(stderr, "usage: present_probe CLIP [--switch]\n");
        return 2;
    }
    const uint32_t kFrameSize = 2049;
    qtvhost::HostConfig config;
    config.transport.frameSize = kFrameSize;
    qtvhost::ReferenceHost host(config);
    qtvtest::ClipServer server(host, kFrameSize);

    uint64_t shown = 0;  // pictures shown (on the thread that runs Run)
    qtvmedia::DecodingEngineOptions options;
    options.headless = false;
    options.title = "present_probe";
    options.onSampleRead = [&](uint32_t, uint32_t streamId, uint32_t) {
        server.SampleRead(streamId);
    };
    options.onPictureShown = [&](int64_t pts) {
        ++shown;
        if (shown == 1) std::printf("shown %lld\n", (long long)(pts / 10000));
        if (switching && shown == 40) {
            SDL_Event key;
            std::memset(&key, 0, sizeof key);
            key.type = SDL_KEYDOWN;
            key.key.keysym.sym = SDLK_v;
            if (SDL_PushEvent(&key) < 0) std::fprintf(stderr, "no key: %s\n", SDL_GetError());
        }
        if (switching && shown == 50) std::printf("switched %lld\n", (long long)(pts / 10000));
        std::fflush(stdout);
    };
    qtvmedia::DecodingEngine engine(options);
    host.UseMediaEngineTable(engine.Table());
    std::string error;
    if (!host.LoadDriver(std::string(), &error)) {
        std::fprintf(stderr, "present_probe: %s\n", error.c_str());
        return 1;
    }
    if (host.OpenChannel() != STATUS_OK) {
        std::fprintf(stderr, "present_probe: the channel does not open\n");
        return 1;
    }
    std::atomic<bool> over{false};
    qtvtest::ClipServer::Result result;
    std::thread session([&] {
        result = server.Play(argv[1], 1 << 20);
        over.store(true);
    });
    bool played = engine.Run([&] { return false; });
    session.join();
    host.CloseChannel();
    host.UnloadDriver();

    bool ok = played && result.opened && result.delivered && !result.created.empty() &&
              result.accepted == result.created && result.ended == result.created && shown > 0;
    std::printf("ended\n");
    for (const qtvmedia::DecodedStreamReport &r : engine.Reports()) {
        std::printf("stream %u %s accepted=%d pictures=%llu shown=%d picturesShown=%llu "
                    "audio=%llu errors=%llu\n",
                    r.streamId, r.codec.c_str(), int(r.accepted), (unsigned long long)r.pictures,
                    int(r.shown), (unsigned long long)r.picturesShown,
                    (unsigned long long)r.audioSamples, (unsigned long long)r.decodeErrors);
        if (!r.accepted || r.decodeErrors != 0 || !r.ended) ok = false;
    }
    return ok ? 0 : 1;
}
