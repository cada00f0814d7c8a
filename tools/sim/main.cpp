// main.cpp - qtvmm-sim: plays a session against the driver through the reference host.
//
//   qtvmm-sim [--scenario FILE] [--library PATH] [--settings FILE] [--speed X] [--quiet]
//             [--json FILE] [--timeline FILE.csv] [--plot FILE.png] [--capture FILE.pcap]
//             [--link RATE[/DELAY[/JITTER]]]
//
// Exit status: 0 when every check of the scenario holds, 1 when one does not (or the session
// could not run), 2 for a bad command line, scenario, settings file or library, or an output
// file that cannot be written. Every output path is checked before the session starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

std::string Shortest(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A number between |low| and |high|; anything else is refused with what is wrong with it.
CLI::Validator NumberBetween(double low, double high) {
    return CLI::Validator(
        [low, high](std::string &text) -> std::string {
            errno = 0;
            char *end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE ||
                !std::isfinite(value))
                return "'" + text + "' is not a number";
            if (value < low || value > high)
                return text + " is not between " + Shortest(low) + " and " + Shortest(high);
            return std::string();
        },
        "", "number");
}

// A link, RATE[/DELAY[/JITTER]], read into |link|; a bad one is refused with what is wrong.
CLI::Validator LinkValue(qtvhost::LinkConfig *link) {
    return CLI::Validator(
        [link](std::string &text) -> std::string {
            std::string why;
            if (!qtvhost::ParseLink(text, link, &why)) return why;
            return std::string();
        },
        "", "link");
}

// An output option and the file it names.
struct Output {
    const char *option;
    std::string path;
    std::string what;  // empty: the option's own file; else what the file is for
};

// Every file the run will write, checked before anything runs: each must be writable, no two
// the same. false with the message printed.
bool CheckOutputs(const std::vector<Output> &outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Output &o = outputs[i];
        std::string why;
        if (!qtvsim::OutputWritable(o.path, &why)) {
            if (o.what.empty())
                Fail(2, std::string(o.option) + " " + o.path + ": cannot be written: " + why);
            else
                Fail(2, std::string(o.option) + ": " + o.path + " (" + o.what +
                            ") cannot be written: " + why);
            return false;
        }
        for (size_t k = 0; k < i; ++k) {
            if (outputs[k].path == o.path) {
                Fail(2,
                     std::string(outputs[k].option) + " and " + o.option + " both write " + o.path);
                return false;
            }
        }
    }
    return true;
}

// Whether the input file at |path| can be read; false with the message printed.
bool CheckInput(const char *option, const std::string &path) {
    struct stat st;
    const char *why = nullptr;
    if (stat(path.c_str(), &st) != 0)
        why = errno == ENOENT ? "no such file" : std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (access(path.c_str(), R_OK) != 0)
        why = "permission denied";
    if (!why) return true;
    Fail(2, std::string(option) + " " + path + ": cannot be read: " + why);
    return false;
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
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("qtvmm-sim: ") + e.what() + "\nRun with --help for more information.\n";
    });
    app.add_option("--scenario", scenarioPath,
                   "Scenario file (TOML); default: the built-in session")
        ->type_name("FILE");
    app.add_option("--library", library, "Driver library to load")
        ->type_name("PATH")
        ->capture_default_str();
    app.add_option("--settings", settings,
                   "INI file of host settings (section \"Server\") for the keys the scenario "
                   "does not set itself")
        ->type_name("FILE");
    app.add_option("--speed", speed, "Session milliseconds per wall-clock millisecond")
        ->type_name("X")
        ->check(NumberBetween(0.01, 1000.0))
        ->capture_default_str();
    app.add_option("--timeout", timeout, "Seconds to wait past the scenario's last scheduled time")
        ->type_name("SECONDS")
        ->check(NumberBetween(0.1, 3600.0))
        ->capture_default_str();
    app.add_flag("--quiet", quiet, "No progress line");
    app.add_option("--json", json, "Write the summary as JSON")->type_name("FILE");
    app.add_option("--timeline", timeline, "Write ring fill and flow messages over time (CSV)")
        ->type_name("FILE.csv");
    app.add_option("--plot", plot, "Render the timeline with gnuplot")->type_name("FILE.png");
    app.add_option("--capture", capture, "Write every channel packet to a pcap file")
        ->type_name("FILE.pcap");
    std::string linkText;
    qtvhost::LinkConfig link;
    app.add_option("--link", linkText,
                   "Carry the channel over a link of RATE bit/s (k, M, G) with a one-way DELAY "
                   "and a JITTER (us, ms, s), both ways, e.g. 8M/40ms/5ms; in session time; "
                   "in place of the scenario's transport.link")
        ->type_name("RATE[/DELAY[/JITTER]]")
        ->check(LinkValue(&link));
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
    bool parsed = scenarioPath.empty() ? qtvsim::ParseScenario(qtvsim::BuiltinScenarioText(),
                                                               "<builtin>", &scenario, &error)
                                       : qtvsim::LoadScenarioFile(scenarioPath, &scenario, &error);
    if (!parsed) return Fail(2, error);

    // Inputs and outputs are looked at before the session runs, so that a mistake in a path
    // costs no session.
    if (!settings.empty() && !CheckInput("--settings", settings)) return 2;
    // A name without a slash is looked up by the loader on its search path.
    if (library.find('/') != std::string::npos && !CheckInput("--library", library)) return 2;
    std::string csv = timeline;
    if (csv.empty() && !plot.empty()) csv = plot + ".csv";
    std::vector<Output> outputs;
    if (!json.empty()) outputs.push_back({"--json", json, ""});
    if (!timeline.empty()) outputs.push_back({"--timeline", timeline, ""});
    if (!capture.empty()) outputs.push_back({"--capture", capture, ""});
    if (!plot.empty()) {
        outputs.push_back({"--plot", plot, ""});
        outputs.push_back({"--plot", plot + ".gp", "its gnuplot script"});
        if (timeline.empty()) outputs.push_back({"--plot", csv, "its timeline"});
        for (const std::string *p : {&plot, &csv}) {
            if (p->find_first_of("\n\r") != std::string::npos)
                return Fail(2, "--plot: a path with a line break cannot be handed to gnuplot");
        }
        if (!qtvsim::GnuplotOnPath())
            return Fail(2, "--plot: gnuplot is not on PATH (make deps installs it)");
    }
    if (!CheckOutputs(outputs)) return 2;

    qtvsim::Options options;
    options.library = library;
    options.settings = settings;
    options.speed = speed;
    options.timeoutSeconds = timeout;
    options.progress = !quiet && isatty(STDOUT_FILENO);
    options.capture = capture;
    options.link = link;
    qtvsim::SessionResult result;
    if (!qtvsim::RunSession(scenario, options, &result, &error)) {
        // The loader's message names the library twice ("dlopen(F) failed: F: why").
        std::string prefix = "dlopen(" + library + ") failed: ";
        if (error.compare(0, prefix.size(), prefix) == 0) {
            std::string why = error.substr(prefix.size());
            if (why.compare(0, library.size() + 2, library + ": ") == 0)
                why = why.substr(library.size() + 2);
            error = "--library " + library + ": cannot be loaded: " + why;
        }
        return Fail(2, error);
    }

    qtvsim::PrintSummary(result, stdout);
    std::fflush(stdout);
    // An output that could not be written after all (a full disk, a file removed meanwhile)
    // is an output error, whatever the checks said.
    int code = result.passed ? 0 : 1;
    if (!json.empty() && !qtvsim::WriteJson(result, json, &error)) code = Fail(2, error);
    if (!csv.empty() && !qtvsim::WriteTimeline(result, csv, &error)) {
        code = Fail(2, error);
    } else if (!plot.empty() && !qtvsim::PlotTimeline(result, csv, plot, &error)) {
        code = Fail(2, error);
    }
    return code;
}
