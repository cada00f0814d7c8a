// main.cpp - qtvmm-play: plays a media file through the driver in one process.
//
//   qtvmm-play FILE [--headless] [--fast] [--check] [--out DIR] [--json FILE]
//              [--presentation-log FILE] [--ring-kib N] [--video-ring-kib N] [--frame N] [--settings FILE]
//              [--library PATH] [--threads N] [--link RATE[/DELAY[/JITTER]]] [--progress]
//              [--at T:ACTION]... [--quiet] [--verbose]
//
// The file's streams go from a file source (the simulator's server) over the channel into the
// driver, loaded by the reference host as a host engine loads it, and on to the decoding media
// engine, which shows the pictures in a window and plays the sound (neither with --headless,
// nor without a display). The exit statuses are in the help text (kExit* in play.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "tools/play/play.h"

#ifndef QTVMM_VERSION
// Used only when the build does not define the macro itself; it must expand to something that can
// be appended to a std::string, as the --version text does.
#define QTVMM_VERSION "0.1.0"
#endif

// Options are bound to fields of one PlayConfig, or to locals where the text needs more work. The
// parse fills them, the steps after it derive the remaining fields, and Play's return value
// becomes the exit status.
int main(int argc, char **argv) {
    CLI::App app{"qtvmm-play: plays a media file through the qtvmm driver: a file source sends "
                 "its audio and video streams over the channel, the driver hands them to the "
                 "decoding media engine, which shows and sounds them (or, headless, only decodes "
                 "them)."};
    app.set_version_flag("--version", std::string("qtvmm-play ") + QTVMM_VERSION);
    // Must come before the add_option calls: CLI11 copies these defaults into an option when it is
    // added. With it, the help text shows the value each bound variable holds at that moment.
    app.option_defaults()->always_capture_default();
    app.footer(
        "Keys (in the window): space pauses and resumes, left and right seek 10 s back and "
        "forward,\n"
        "q stops (all three go to the server's player, as a remote desktop's input does), v "
        "shows\n"
        "the next video stream, Escape quits at once.\n"
        "Ctrl-C or SIGTERM ends any run cleanly: the summary, --json and --out files are written.\n"
        "\n"
        "Exit status:\n"
        "  0  played (with --check: every stream matched decoding the file directly)\n"
        "  1  a check failed (a stream differed, or the session broke a rule)\n"
        "  2  a bad, damaged or cut-short file, or a bad option or output path\n"
        "  3  a valid file of which an audio or video stream was not played (no media type,\n"
        "     a media type larger than --frame carries, refused by the engine or the driver,\n"
        "     a sample larger than any ring allowed), or with no playable stream at all\n"
        "  130, 143  stopped by Ctrl-C or SIGTERM (after the summary)\n");
    // The options keep references to this object and to the locals below, so all of them must
    // still exist when app.parse runs.
    qtvplay::PlayConfig config;
    // Not marked as required; a missing FILE is caught by hand after the parse.
    app.add_option("FILE", config.file, "the media file to play (a regular file for --check)");
    app.add_flag("--headless", config.headless, "no window, no audio device");
    // Sets config.fast alone; nothing in main turns config.headless on to match.
    app.add_flag("--fast", config.fast,
                 "no pacing: as fast as flow control lets the data through (implies headless)");
    app.add_flag("--check", config.check,
                 "also decode the file directly and compare every picture, audio frame and time");
    app.add_option("--out", config.outDir,
                   "write video-K.md5, video-K.png and audio-K.wav into this directory");
    app.add_option("--json", config.jsonPath, "write per-stream figures and verdicts as JSON");
    app.add_option("--presentation-log", config.presentationLog,
                   "write a CSV line per picture shown and per audio buffer handed to the device: "
                   "stream, media time, wall time from the open and what the device held ahead "
                   "of the buffer, in seconds");
    // Both ends of the range are accepted; the upper one, 4 * 1024 * 1024 KiB, is 4 GiB.
    app.add_option("--ring-kib", config.ringKib,
                   "every stream's ring in KiB (raised for a stream whose largest sample is "
                   "known not to fit)")
        ->check(CLI::Range(1u, 4u * 1024 * 1024));
    // Unlike --ring-kib, 0 is accepted here, because it selects the --ring-kib value.
    app.add_option("--video-ring-kib", config.videoRingKib,
                   "video streams' ring in KiB (0: --ring-kib)")
        ->check(CLI::Range(0u, 4u * 1024 * 1024));
    app.add_option("--frame", config.frame, "the transport's frame limit in bytes")
        ->check(CLI::Range(64u, 65534u));
    // The path is checked during the parse, so a missing file ends the run with kExitBadInput
    // before Play is called.
    app.add_option("--settings", config.settings,
                   "the driver's settings (INI file, section Server), e.g. "
                   "TesselMMAMaximumBufferSize in KiB (default 30240)")
        ->check(CLI::ExistingFile);
    app.add_option("--library", config.library, "the driver library (default: the build's)");
    app.add_option("--threads", config.decoderThreads,
                   "decoder threads per stream (0: FFmpeg picks)")
        ->check(CLI::Range(0, 64));
    // Only gives the option something to bind to; the parsed link reaches config.link through the
    // validator below.
    std::string linkText;
    std::vector<std::string> atTexts;
    app.add_option("--link", linkText,
                   "carry the channel over a link of RATE bit/s (k, M, G) with a one-way DELAY "
                   "and a JITTER (us, ms, s), both ways, e.g. 8M/40ms/5ms")
        ->type_name("RATE[/DELAY[/JITTER]]")
        ->check(CLI::Validator(
            [&config](std::string &text) {
                std::string why;
                // A CLI11 validator accepts by returning an empty string, and any other text
                // becomes the error message. ParseLink writes config.link as it checks, so no
                // second parse is needed after app.parse.
                return qtvhost::ParseLink(text, &config.link, &why) ? std::string() : why;
            },
            "", "link"));
    app.add_option("--at", atTexts,
                   "at media time T (seconds; with --fast, of what the server has sent) the "
                   "server's player pauses for D seconds of wall time, seeks to S or stops; "
                   "repeatable, in order (0:seek=S starts at S, as ffmpeg -ss S)")
        ->type_name("T:ACTION")
        ->check(CLI::Validator(
            [](std::string &text) {
                // Checks the syntax only: this control is dropped, and the loop after the parse
                // builds the ones that are kept.
                qtvplay::ControlAt control;
                std::string why;
                return qtvplay::ParseControlAt(text, &control, &why) ? std::string() : why;
            },
            "", "control"));
    bool progress = false;
    app.add_flag("--progress", progress,
                 "a progress line on stderr even when it is not a terminal (one per second)");
    app.add_flag("--quiet", config.quiet, "no summary and no progress line");
    bool verbose = false;
    app.add_flag("--verbose", verbose, "FFmpeg's own messages too (decoder errors and the like)");
    try {
        // Help and version requests also arrive as exceptions, and their types derive from
        // ParseError, so their handlers must stand first; otherwise --help would end with
        // kExitBadInput.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints. CLI11's own error code is dropped, so that option
        // errors give the status promised in the help text.
        app.exit(e);
        return qtvplay::kExitBadInput;
    }
    for (const std::string &text : atTexts) {
        qtvplay::ControlAt control;
        std::string why;
        // The result can be ignored because the validator has already accepted this same text.
        // Walking atTexts from the front keeps the controls in command-line order.
        qtvplay::ParseControlAt(text, &control, &why);
        config.controls.push_back(control);
    }
    // Checked after the options, so that a mistyped option is named rather than FILE missed.
    if (config.file.empty()) {
        std::fprintf(stderr,
                     "qtvmm-play: FILE is required\nRun with --help for more information.\n");
        return qtvplay::kExitBadInput;
    }
    // The level is global to the process, so it is set before Play starts any decoding.
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
    bool terminal = isatty(STDERR_FILENO) != 0;
    // --quiet wins over --progress. With stderr sent to a file, for example, there is no progress
    // unless --progress is given, and then progressLines is true as well.
    config.progress = (terminal || progress) && !config.quiet;
    config.progressLines = !terminal;
    // Play needs somewhere to put its figures, but here only its return value is used.
    qtvplay::PlayOutcome outcome;
    return qtvplay::Play(config, &outcome);
}
