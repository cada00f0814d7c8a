// main.cpp - qtvmm-sim: plays a session against the driver through the reference host.
//
//   qtvmm-sim [--scenario FILE] [--library PATH] [--settings FILE] [--speed X] [--quiet]
//             [--json FILE] [--timeline FILE.csv] [--plot FILE.png] [--capture FILE.pcap]
//
// Exit status: 0 when every check of the scenario holds, 1 when one does not (or the session
// could not run), 2 for a bad command line, scenario, settings file or library.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "host/reference_host.h"
#include "tools/sim/report.h"
#include "tools/sim/scenario.h"
#include "tools/sim/session.h"

#ifndef QTVMM_VERSION
#define QTVMM_VERSION "0.1.0"
#endif

namespace {

int Fail(int code, const std::string &message) {
    std::fprintf(stderr, "qtvmm-sim: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"qtvmm-sim: runs a simulated session against the qtvmm driver: a server sends "
                 "a scenario's streams over the channel, the reference media engine plays "
                 "them, and every message is checked.",
                 "qtvmm-sim"};
    std::string scenarioPath, settings, json, timeline, plot, capture;
    std::string library = qtvhost::ReferenceHost::DefaultLibraryPath();
    double speed = 8, timeout = 30;
    bool quiet = false, printBuiltin = false;
    app.set_version_flag("--version", std::string("qtvmm-sim ") + QTVMM_VERSION);
    app.add_option("--scenario", scenarioPath,
                   "Scenario file (TOML); default: the built-in session")
        ->type_name("FILE");
    app.add_option("--library", library, "Driver library to load")
        ->type_name("PATH")
        ->capture_default_str();
    app.add_option("--settings", settings,
                   "INI file of host settings (section \"Server\"), applied last")
        ->type_name("FILE");
    app.add_option("--speed", speed, "Session milliseconds per wall-clock millisecond")
        ->type_name("X")
        ->check(CLI::Range(0.01, 1000.0))
        ->capture_default_str();
    app.add_option("--timeout", timeout,
                   "Seconds to wait past the scenario's last scheduled time")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.add_flag("--quiet", quiet, "No progress line");
    app.add_option("--json", json, "Write the summary as JSON")->type_name("FILE");
    app.add_option("--timeline", timeline, "Write ring fill and flow messages over time (CSV)")
        ->type_name("FILE.csv");
    app.add_option("--plot", plot, "Render the timeline with gnuplot")->type_name("FILE.png");
    app.add_option("--capture", capture, "Write every channel packet to a pcap file")
        ->type_name("FILE.pcap");
    app.add_flag("--print-builtin", printBuiltin, "Print the built-in scenario and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (printBuiltin) {
        std::fputs(qtvsim::BuiltinScenarioText().c_str(), stdout);
        return 0;
    }

    qtvsim::Scenario scenario;
    std::string error;
    bool parsed = scenarioPath.empty()
                      ? qtvsim::ParseScenario(qtvsim::BuiltinScenarioText(), "<builtin>",
                                              &scenario, &error)
                      : qtvsim::LoadScenarioFile(scenarioPath, &scenario, &error);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    qtvsim::Options options;
    options.library = library;
    options.settings = settings;
    options.speed = speed;
    options.timeoutSeconds = timeout;
    options.progress = !quiet && isatty(STDOUT_FILENO);
    options.capture = capture;
    qtvsim::SessionResult result;
    if (!qtvsim::RunSession(scenario, options, &result, &error)) return Fail(2, error);

    qtvsim::PrintSummary(result, stdout);
    std::fflush(stdout);
    int code = result.passed ? 0 : 1;
    if (!json.empty() && !qtvsim::WriteJson(result, json, &error)) code = Fail(1, error);
    std::string csv = timeline;
    if (csv.empty() && !plot.empty()) csv = plot + ".csv";
    if (!csv.empty() && !qtvsim::WriteTimeline(result, csv, &error)) {
        code = Fail(1, error);
    } else if (!plot.empty() && !qtvsim::PlotTimeline(result, csv, plot, &error)) {
        code = Fail(1, error);
    }
    return code;
}
