// qtvmm-trace: prints a channel capture decoded, one line per message (or JSON lines), with a
// summary per stream at the end.
//
//   qtvmm-trace [--json] [--stream G:S] [--no-summary] CAPTURE.pcap
//
// Exit codes: 0 when the capture was read (whatever it holds), 2 on a usage or file error.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "tools/capture.h"
#include "tools/trace/trace.h"

#ifndef QTVMM_VERSION
#define QTVMM_VERSION "0.1.0"
#endif

int main(int argc, char **argv) {
    CLI::App app{"Prints a capture of the QTVMM channel decoded: one line per message, with the "
                 "problems a receiver would see, then a summary per stream.",
                 "qtvmm-trace"};
    std::string path;
    std::string stream;
    bool json = false;
    bool noSummary = false;
    app.add_option("capture", path, "Capture file (pcap, link type USER0)")->required();
    app.add_flag("--json", json, "One JSON object per line: the messages, then the summary");
    app.add_option("--stream", stream, "Only the messages of the stream G:S (group:stream)")
        ->type_name("G:S");
    app.add_flag("--no-summary", noSummary, "Leave out the summary per stream");
    app.set_version_flag("--version", std::string("qtvmm-trace ") + QTVMM_VERSION);
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("qtvmm-trace: ") + e.what() +
               "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return 2;
    }

    qtvtrace::OutputOptions options;
    options.json = json;
    options.summary = !noSummary;
    std::string why;
    if (!stream.empty() && !qtvtrace::ParseStreamKey(stream, &options.filter, &why)) {
        std::cerr << "qtvmm-trace: --stream " << stream << ": " << why
                  << " (want group:stream, two unsigned 32-bit numbers)\n";
        return 2;
    }

    std::vector<qtvtrace::CaptureRecord> records;
    std::string error;
    bool read = qtvtrace::ReadRecords(path, &records, &error);
    // A capture cut short (a writer that was stopped) still shows what it holds.
    for (const qtvtrace::CaptureRecord &record : records) {
        if (!options.hasStart || record.timeMicros < options.startMicros) {
            options.startMicros = record.timeMicros;
        }
        options.hasStart = true;
    }
    if (read || !records.empty()) {
        qtvtrace::PrintTrace(qtvtrace::ReadMessages(records), options, std::cout);
    }
    std::cout.flush();
    if (!read) {
        std::cerr << "qtvmm-trace: " << error << "\n";
        return 2;
    }
    return std::cout ? 0 : 2;
}
