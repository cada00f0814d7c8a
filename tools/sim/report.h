// report.h - what a session leaves behind: the summary table on the terminal, the same
// summary as JSON, the timeline as CSV and its plot.
#ifndef QTVMM_TOOLS_SIM_REPORT_H
#define QTVMM_TOOLS_SIM_REPORT_H

#include <cstdio>
#include <string>

#include "tools/sim/session.h"

namespace qtvsim {

void PrintSummary(const SessionResult &result, std::FILE *out);
bool WriteJson(const SessionResult &result, const std::string &path, std::string *error);
// Columns: time_ms, stream, kind, value, fill_pct (see examples/README.md).
bool WriteTimeline(const SessionResult &result, const std::string &path, std::string *error);
// Renders the timeline at |csvPath| into |pngPath| with gnuplot, through a script file written
// beside the picture; gnuplot is run directly, never through a shell.
bool PlotTimeline(const SessionResult &result, const std::string &csvPath,
                  const std::string &pngPath, std::string *error);

// Whether a file can be written at |path|, found out without creating or changing anything:
// an existing file must be writable and not a folder; otherwise its folder must exist and
// take new files. false with the reason in |why| (the path itself is not repeated there).
bool OutputWritable(const std::string &path, std::string *why);
// Whether gnuplot, which --plot runs, can be found on PATH.
bool GnuplotOnPath();

}  // namespace qtvsim

#endif  // QTVMM_TOOLS_SIM_REPORT_H
