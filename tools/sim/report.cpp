// report.cpp - the summary table, the JSON summary, the timeline CSV and its plot.
#include "tools/sim/report.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/wire_codec.h"

namespace qtvsim {
namespace {

// Turns a finished SessionResult into a text table, a JSON object, a CSV and a gnuplot picture.
// Small helpers format single values, and the table and the JSON share several of them so that
// their figures agree. PlotTimeline needs the CSV on disk first, written from the same result:
// gnuplot takes the points from that file, while the code looks at the result in memory to decide
// which series to draw. OutputWritable and GnuplotOnPath use no result, so they can be asked
// beforehand.
std::string Bytes(uint64_t n) {
    // Each unit is kept until its number would reach 10000: 9999 gives "9999 B", 10000 gives "9.8
    // KiB" and 10240000 gives "9.8 MiB".
    if (n < 10000) return fmt::format("{} B", n);
    if (n < 10000ull * 1024) return fmt::format("{:.1f} KiB", n / 1024.0);
    if (n < 10000ull * 1048576) return fmt::format("{:.1f} MiB", n / 1048576.0);
    return fmt::format("{:.1f} GiB", n / 1073741824.0);
}

std::string KeyText(const StreamResult &r) {
    return fmt::format("({}, {})", r.groupId, r.streamId);
}

// Padded to 16 digits, so 255 becomes "00000000000000ff" and two checksums can be compared as
// text.
std::string Hex64(uint64_t v) { return fmt::format("{:016x}", v); }

// End reports win over statuses, and statuses over a plain stop. Two end reports read "x2", so a
// duplicate shows in the table; of several statuses the first one is shown.
std::string EndText(const StreamResult &r) {
    if (r.endsReported > 0) return r.endsReported == 1 ? "yes" : fmt::format("x{}", r.endsReported);
    if (!r.statuses.empty()) return qtvwire::ResultName(r.statuses.front());
    return r.stopped ? "stopped" : "no";
}

nlohmann::json ChecksJson(const std::vector<Check> &checks) {
    // A default json value is null; starting from array() makes an empty check list come out as
    // [].
    nlohmann::json out = nlohmann::json::array();
    for (const Check &c : checks)
        out.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    return out;
}

// A negative startupMs means that no startup was measured: "-" here, null in WriteJson.
std::string StartupText(const StreamResult &r) {
    return r.startupMs < 0 ? std::string("-") : fmt::format("{:.0f} ms", r.startupMs);
}

// With no frames counted the mean is 0.0 instead of a division by zero.
double Mean(double total, uint64_t count) { return count ? total / double(count) : 0.0; }

// The share of the session's time |ms| is, in percent.
double Share(double ms, const SessionResult &result) {
    // The span must come from the same clock as |ms|: wall time when linkWallTime is set, session
    // time otherwise. 500 ms busy in a 2 s session is 25%; an empty span gives 0.
    double span = result.linkWallTime ? result.wallSeconds * 1000 : result.sessionMs;
    return span > 0 ? 100.0 * ms / span : 0.0;
}

std::string DirectionText(const qtvhost::LinkStats &d, const SessionResult &result) {
    return fmt::format("{} frames, {}, busy {:.1f} s ({:.0f}%), queueing mean {:.1f} / max {:.1f} "
                       "ms, transit mean {:.1f} / max {:.1f} ms",
                       d.packets, Bytes(d.bytes), d.busyMs / 1000.0, Share(d.busyMs, result),
                       Mean(d.queueMsTotal, d.packets), d.queueMsMax,
                       Mean(d.transitMsTotal, d.packets), d.transitMsMax);
}

// Carries the figures of DirectionText unrounded, with times left in milliseconds. It returns an
// object so that WriteJson can add the keys that belong to one direction.
nlohmann::json DirectionJson(const qtvhost::LinkStats &d, const SessionResult &result) {
    return {{"frames", d.packets},
            {"bytes", d.bytes},
            {"busy_ms", d.busyMs},
            {"busy_percent", Share(d.busyMs, result)},
            {"queueing_ms", {{"mean", Mean(d.queueMsTotal, d.packets)}, {"max", d.queueMsMax}}},
            {"transit_ms", {{"mean", Mean(d.transitMsTotal, d.packets)}, {"max", d.transitMsMax}}},
            {"peak_buffered_bytes", d.peakBuffered}};
}

// A gnuplot string literal: single quotes, an embedded quote doubled.
std::string Quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // gnuplot takes a backslash between single quotes literally, so the quote is the one
        // character to treat: it's becomes 'it''s'.
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// Prints the session line, the message counts, the link when one was active, the stream table,
// then the checks with their verdict. Rows are collected before printing because the column widths
// depend on all of them.
void PrintSummary(const SessionResult &result, std::FILE *out) {
    fmt::print(
        out, "qtvmm-sim: session '{}' ({}) at speed {}x: {:.1f} s of session time in {:.1f} s\n",
        result.scenario, result.file, result.speed, result.sessionMs / 1000.0, result.wallSeconds);
    std::string counts;
    for (const auto &kv : result.messages)
        counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", kv.first, kv.second);
    fmt::print(out, "channel: {} packets to the client, {} from it; messages: {}\n\n",
               result.packetsSent, result.packetsReceived, counts.empty() ? "none" : counts);
    if (result.link.active) {
        const qtvhost::LinkReport &l = result.link;
        fmt::print(out, "link: {}, send buffer {} each way, in {} time\n",
                   qtvhost::LinkText(l.config), Bytes(l.bufferBytes),
                   result.linkWallTime ? "wall-clock" : "session");
        fmt::print(out, "  to the client:   {}; the server waited for room {} times, {:.0f} ms\n",
                   DirectionText(l.toClient, result), result.serverWaits, result.serverWaitMs);
        fmt::print(out, "  from the client: {}; polls found it full {} times\n",
                   DirectionText(l.fromClient, result), l.fromClient.refused);
    }

    struct Row {
        std::vector<std::string> cells;
    };
    // The header and row.cells must keep the same columns in the same order: the width loop
    // indexes each row by the header's columns, so a row with fewer cells would be read past its
    // end.
    std::vector<std::string> header = {"stream",          "key",      "flow", "sent",    "consumed",
                                       "checksum",        "under",    "late", "startup", "peak",
                                       "FlowLevel +/-/0", "Progress", "ack",  "end"};
    std::vector<Row> rows;
    for (const StreamResult &r : result.streams) {
        Row row;
        row.cells = {
            r.name,
            KeyText(r),
            r.flow,
            fmt::format("{} / {}", r.sentSamples, Bytes(r.sentBytes)),
            fmt::format("{} / {}", r.consumedSamples, Bytes(r.consumedBytes)),
            r.checksum,
            std::to_string(r.underruns),
            std::to_string(r.lateSamples),
            StartupText(r),
            fmt::format("{:.0f}%", r.peakFillPct),
            fmt::format("{}/{}/{}", r.flowLevelPositive, r.flowLevelNegative, r.flowLevelZero),
            std::to_string(r.flowProgress),
            r.acked ? qtvwire::ResultName(r.ackResult) : "none",
            EndText(r)};
        rows.push_back(row);
    }
    // Each column is as wide as its longest text, header included.
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const Row &row : rows) width[c] = std::max(width[c], row.cells[c].size());
    }
    // Pads each cell to its column and puts two spaces between columns, then trims the end so that
    // a short last cell leaves no trailing blanks.
    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (size_t c = 0; c < cells.size(); ++c)
            text += fmt::format("{:<{}}{}", cells[c], width[c], c + 1 < cells.size() ? "  " : "");
        while (!text.empty() && text.back() == ' ') text.pop_back();
        fmt::print(out, "{}\n", text);
    };
    line(header);
    for (const Row &row : rows) line(row.cells);

    fmt::print(out, "\nchecks:\n");
    size_t total = 0, failed = 0;
    // Counts while it prints, so the verdict below covers exactly the checks listed, session
    // checks first and then those of each stream.
    auto print = [&](const std::string &prefix, const Check &c) {
        ++total;
        if (!c.ok) ++failed;
        fmt::print(out, "  {:<4}  {}{}{}{}\n", c.ok ? "ok" : "FAIL", prefix, c.name,
                   c.detail.empty() ? "" : ": ", c.detail);
    };
    for (const Check &c : result.checks) print("", c);
    for (const StreamResult &r : result.streams)
        for (const Check &c : r.checks) print(r.name + ": ", c);
    // This verdict comes from the counts just made, while WriteJson reports result.passed; a
    // change to what counts as passing has to reach both.
    if (failed == 0)
        fmt::print(out, "\nverdict: PASS, all {} checks hold\n", total);
    else
        fmt::print(out, "\nverdict: FAIL, {} of {} checks do not hold\n", failed, total);
}

// Builds the whole document before it opens the file. |error| may be null when the caller wants
// just the result.
bool WriteJson(const SessionResult &result, const std::string &path, std::string *error) {
    nlohmann::json j;
    j["scenario"] = result.scenario;
    j["file"] = result.file;
    j["speed"] = result.speed;
    j["session_ms"] = std::llround(result.sessionMs);
    j["wall_seconds"] = result.wallSeconds;
    j["packets_to_client"] = result.packetsSent;
    j["packets_from_client"] = result.packetsReceived;
    j["messages"] = result.messages;
    j["verdict"] = result.passed ? "pass" : "fail";
    j["checks"] = ChecksJson(result.checks);
    if (result.link.active) {
        const qtvhost::LinkReport &l = result.link;
        nlohmann::json toClient = DirectionJson(l.toClient, result);
        // Waiting for room is known for the server's side alone, and refused polls for the
        // client's, so these keys are added after the shared ones.
        toClient["server_waits"] = result.serverWaits;
        toClient["server_wait_ms"] = result.serverWaitMs;
        nlohmann::json fromClient = DirectionJson(l.fromClient, result);
        fromClient["poll_retries"] = l.fromClient.refused;
        j["link"] = {{"rate_bps", l.config.rate},
                     {"delay_ms", l.config.delayMs},
                     {"jitter_ms", l.config.jitterMs},
                     {"buffer_bytes", l.bufferBytes},
                     {"clock", result.linkWallTime ? "wall" : "session"},
                     {"to_client", toClient},
                     {"from_client", fromClient}};
    } else {
        // Written as null rather than left out, so a reader finds the key in each summary.
        j["link"] = nullptr;
    }
    // As in ChecksJson, array() keeps a session without streams at [] instead of null.
    nlohmann::json streams = nlohmann::json::array();
    for (const StreamResult &r : result.streams) {
        nlohmann::json s;
        s["name"] = r.name;
        s["group"] = r.groupId;
        s["id"] = r.streamId;
        s["flow"] = r.flow;
        s["buffer_size"] = r.bufferSize;
        s["sent"] = {{"samples", r.sentSamples}, {"bytes", r.sentBytes}};
        s["consumed"] = {{"samples", r.consumedSamples}, {"bytes", r.consumedBytes}};
        // Checksums go out as strings: many JSON readers hold numbers as doubles, which are exact
        // for whole numbers only up to 2^53.
        s["checksum"] = {{"sent", Hex64(r.sentChecksum)},
                         {"consumed", Hex64(r.consumedChecksum)},
                         {"result", r.checksum}};
        s["underruns"] = r.underruns;
        s["late_samples"] = r.lateSamples;
        // The same counter as "underruns", under a second key.
        s["stalls"] = r.underruns;
        if (r.startupMs >= 0)
            s["startup_ms"] = r.startupMs;
        else
            s["startup_ms"] = nullptr;
        s["out_of_order"] = r.outOfOrder;
        s["read_errors"] = r.readErrors;
        s["peak_fill"] = {{"bytes", r.peakFill}, {"percent", r.peakFillPct}};
        s["flow_level"] = {{"positive", r.flowLevelPositive},
                           {"negative", r.flowLevelNegative},
                           {"zero", r.flowLevelZero}};
        s["flow_progress"] = {{"count", r.flowProgress}, {"last_value", r.lastProgress}};
        if (r.acked)
            s["ack"] = {{"result", qtvwire::ResultName(r.ackResult)}, {"window", r.window}};
        else
            s["ack"] = nullptr;
        nlohmann::json statuses = nlohmann::json::array();
        for (uint32_t st : r.statuses) statuses.push_back(qtvwire::ResultName(st));
        s["end_of_stream_reports"] = r.endsReported;
        s["statuses"] = statuses;
        s["engine"] = {{"started", r.engineStarted},
                       {"start_after_samples", r.startLast},
                       {"ended", r.engineEnded},
                       {"stopped", r.stopped},
                       {"notices", r.notices}};
        s["flushes"] = r.flushes;
        s["upstream"] = {{"sent", r.upstreamSent}, {"received", r.upstreamReceived}};
        s["checks"] = ChecksJson(r.checks);
        // A stream without checks counts as ok, because nothing contradicts the starting value.
        bool ok = true;
        for (const Check &c : r.checks) ok = ok && c.ok;
        s["ok"] = ok;
        streams.push_back(s);
    }
    j["streams"] = streams;
    std::ofstream file(path);
    if (!file) {
        if (error) *error = path + ": cannot write";
        return false;
    }
    file << j.dump(2) << "\n";
    if (!file) {
        if (error) *error = path + ": write error";
        return false;
    }
    return true;
}

// Writes the rows in the order of result.timeline. PlotTimeline addresses these columns by number
// ($1 time, 2 stream, 3 kind, $4 value, 5 fill), so moving a column means changing the script too.
bool WriteTimeline(const SessionResult &result, const std::string &path, std::string *error) {
    std::ofstream file(path);
    if (!file) {
        if (error) *error = path + ": cannot write";
        return false;
    }
    file << "time_ms,stream,kind,value,fill_pct\n";
    for (const TimelineRow &row : result.timeline) {
        // A negative index marks a row that belongs to no stream; any other must be a valid index
        // into result.streams. The name goes out unquoted, which relies on names without commas,
        // as IsName in scenario.cpp demands.
        std::string stream = row.stream >= 0 ? result.streams[row.stream].name : "-";
        file << fmt::format("{:.1f},{},{},{},{:.1f}\n", row.timeMs, stream, row.kind, row.value,
                            row.fillPct);
    }
    if (!file) {
        if (error) *error = path + ": write error";
        return false;
    }
    return true;
}

// Composes the script in memory, saves it, then runs gnuplot as a child process and waits for it.
// The script stays on disk afterwards, also when gnuplot fails.
bool PlotTimeline(const SessionResult &result, const std::string &csvPath,
                  const std::string &pngPath, std::string *error) {
    // Both paths end up inside one-line gnuplot strings, and the script's name in a comment line;
    // a line break would cut these short and turn the rest into commands.
    for (const std::string *p : {&csvPath, &pngPath}) {
        if (p->find_first_of("\n\r") != std::string::npos) {
            if (error) *error = *p + ": a path with a line break cannot be handed to gnuplot";
            return false;
        }
    }
    // The suffix is appended, not swapped: out.png gives out.png.gp.
    std::string scriptPath = pngPath + ".gp";
    std::ostringstream gp;
    gp << "# Written by qtvmm-sim; run again with: gnuplot " << scriptPath << "\n";
    gp << "set terminal pngcairo size 1400,760 font ',10'\n";
    gp << "set output " << Quote(pngPath) << "\n";
    gp << "set datafile separator ','\n";
    gp << "csv = " << Quote(csvPath) << "\n";
    // Without noenhanced, gnuplot would read an underscore in the scenario's name as the start of
    // a subscript.
    gp << "set title "
       << Quote("qtvmm-sim " + result.scenario +
                ": ring fill per stream, flow-control messages marked")
       << " noenhanced\n";
    gp << "set xlabel 'session time (s)'\nset ylabel 'ring fill (% of the stream buffer)'\n";
    // The range ends above 100 so that a full ring and its marks are not drawn on the upper
    // border.
    gp << "set yrange [0:110]\nset grid\n";
    gp << "set bmargin 8\nset key at screen 0.5, screen 0.015 center bottom horizontal box "
          "noenhanced\n";
    // The buffer-level controller's marks with its default settings.
    const struct {
        int pct;
        const char *what;
    } marks[] = {{10, "low mark 10%"}, {50, "half 50%"}, {90, "nearly full 90%"}};
    for (const auto &m : marks) {
        // "graph" coordinates run from 0 to 1 across the plot and "first" uses the axis, so each
        // line spans the full width at its own percentage.
        gp << "set arrow from graph 0, first " << m.pct << " to graph 1, first " << m.pct
           << " nohead dashtype 3 linecolor rgb '#888888'\n";
        // Raised by 1.5 so the text sits above its line: the 10% label is placed at 11.5.
        gp << "set label " << Quote(m.what) << " at graph 0.005, first " << (m.pct + 1.5)
           << " textcolor rgb '#666666' font ',8'\n";
    }
    const char *colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                            "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
    std::string plots;
    for (size_t i = 0; i < result.streams.size(); ++i) {
        const std::string &name = result.streams[i].name;
        // Colours repeat after eight streams; stream 8 looks like stream 0.
        std::string color = colors[i % (sizeof colors / sizeof colors[0])];
        std::string match = "strcol(2) eq " + Quote(name);
        // One table per kind of mark; an empty table is no datablock at all in gnuplot, so
        // only the kinds this stream has are made and plotted.
        struct Series {
            // Joined with the stream's index to name the datablock, such as $fill0, so names stay
            // unique across streams.
            const char *block;
            std::string filter;
            // Must state the same condition as |filter|: this one runs over the timeline in
            // memory, the other runs in gnuplot over the CSV. If they differ, a plotted table
            // could be empty.
            bool (*has)(const TimelineRow &);
            std::string style;
        };
        // Each style must contain "{lc}", since the colour is put in its place below; replace()
        // throws when find() returns npos.
        const Series series[] = {
            {"fill", "strcol(3) eq 'fill'",
             [](const TimelineRow &row) { return row.kind == "fill"; },
             "with lines linewidth 2{lc} title " + Quote(name + " ring fill")},
            {"prog", "strcol(3) eq 'flow_progress'",
             [](const TimelineRow &row) { return row.kind == "flow_progress"; },
             "with points pointtype 6 pointsize 2{lc} notitle"},
            {"up", "strcol(3) eq 'flow_level' && $4 > 0",
             [](const TimelineRow &row) { return row.kind == "flow_level" && row.value > 0; },
             "with points pointtype 9 pointsize 1.6{lc} notitle"},
            {"down", "strcol(3) eq 'flow_level' && $4 < 0",
             [](const TimelineRow &row) { return row.kind == "flow_level" && row.value < 0; },
             "with points pointtype 11 pointsize 1.6{lc} notitle"},
            {"zero", "strcol(3) eq 'flow_level' && $4 == 0",
             [](const TimelineRow &row) { return row.kind == "flow_level" && row.value == 0; },
             "with points pointtype 13 pointsize 1.4{lc} notitle"},
        };
        std::string lc = " linecolor rgb '" + color + "'";
        for (const Series &k : series) {
            bool present = false;
            for (const TimelineRow &row : result.timeline)
                present = present || (row.stream == static_cast<int>(i) && k.has(row));
            if (!present) continue;
            // Time is turned from milliseconds into seconds. Column 5 is the height for every
            // kind, so a flow-control mark sits at the ring fill recorded in its row, not at its
            // value.
            gp << "set table $" << k.block << i << "\nplot csv using ($1/1000):5 with table if ("
               << match << " && " << k.filter << ")\n";
            std::string style = k.style;
            style.replace(style.find("{lc}"), 4, lc);
            plots += fmt::format("${}{} using 1:2 {}, ", k.block, i, style);
        }
        // The stream's name at the end of its line.
        double lastX = -1, lastY = 0;
        // Ends with the stream's last fill row; lastX stays at -1 when there is none, and the
        // label is then left out.
        for (const TimelineRow &row : result.timeline) {
            if (row.stream == static_cast<int>(i) && row.kind == "fill") {
                lastX = row.timeMs / 1000.0;
                lastY = row.fillPct;
            }
        }
        // The vertical offset steps through 0.5, 1.6, 2.7 and 3.8 characters, so the names of
        // neighbouring streams that end at the same point do not overlap.
        if (lastX >= 0)
            gp << "set label " << Quote(name) << " at " << lastX << ", " << lastY << " offset 0.8, "
               << (0.5 + 1.1 * static_cast<double>(i % 4)) << " textcolor rgb '" << color
               << "' noenhanced\n";
    }
    // Leaving table mode makes the next plot draw into the picture. The datablocks hold columns
    // set apart by whitespace, unlike the CSV.
    gp << "unset table\nset datafile separator whitespace\n";
    // Key entries for the marks, in black.
    plots += "NaN with points pointtype 9 pointsize 1.6 linecolor rgb 'black' title "
             "'FlowLevel + (refill)', ";
    // NaN draws no point but still gives a key entry. These entries also keep the plot command
    // valid when no stream has rows.
    plots += "NaN with points pointtype 11 pointsize 1.6 linecolor rgb 'black' title "
             "'FlowLevel - (slow down)', ";
    plots += "NaN with points pointtype 13 pointsize 1.4 linecolor rgb 'black' title "
             "'FlowLevel 0', ";
    // The last entry carries no comma, as nothing follows it in the plot command.
    plots += "NaN with points pointtype 6 pointsize 2 linecolor rgb 'black' title "
             "'FlowProgress'";
    gp << "plot " << plots << "\n";
    {
        // The inner scope closes the file, and so flushes it, before gnuplot opens the script.
        std::ofstream script(scriptPath);
        if (!script) {
            if (error) *error = scriptPath + ": cannot write";
            return false;
        }
        script << gp.str();
        if (!script) {
            if (error) *error = scriptPath + ": write error";
            return false;
        }
    }
    // gnuplot's messages are kept and shown only when it fails (it warns about empty marks).
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        if (error) *error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (error) *error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Both output streams go into the one pipe, so the parent collects the messages in the
        // order they were written.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execlp("gnuplot", "gnuplot", scriptPath.c_str(), static_cast<char *>(nullptr));
        // Reached when execlp fails; 127 is the shell's code for a command not found. _exit skips
        // the stdio buffers copied by fork, which would otherwise be printed twice.
        _exit(127);
    }
    // The parent must drop its own write end, or read() would never see the end of the pipe.
    close(pipeFds[1]);
    std::string messages;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            // Past 64 KiB the text is dropped but reading goes on; a child facing a full pipe
            // would block and never exit.
            if (messages.size() < 65536) messages.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(pipeFds[0]);
    int status = 0;
    // A signal may interrupt the wait, so it is repeated until the child has been collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal has no exit code and is reported as a failure along with its
    // messages.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                *error = "gnuplot is not on PATH (make deps installs it)";
            else
                *error = "gnuplot failed on " + scriptPath + ":\n" + messages;
        }
        return false;
    }
    return true;
}

namespace {

// The ENOENT wording fits the folder check in OutputWritable, where a missing file alone is no
// error.
std::string Reason(int error) {
    switch (error) {
    case ENOENT: return "its folder does not exist";
    case ENOTDIR: return "a part of its folder is not a folder";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENAMETOOLONG: return "the name is too long";
    default: return std::strerror(error);
    }
}

}  // namespace

// |why| must not be null here, unlike |error| in the writers above.
bool OutputWritable(const std::string &path, std::string *why) {
    if (path.empty()) {
        *why = "an empty path";
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = "it is a folder";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *why = Reason(errno);
            return false;
        }
        return true;
    }
    // ENOENT leaves open whether just the file or also its folder is missing, so the checks go on;
    // other errors are final.
    if (errno != ENOENT) {
        *why = Reason(errno);
        return false;
    }
    if (path.back() == '/') {
        *why = "it names a folder";
        return false;
    }
    // out/a.json gives "out", /a.json gives "/" and a.json gives ".".
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0) {
        *why = Reason(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "a part of its folder is not a folder";
        return false;
    }
    // Adding a file to a folder takes write and search permission on it, hence both bits.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = errno == EACCES ? "its folder is not writable" : Reason(errno);
        return false;
    }
    return true;
}

bool GnuplotOnPath() {
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to the two usual system folders.
    std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = list.find(':', start);
        // An empty entry means the current folder: /a::/b looks at /a/gnuplot, ./gnuplot and
        // /b/gnuplot.
        std::string dir =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/gnuplot";
        struct stat st;
        // The regular-file test matters because a folder called gnuplot would pass the X_OK check
        // too.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace qtvsim
