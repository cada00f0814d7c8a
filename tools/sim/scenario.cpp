// scenario.cpp - reading a scenario from TOML. Every table is read through TableReader, which
// knows the keys the table may hold, so that a misspelt key is an error with its line rather
// than a silently ignored setting.
#include "tools/sim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "channel/message_catalogue.h"
#include "driver/media_engine.h"

namespace qtvsim {

// Turns scenario text into a Scenario: a list of streams and a list of timed actions, with the
// settings around them. ParseScenario lets toml++ build the tree, then Parser walks it, streams
// before actions, because actions name streams and store their index. TableReader does the typed
// reading, and one Context shared by all readers keeps the first error, so a false return travels
// up unchanged. Once everything is read, Parser checks packet sizes, sorts the actions by time and
// fills in expectations. The caller's Scenario is assigned only when all of this succeeds.
uint32_t StreamSpec::SampleCount() const {
    // A part of a sample period at the end still gets a sample: 1010 ms at 25 per second is 25.25,
    // so 26. The small subtraction stops a rounding error just above a whole number from adding
    // one more.
    double n = std::ceil(double(durationMs) * rate / 1000.0 - 1e-9);
    return n <= 0 ? 0 : static_cast<uint32_t>(n);
}

// Rounds down to the millisecond on which sample |i| starts: at 30 per second, samples 0 to 3
// start at 0, 33, 66 and 100. The small addition keeps a result such as 99.9999999999 from falling
// to 99. The rate must be above 0, which Parser::Stream checks.
uint32_t StreamSpec::MediaTimeOf(uint32_t i) const {
    return static_cast<uint32_t>(std::floor(double(i) * 1000.0 / rate + 1e-9));
}

// The latest of the streams' ends and the actions' times, in milliseconds; 0 for an empty
// scenario.
uint32_t Scenario::NominalEnd() const {
    uint32_t end = 0;
    for (const StreamSpec &s : streams) {
        // A negative playAt means that none was given, and the stream then counts from its
        // creation.
        uint32_t start = s.playAt >= 0 ? static_cast<uint32_t>(s.playAt) : s.createAt;
        end = std::max(end, std::max(start, s.createAt) + s.durationMs);
    }
    for (const Action &a : actions) {
        uint32_t last = a.at;
        // An upstream action repeats, so its last message counts: at 500 with count 3 and interval
        // 100 ends at 700.
        if (a.kind == Action::Upstream && a.count > 1) last += (a.count - 1) * a.intervalMs;
        end = std::max(end, last);
    }
    return end;
}

// Returns an index, not a pointer, as the vector may still grow while the scenario is read. -1
// means no such stream, which Parser::Stream uses to detect duplicates.
int Scenario::FindStream(const std::string &name) const {
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].name == name) return static_cast<int>(i);
    return -1;
}

namespace {

// Text for the error message alone; it has to be kept in step with the test in IsName.
const char kNameChars[] = "letters, digits, '_', '-' and '.'";

// Names reach the timeline CSV unquoted, so a wider character set must still leave out commas and
// line breaks. The cast is needed because isalnum is undefined for negative char values.
bool IsName(const std::string &text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Edit distance, for "did you mean" on unknown keys.
size_t Distance(const std::string &a, const std::string &b) {
    // Keeps one row of the Levenshtein table instead of the full matrix. Before the first
    // character of |a| is used, row[j] is the cost of inserting the first j characters of |b|.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value one column to the left, which the update of row[j - 1]
        // has already overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // The cheapest of dropping a character, inserting one, or replacing one, where equal
            // characters cost nothing. "durtion" against "duration" comes to 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Accepts the names listed here, in this exact case, or "0x" with hexadecimal digits. |code| is
// left as it was when the text is not understood.
bool ParseResultName(const std::string &text, uint32_t *code) {
    static const std::pair<const char *, uint32_t> kNames[] = {
        {"S_OK", S_OK},
        {"E_FAIL", E_FAIL},
        {"E_ABORT", E_ABORT},
        {"E_POINTER", E_POINTER},
        {"E_INVALIDARG", E_INVALIDARG},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY},
        {"E_UNEXPECTED", E_UNEXPECTED},
        {"MM_S_END_OF_STREAM", MM_S_END_OF_STREAM},
        {"MM_E_NO_SAMPLE", MM_E_NO_SAMPLE},
    };
    for (const auto &name : kNames) {
        if (text == name.first) {
            *code = name.second;
            return true;
        }
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(text.c_str() + 2, &end, 16);
        // The whole text must have been used and the value must fit 32 bits; "0x80004005" passes
        // and gives E_FAIL.
        if (*end == 0 && v <= 0xFFFFFFFFull) {
            *code = static_cast<uint32_t>(v);
            return true;
        }
    }
    return false;
}

// Whitespace is dropped before the digits are paired, so "DE AD" and "D EAD" both give the bytes
// DE AD. An odd number of digits is refused. After a bad digit |out| holds the bytes before it, so
// callers must not use it on failure.
bool ParseHex(const std::string &text, qtvwire::Bytes *out) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        // strtoul alone would take "+5" as a valid number, so the first character has to be a
        // digit itself. The end test covers the second one.
        if (*end != 0 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// "8d2bb8f1-7173-696d-8000-5154564d4d01" (braces allowed).
bool ParseGuid(std::string text, qtvwire::Guid *guid) {
    // 38 characters are the 36 of the plain form and two braces; a lone brace is not accepted.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return false;
    std::string hex = text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) +
                      text.substr(19, 4) + text.substr(24, 12);
    qtvwire::Bytes b;
    if (hex.size() != 32 || !ParseHex(hex, &b)) return false;
    // The text gives the digits of each number from the highest down, so "8d2bb8f1" becomes
    // 0x8d2bb8f1. The last two groups fill data4 in the order written.
    guid->data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    guid->data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    guid->data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) guid->data4[i] = b[8 + i];
    return true;
}

// A number with an optional unit: |units| maps suffixes (lower case) to multipliers.
bool ParseWithUnit(const std::string &text,
                   const std::vector<std::pair<std::string, double>> &units, double *value) {
    // Scans by hand instead of giving strtod the whole text, which would also take signs,
    // exponents and "inf". "1.5s" splits into the number 1.5 and the unit "s"; with a multiplier
    // of 1000 the result is 1500.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t numberStart = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
    // No digits at the start also covers a sign, so "-5s" fails here.
    if (i == numberStart) return false;
    std::string number = text.substr(numberStart, i - numberStart);
    if (std::count(number.begin(), number.end(), '.') > 1) return false;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // The unit is lowered before the lookup, so "MiB" matches "mib"; suffixes in |units| must be
    // given in lower case.
    std::string unit;
    for (; i < text.size(); ++i) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) break;
        unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    }
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Text after the unit, as in "5 s x", makes the value invalid.
    if (i != text.size()) return false;
    // A number without a unit has the unit "" and is accepted only if the caller lists that one.
    for (const auto &u : units) {
        if (u.first == unit) {
            *value = std::strtod(number.c_str(), nullptr) * u.second;
            return true;
        }
    }
    return false;
}

// ---- Reading tables ----

// What a value that should be a number is instead: "\"fast\" is not a number".
std::string NotANumber(const toml::node *n) {
    // A fractional number gets its own wording, because it is a number and is refused only where a
    // whole one is needed.
    if (n->is_floating_point()) {
        std::ostringstream m;
        m << "must be a whole number, not " << n->as_floating_point()->get();
        return m.str();
    }
    if (n->is_string()) return "\"" + n->as_string()->get() + "\" is not a number";
    if (n->is_boolean())
        return std::string(n->as_boolean()->get() ? "true" : "false") + " is not a number";
    if (n->is_table()) return "a table is not a number";
    if (n->is_array()) return "an array is not a number";
    return "not a number";
}

// Error state of one parse, shared by reference among all readers. Once |failed| is set it stays
// set, so code that got a null table can ask it whether the table was absent or wrong.
struct Context {
    std::string file;
    std::string error;
    bool failed = false;

    uint32_t LineOf(const toml::node *node) const {
        // 0 stands for an unknown line when there is no node.
        return node ? static_cast<uint32_t>(node->source().begin.line) : 0;
    }
    // Always returns false, so a reader can report and give up in one return statement. Later
    // failures are ignored, which keeps the message at the first cause. The text looks like
    // "a.toml:12: key 'session.seed': message".
    bool Fail(uint32_t line, const std::string &key, const std::string &message) {
        if (failed) return false;
        failed = true;
        std::ostringstream out;
        out << file << ":" << line << ": ";
        if (!key.empty()) out << "key '" << key << "': ";
        out << message;
        error = out.str();
        return false;
    }
};

// Reads typed values out of one table. A getter returns true and leaves |out| alone when the key
// is absent, so defaults set beforehand survive; it returns false only after it has reported a bad
// value. Finish belongs after the reads, except for tables with free keys, which pass an empty
// list and never call it. The reader holds references, so the context and the table must outlive
// it.
class TableReader {
public:
    TableReader(Context &ctx, const toml::table &table, std::string prefix,
                std::vector<std::string> allowed)
        : ctx_(ctx), table_(table), prefix_(std::move(prefix)), allowed_(std::move(allowed)) {}

    uint32_t Line() const { return static_cast<uint32_t>(table_.source().begin.line); }
    // The prefix makes messages name the full path, such as 'transport.link', while lookups use
    // the bare key.
    std::string Key(const std::string &key) const { return prefix_ + key; }
    const toml::table &Table() const { return table_; }
    // A missing key has no node, so a null |node| falls back to the line of the table itself.
    bool Fail(const toml::node *node, const std::string &key, const std::string &message) {
        return ctx_.Fail(node ? ctx_.LineOf(node) : Line(), Key(key), message);
    }

    const toml::node *Get(const std::string &key) const { return table_.get(key); }
    bool Has(const std::string &key) const { return table_.get(key) != nullptr; }

    // Checks presence alone; the getters treat an absent key as fine, so mandatory keys need this
    // call first.
    bool Require(const std::string &key) {
        if (Has(key)) return true;
        return ctx_.Fail(Line(), Key(key), "missing");
    }

    // Integer within [lo, hi].
    bool Int(const std::string &key, int64_t lo, int64_t hi, int64_t *out) {
        const toml::node *n = Get(key);
        if (!n) return true;
        if (!n->is_integer()) return Fail(n, key, NotANumber(n));
        int64_t v = n->as_integer()->get();
        // Both bounds are inclusive.
        if (v < lo || v > hi) {
            return Fail(n, key,
                        "must be between " + std::to_string(lo) + " and " + std::to_string(hi) +
                            ", not " + std::to_string(v));
        }
        *out = v;
        return true;
    }
    template <typename T>
    bool U(const std::string &key, T *out, int64_t lo = 0, int64_t hi = 0xFFFFFFFFll) {
        int64_t v = 0;
        // The key is tested here because Int succeeds for an absent one with v still 0, and the
        // default in |out| would then be overwritten. The caller has to choose bounds that T can
        // hold.
        if (!Has(key)) return true;
        if (!Int(key, lo, hi, &v)) return false;
        *out = static_cast<T>(v);
        return true;
    }
    bool Bool(const std::string &key, bool *out) {
        const toml::node *n = Get(key);
        if (!n) return true;
        if (!n->is_boolean()) return Fail(n, key, "expected true or false");
        *out = n->as_boolean()->get();
        return true;
    }
    bool String(const std::string &key, std::string *out) {
        const toml::node *n = Get(key);
        if (!n) return true;
        if (!n->is_string()) return Fail(n, key, "expected a string");
        *out = n->as_string()->get();
        return true;
    }
    // Takes whole and fractional numbers alike, so both rate = 25 and rate = 29.97 work.
    bool Number(const std::string &key, double lo, double hi, double *out) {
        const toml::node *n = Get(key);
        if (!n) return true;
        double v;
        if (n->is_integer())
            v = double(n->as_integer()->get());
        else if (n->is_floating_point())
            v = n->as_floating_point()->get();
        else if (n->is_string())
            return Fail(n, key, "\"" + n->as_string()->get() + "\" is not a number");
        else
            return Fail(n, key, NotANumber(n));
        // Written as a negated range test so that TOML's nan, for which every comparison is false,
        // is refused as well.
        if (!(v >= lo && v <= hi)) {
            std::ostringstream m;
            m << "must be between " << lo << " and " << hi << ", not " << v;
            return Fail(n, key, m.str());
        }
        *out = v;
        return true;
    }
    // Milliseconds: an integer, or a string such as "1.5s", "250ms", "2min".
    bool Duration(const std::string &key, uint32_t *ms) {
        const toml::node *n = Get(key);
        if (!n) return true;
        double v = 0;
        if (n->is_integer()) {
            v = double(n->as_integer()->get());
        } else if (n->is_floating_point()) {
            v = n->as_floating_point()->get();
        } else if (n->is_string()) {
            // "2min" gives 120000 and "250ms" gives 250; a bare "250" counts as milliseconds too.
            if (!ParseWithUnit(n->as_string()->get(),
                               {{"", 1}, {"ms", 1}, {"s", 1000}, {"min", 60000}}, &v))
                return Fail(n, key,
                            "expected milliseconds or a time such as \"1.5s\" or "
                            "\"250ms\", not \"" +
                                n->as_string()->get() + "\"");
        } else {
            return Fail(n, key, "expected milliseconds or a time such as \"1.5s\"");
        }
        // The 24 hours are 86400000 ms, well inside 32 bits. The negated form refuses nan here as
        // well.
        if (!(v >= 0 && v <= 24.0 * 3600 * 1000)) return Fail(n, key, "out of range (0 to 24 h)");
        *ms = static_cast<uint32_t>(std::llround(v));
        return true;
    }
    // Bytes: an integer, or a string such as "4MiB", "512KiB", "64k".
    bool Size(const std::string &key, uint64_t lo, uint64_t hi, uint32_t *bytes) {
        // A TOML number must be whole here, but a string may have a fraction: "1.5k" is 1536
        // bytes.
        const toml::node *n = Get(key);
        if (!n) return true;
        double v = 0;
        if (n->is_integer()) {
            v = double(n->as_integer()->get());
        } else if (n->is_string()) {
            // A bare k or m is binary like kib and mib, while kb and mb are decimal: "64k" is
            // 65536 and "64kb" is 64000.
            if (!ParseWithUnit(n->as_string()->get(),
                               {{"", 1},
                                {"b", 1},
                                {"k", 1024},
                                {"kib", 1024},
                                {"kb", 1000},
                                {"m", 1048576},
                                {"mib", 1048576},
                                {"mb", 1000000}},
                               &v))
                return Fail(n, key,
                            "expected bytes or a size such as \"4MiB\", not \"" +
                                n->as_string()->get() + "\"");
        } else {
            return Fail(n, key, "expected bytes or a size such as \"4MiB\"");
        }
        // The limits are checked before the cast; the upper ones passed by the callers fit 32
        // bits, so the conversion keeps the value apart from a fraction, which is cut off.
        if (!(v >= double(lo) && v <= double(hi)))
            return Fail(n, key,
                        "must be between " + std::to_string(lo) + " and " + std::to_string(hi) +
                            " bytes");
        *bytes = static_cast<uint32_t>(v);
        return true;
    }
    // TOML integers may be written in hexadecimal, so 0x80004005 without quotes arrives here as a
    // plain number, and with quotes goes through ParseResultName.
    bool Result(const std::string &key, uint32_t *code) {
        const toml::node *n = Get(key);
        if (!n) return true;
        if (n->is_integer()) {
            int64_t v = n->as_integer()->get();
            if (v < 0 || v > 0xFFFFFFFFll) return Fail(n, key, "not a 32-bit result code");
            *code = static_cast<uint32_t>(v);
            return true;
        }
        if (!n->is_string() || !ParseResultName(n->as_string()->get(), code))
            return Fail(n, key,
                        "expected a result name such as \"S_OK\" or \"E_ABORT\", or "
                        "a hexadecimal code");
        return true;
    }
    // Null means either absent or not a table. The second case has been reported, so callers look
    // at the context's |failed| to tell them apart.
    const toml::table *SubTable(const std::string &key) {
        const toml::node *n = Get(key);
        if (!n) return nullptr;
        if (!n->is_table()) {
            Fail(n, key, "expected a table");
            return nullptr;
        }
        return n->as_table();
    }
    // Every key present must be one of |allowed_|.
    bool Finish() {
        // An earlier error stands; the search for unknown keys would add nothing to it.
        if (ctx_.failed) return false;
        for (auto &&entry : table_) {
            const std::string key(entry.first.str());
            if (std::find(allowed_.begin(), allowed_.end(), key) != allowed_.end()) continue;
            std::string best;
            // Starting at 3 limits suggestions to keys at most two edits away. With the strict
            // comparison below, the first of several equally close keys is kept.
            size_t bestDistance = 3;
            for (const std::string &candidate : allowed_) {
                size_t d = Distance(key, candidate);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = candidate;
                }
            }
            std::string message = "unknown key";
            if (!best.empty()) message += " (did you mean '" + best + "'?)";
            // The key's own position is used, so the message points at the misspelt word and not
            // at its value.
            return ctx_.Fail(static_cast<uint32_t>(entry.first.source().begin.line), Key(key),
                             message);
        }
        return true;
    }

private:
    Context &ctx_;
    // A reference into the tree built by toml::parse, which lives in ParseScenario until the
    // parser is done.
    const toml::table &table_;
    std::string prefix_;
    std::vector<std::string> allowed_;
};

// An array of tables under |key| ([[key]]); null when absent, and an error when |key| is
// something else.
const toml::array *TableArray(Context &ctx, const toml::table &root, const std::string &key) {
    const toml::node *n = root.get(key);
    if (!n) return nullptr;
    const toml::array *array = n->as_array();
    // Checks that the elements are all tables, which is why callers can use as_table() on each
    // without a null test.
    if (!array || !array->is_array_of_tables()) {
        ctx.Fail(ctx.LineOf(n), key, "expected an array of tables ([[" + key + "]])");
        return nullptr;
    }
    return array;
}

// Property tags as table keys: "0", "1", ...
bool TagKey(TableReader &r, const std::string &key, uint32_t *tag) {
    // TOML keys are text even when they look like numbers. Base 10 makes "010" mean ten, and "0x5"
    // fails because reading stops at the x.
    char *end = nullptr;
    unsigned long v = std::strtoul(key.c_str(), &end, 10);
    if (key.empty() || *end != 0 || v > 0xFFFFFFFFul)
        return r.Fail(r.Get(key), key,
                      "a property tag must be a number from 0 to 4294967295, "
                      "not '" +
                          key + "'");
    *tag = static_cast<uint32_t>(v);
    return true;
}

// For values a getter cannot reach by a known name: entries of tables with free keys, and elements
// of arrays. |n| must not be null; errors give its own line.
bool U32Value(TableReader &r, const std::string &key, const toml::node *n, uint32_t *out) {
    if (!n->is_integer()) return r.Fail(n, key, NotANumber(n));
    if (n->as_integer()->get() < 0 || n->as_integer()->get() > 0xFFFFFFFFll)
        return r.Fail(n, key,
                      "must be between 0 and 4294967295, not " +
                          std::to_string(n->as_integer()->get()));
    *out = static_cast<uint32_t>(n->as_integer()->get());
    return true;
}

bool U32Array(TableReader &r, const std::string &key, size_t want, std::vector<uint32_t> *out) {
    const toml::node *n = r.Get(key);
    if (!n) return true;
    const toml::array *array = n->as_array();
    if (!array) return r.Fail(n, key, "expected an array of integers");
    // A |want| of 0 accepts any length, as the property list of a query needs.
    if (want && array->size() != want)
        return r.Fail(n, key,
                      "expected " + std::to_string(want) + " integers, not " +
                          std::to_string(array->size()));
    // Emptied only once the value is known to be an array; an absent key leaves the caller's
    // values in place.
    out->clear();
    for (const toml::node &element : *array) {
        uint32_t v = 0;
        if (!U32Value(r, key, &element, &v)) return false;
        out->push_back(v);
    }
    return true;
}

// Fills the Scenario piece by piece, one method per kind of table. Each returns false as soon as
// the shared context holds an error, and the caller stops there, so a half-filled Scenario is
// never worked on further.
class Parser {
public:
    Parser(Context &ctx, Scenario *scenario) : ctx_(ctx), s_(*scenario) {}

    bool Run(const toml::table &root) {
        TableReader top(ctx_, root, "",
                        {"session", "transport", "engine", "settings", "stream", "query", "set",
                         "control", "format", "stop", "end", "host_event", "event", "upstream"});
        // Run before any value is read, so a misspelt top-level key is reported ahead of errors
        // inside the tables.
        if (!top.Finish()) return false;
        if (const toml::table *t = top.SubTable("session")) {
            if (!Session(*t)) return false;
        }
        if (const toml::table *t = top.SubTable("transport")) {
            if (!Transport(*t)) return false;
        }
        if (const toml::table *t = top.SubTable("engine")) {
            if (!Engine(*t)) return false;
        }
        if (const toml::table *t = top.SubTable("settings")) {
            if (!Settings(*t)) return false;
        }
        // SubTable gives null for a key of the wrong type as well, and the branches above then
        // skip it; this test catches that error. The same holds for TableArray below.
        if (ctx_.failed) return false;
        if (const toml::array *streams = TableArray(ctx_, root, "stream")) {
            for (const toml::node &n : *streams)
                if (!Stream(*n.as_table())) return false;
        }
        if (ctx_.failed) return false;
        // All streams are read by now, which StreamRef needs to turn names into indexes, so an
        // action may stand above its stream in the file.
        if (s_.streams.empty()) return ctx_.Fail(top.Line(), "stream", "a scenario needs a stream");
        // The order matters for actions with equal times. They are appended kind by kind and the
        // sort is stable, so a stop and an end both at 1000 run as stop, then end, wherever they
        // stand in the file.
        static const char *const kActions[] = {"query", "set",        "control", "format",  "stop",
                                               "end",   "host_event", "event",   "upstream"};
        for (const char *kind : kActions) {
            if (const toml::array *list = TableArray(ctx_, root, kind)) {
                for (const toml::node &n : *list)
                    if (!ActionTable(kind, *n.as_table())) return false;
            }
            if (ctx_.failed) return false;
        }
        // Needs the frame size from the transport table as well as all streams and actions, hence
        // after both.
        if (!FitPackets()) return false;
        std::stable_sort(s_.actions.begin(), s_.actions.end(),
                         [](const Action &a, const Action &b) { return a.at < b.at; });
        // Comes last because the expectations depend on the complete list of actions.
        DeriveExpectations();
        return !ctx_.failed;
    }

private:
    bool Session(const toml::table &t) {
        TableReader r(ctx_, t, "session.", {"name", "description", "seed", "settings"});
        // A session table without a seed gives 1. The seed is read as a signed number, as TOML has
        // no unsigned type, and its lower bound of 0 makes the cast harmless.
        int64_t seed = 1;
        if (!r.String("name", &s_.name) || !r.String("description", &s_.description) ||
            !r.Int("seed", 0, INT64_MAX, &seed) || !r.String("settings", &s_.settingsFile))
            return false;
        s_.seed = static_cast<uint64_t>(seed);
        return r.Finish();
    }

    bool Transport(const toml::table &t) {
        TableReader r(ctx_, t, "transport.", {"frame_size", "channel", "state_supported", "link"});
        // The frame limit is the low 16 bits minus 1; a packet is at most the limit minus 4
        // and must hold the largest fixed field group (40 bytes) besides its header.
        if (!r.U("frame_size", &s_.frameSize, 53, 65535) ||
            !r.U("channel", &s_.channelNumber, 0, 0xFFFE) ||
            !r.U("state_supported", &s_.stateSupported))
            return false;
        std::string link;
        if (!r.String("link", &link)) return false;
        std::string why;
        // Parsed only when the key is present, so an absent one keeps the default link. ParseLink
        // supplies the reason, and the key and line are added here.
        if (r.Has("link") && !qtvhost::ParseLink(link, &s_.link, &why))
            return r.Fail(r.Get("link"), "link", why);
        return r.Finish();
    }

    bool Engine(const toml::table &t) {
        TableReader r(ctx_, t, "engine.", {"properties"});
        if (const toml::table *p = r.SubTable("properties")) {
            // The allowed list is empty because the keys are property tags; TagKey judges each
            // one, and Finish is not called on this reader.
            TableReader props(ctx_, *p, "engine.properties.", {});
            for (auto &&entry : *p) {
                std::string key(entry.first.str());
                uint32_t tag = 0, value = 0;
                if (!TagKey(props, key, &tag) || !U32Value(props, key, &entry.second, &value))
                    return false;
                s_.properties[tag] = value;
            }
        }
        // Properties of the wrong type left an error behind with a null table, so the context is
        // asked too.
        return !ctx_.failed && r.Finish();
    }

    // Takes any key name with a 32-bit value and stores it as written; whether such a setting
    // exists is not checked here.
    bool Settings(const toml::table &t) {
        TableReader r(ctx_, t, "settings.", {});
        for (auto &&entry : t) {
            std::string key(entry.first.str());
            uint32_t value = 0;
            if (!U32Value(r, key, &entry.second, &value)) return false;
            s_.settings[key] = value;
        }
        return true;
    }

    // Changes only the parts that are given. Called after a preset has been copied in, it
    // overrides single fields: media = { subtype = "..." } keeps the preset's major type and
    // format.
    bool Media(TableReader &parent, const toml::table &t, qtvwire::MediaType *media) {
        // The prefix is built on the parent's, so messages show where the table was nested.
        TableReader r(ctx_, t, parent.Key("media."),
                      {"major", "subtype", "format_type", "fields", "format"});
        // The index decides the slot in media->guids: 0 major, 1 subtype, 2 format_type.
        const char *const guidKeys[3] = {"major", "subtype", "format_type"};
        for (int i = 0; i < 3; ++i) {
            std::string text;
            if (!r.String(guidKeys[i], &text)) return false;
            if (r.Has(guidKeys[i]) && !ParseGuid(text, &media->guids[i]))
                return r.Fail(r.Get(guidKeys[i]), guidKeys[i],
                              "expected a GUID such as \"8d2bb8f1-7173-696d-8000-515456"
                              "4d4d01\"");
        }
        std::vector<uint32_t> fields;
        if (!U32Array(r, "fields", 4, &fields)) return false;
        // U32Array has made sure of exactly four values, or of none when the key is absent.
        if (!fields.empty()) std::copy(fields.begin(), fields.end(), media->fields);
        std::string format;
        if (!r.String("format", &format)) return false;
        if (r.Has("format")) {
            if (!ParseHex(format, &media->format))
                return r.Fail(r.Get("format"), "format", "expected hexadecimal bytes");
            // The limit applies to decoded bytes, so up to 120000 digits may stand in the file.
            // Whether the block fits a packet is settled later by FitPackets.
            if (media->format.size() > 60000)
                return r.Fail(r.Get("format"), "format", "format block above 60000 bytes");
        }
        return r.Finish();
    }

    // preset = "..." and/or media = { ... } in |r|'s table.
    bool MediaType(TableReader &r, std::string *presetName, qtvwire::MediaType *media,
                   Preset *preset) {
        if (!r.String("preset", presetName)) return false;
        // The preset goes first because |media| is overwritten whole; in the other order it would
        // wipe out the fields given in the file.
        if (!presetName->empty()) {
            if (!FindPreset(*presetName, preset)) {
                std::string known;
                for (const std::string &name : PresetNames())
                    known += (known.empty() ? "" : ", ") + name;
                return r.Fail(r.Get("preset"), "preset",
                              "unknown preset '" + *presetName + "' (known: " + known + ")");
            }
            *media = preset->media;
        }
        if (const toml::table *m = r.SubTable("media")) {
            if (!Media(r, *m, media)) return false;
        } else if (ctx_.failed) {
            return false;
        }
        // One source is enough, but with neither there would be no media type at all.
        if (presetName->empty() && !r.Has("media"))
            return r.Fail(nullptr, "preset", "missing (or give the media type as media = {...})");
        return true;
    }

    bool Stream(const toml::table &t) {
        TableReader r(ctx_, t, "",
                      {"name",
                       "group",
                       "id",
                       "preset",
                       "media",
                       "buffer",
                       "sample_size",
                       "rate",
                       "duration",
                       "create_at",
                       "play_at",
                       "prefill",
                       "burst",
                       "end",
                       "items_per_command",
                       "setup_value",
                       "flow",
                       "engine_factor",
                       "stream_factor",
                       "level_in_bytes",
                       "lead",
                       "expect"});
        StreamSpec s;
        // Kept for FitPackets, which reports errors after the table readers are gone.
        s.line = r.Line();
        if (!r.Require("name") || !r.String("name", &s.name)) return false;
        if (!IsName(s.name))
            return r.Fail(r.Get("name"), "name",
                          "a stream name is 1 to 64 of " + std::string(kNameChars));
        // The new stream is not in the list yet, so a hit is always an earlier one.
        if (s_.FindStream(s.name) >= 0)
            return r.Fail(r.Get("name"), "name", "a stream named '" + s.name + "' exists already");
        if (!r.Require("group") || !r.U("group", &s.groupId) || !r.Require("id") ||
            !r.U("id", &s.streamId))
            return false;
        // A stream is identified by group and id together: (1, 2) and (2, 2) may exist side by
        // side, a second (1, 2) may not.
        for (const StreamSpec &other : s_.streams) {
            if (other.groupId == s.groupId && other.streamId == s.streamId)
                return r.Fail(r.Get("id"), "id",
                              "stream '" + other.name + "' has the key (" +
                                  std::to_string(s.groupId) + ", " + std::to_string(s.streamId) +
                                  ") already");
        }
        Preset preset;
        if (!MediaType(r, &s.preset, &s.media, &preset)) return false;
        // Starting values from the preset, which the sample_size and rate keys below may replace.
        // Without a preset they are those of a default Preset.
        s.sampleMin = preset.sampleMin;
        s.sampleMax = preset.sampleMax;
        s.rate = preset.rate;

        // At the smallest buffer, 64 bytes, the record check further down leaves 28 bytes for a
        // sample: 28 + 32 + 4 = 64.
        if (!r.Require("buffer") || !r.Size("buffer", 64, 0xFFFFFFFFull, &s.bufferSize))
            return false;
        // An integer means a fixed size, with min and max equal; a table gives a range and must
        // name both ends.
        if (const toml::node *n = r.Get("sample_size")) {
            const uint32_t kMaxSample = 16u << 20;
            if (n->is_integer()) {
                if (!r.U("sample_size", &s.sampleMin, 0, kMaxSample)) return false;
                s.sampleMax = s.sampleMin;
            } else if (n->is_table()) {
                TableReader sizes(ctx_, *n->as_table(), "sample_size.", {"min", "max"});
                if (!sizes.Require("min") || !sizes.Require("max") ||
                    !sizes.U("min", &s.sampleMin, 0, kMaxSample) ||
                    !sizes.U("max", &s.sampleMax, 0, kMaxSample) || !sizes.Finish())
                    return false;
                if (s.sampleMin > s.sampleMax) return r.Fail(n, "sample_size", "min is above max");
            } else {
                return r.Fail(n, "sample_size", "expected bytes or { min = ..., max = ... }");
            }
        } else if (s.preset.empty()) {
            return r.Fail(nullptr, "sample_size", "missing (no preset gives one)");
        }
        if (!r.Number("rate", 0.01, 100000, &s.rate)) return false;
        // Number does not touch an absent key, so a rate not above 0 means that neither the file
        // nor a preset supplied one.
        if (s.rate <= 0) return r.Fail(nullptr, "rate", "missing (no preset gives one)");
        if (!r.Require("duration") || !r.Duration("duration", &s.durationMs)) return false;
        // Tested after rounding, so a duration of "0.4ms" counts as 0 and is refused.
        if (s.durationMs == 0) return r.Fail(r.Get("duration"), "duration", "must be above 0");
        if (s.SampleCount() > 2000000)
            return r.Fail(r.Get("duration"), "duration", "more than 2000000 samples at this rate");
        // Read into a local first, because s.playAt uses a negative value for "not given" and is
        // set only when the key is present.
        uint32_t playAt = 0;
        if (!r.Duration("create_at", &s.createAt) || !r.Duration("play_at", &playAt) ||
            !r.Duration("prefill", &s.prefillMs) || !r.Duration("burst", &s.burstMs) ||
            !r.Bool("end", &s.sendEnd) || !r.U("items_per_command", &s.itemsPerCommand, 1, 254))
            return false;
        if (r.Has("play_at")) {
            if (playAt < s.createAt)
                return r.Fail(r.Get("play_at"), "play_at", "is before create_at");
            s.playAt = playAt;
        }
        if (r.Has("setup_value")) {
            // The flag records that a value was given, so that an explicit 0 differs from none;
            // FitPackets adds 12 bytes for it.
            s.hasSetupValue = true;
            if (!r.U("setup_value", &s.setupValue)) return false;
        }
        std::string flow = "buffer-level";
        if (!r.String("flow", &flow)) return false;
        if (flow == "buffer-level")
            s.flow = FlowKind::BufferLevel;
        else if (flow == "timing")
            s.flow = FlowKind::Timing;
        else
            return r.Fail(r.Get("flow"), "flow", "expected \"buffer-level\" or \"timing\"");
        uint32_t lead = 0;
        if (!r.U("engine_factor", &s.engineFactor, 1, 1000000) ||
            !r.U("stream_factor", &s.streamFactor, 1, 1000000) ||
            !r.Bool("level_in_bytes", &s.levelInBytes) || !r.Duration("lead", &lead))
            return false;
        // Copied only when given, so that an absent lead keeps the default of StreamSpec instead
        // of becoming 0.
        if (r.Has("lead")) s.leadMs = lead;
        // These keys would have no effect with buffer-level flow, so they are refused instead of
        // being silently dropped.
        if (s.flow == FlowKind::BufferLevel) {
            for (const char *key : {"engine_factor", "stream_factor", "level_in_bytes", "lead"})
                if (r.Has(key)) return r.Fail(r.Get(key), key, "applies to flow = \"timing\" only");
        }
        // A record is the sample, its 32-byte descriptor and the ring's 4-byte length prefix.
        if (uint64_t(s.sampleMax) + SAMPLE_DESCRIPTOR_SIZE + 4 > s.bufferSize)
            return r.Fail(r.Get("buffer"), "buffer",
                          "a sample of " + std::to_string(s.sampleMax) +
                              " bytes does not fit a buffer of " + std::to_string(s.bufferSize) +
                              " bytes");
        if (const toml::table *e = r.SubTable("expect")) {
            if (!Expect(*e, &s.expect)) return false;
        } else if (ctx_.failed) {
            return false;
        }
        // Finish comes before push_back, so the list never holds a stream with an unknown key.
        if (!r.Finish()) return false;
        s_.streams.push_back(s);
        return true;
    }

    bool Expect(const toml::table &t, StreamExpect *e) {
        TableReader r(
            ctx_, t, "expect.",
            {"ack", "delivery", "end", "status", "flow_level", "flow_progress", "max_fill"});
        if (!r.Result("ack", &e->ack)) return false;
        std::string delivery;
        if (!r.String("delivery", &delivery)) return false;
        if (r.Has("delivery")) {
            // Records that the file made the choice; DeriveExpectations then leaves the delivery
            // alone. endSet and statusSet below do the same for their values.
            e->deliverySet = true;
            if (delivery == "all")
                e->delivery = Delivery::All;
            else if (delivery == "partial")
                e->delivery = Delivery::Partial;
            else if (delivery == "none")
                e->delivery = Delivery::None;
            else
                return r.Fail(r.Get("delivery"), "delivery",
                              "expected \"all\", \"partial\" or \"none\"");
        }
        e->endSet = r.Has("end");
        e->statusSet = r.Has("status");
        // placeholder
        if (!r.Bool("end", &e->end) || !r.Result("status", &e->status) ||
            !r.Bool("flow_level", &e->flowLevel) || !r.Bool("flow_progress", &e->flowProgress) ||
            !r.Number("max_fill", 0.01, 1.0, &e->maxFill))
            return false;
        return r.Finish();
    }

    bool StreamRef(TableReader &r, Action *a) {
        std::string name;
        if (!r.Require("stream") || !r.String("stream", &name)) return false;
        // Stores the position in s_.streams. That stays valid because streams are only appended,
        // and none is added once the actions are being read.
        a->stream = s_.FindStream(name);
        if (a->stream < 0)
            return r.Fail(r.Get("stream"), "stream", "no stream named '" + name + "'");
        return true;
    }

    bool ControlItems(TableReader &r, Action *a) {
        // Items are appended after the one that "action" may have added, so both can be used in
        // one control table, with the action's item sent first in the list.
        const toml::node *n = r.Get("items");
        if (!n) return true;
        const toml::array *array = n->as_array();
        if (!array || !array->is_array_of_tables())
            return r.Fail(n, "items",
                          "expected an array of tables such as [{ tag = 5, value = 1 }]");
        for (const toml::node &element : *array) {
            TableReader item(ctx_, *element.as_table(), "items.",
                             {"tag", "value", "values", "records", "bytes"});
            uint32_t tag = 0;
            if (!item.Require("tag") || !item.U("tag", &tag)) return false;
            qtvwire::Item encoded;
            encoded.tag = tag;
            // Each tag takes exactly one of the four value keys, or none when |allowedKey| is
            // empty. A wrong key is reported with the one that fits, and a missing one is an error
            // as well, so the code after a successful call may rely on the key being there.
            auto only = [&](const std::string &allowedKey) {
                for (const char *key : {"value", "values", "records", "bytes"}) {
                    if (key != allowedKey && item.Has(key))
                        return item.Fail(
                            item.Get(key), key,
                            "tag " + std::to_string(tag) + " takes no '" + key + "'" +
                                (allowedKey.empty() ? "" : " (it takes '" + allowedKey + "')"));
                }
                if (!allowedKey.empty() && !item.Has(allowedKey))
                    return item.Fail(nullptr, allowedKey, "missing for tag " + std::to_string(tag));
                return true;
            };
            // Tags 0 to 3 carry no value. The flags set here match those set by the "start",
            // "flush" and "reset" actions, so both ways of writing a control count the same.
            if (tag <= 3) {
                if (!only("")) return false;
                if (tag == 0) a->starts = true;
                if (tag == 2 || tag == 3) a->flushes = true;
            } else if (tag == 4 || tag == 5 || tag == 11 || tag == 12) {
                uint32_t v = 0;
                if (!only("value") || !item.U("value", &v)) return false;
                // Replaces the whole item, tag included, with the one the codec builds around a
                // single 32-bit value.
                encoded = qtvwire::U32Item(tag, v);
            } else if (tag == 6 || tag == 14) {
                std::vector<uint32_t> values;
                // Tag 6 takes four values and tag 14 five; they are appended one after another as
                // 32-bit words.
                if (!only("values") || !U32Array(item, "values", tag == 6 ? 4 : 5, &values))
                    return false;
                for (uint32_t v : values) qtvwire::PutU32(encoded.value, v);
            } else if (tag == 7) {
                if (!only("records")) return false;
                const toml::node *rn = item.Get("records");
                // only() has confirmed the key, so |rn| is not null here.
                const toml::array *records = rn->as_array();
                if (!records) return item.Fail(rn, "records", "expected an array of [a, b, c, d]");
                // Rows are checked and collected first, as ControlTag7 encodes them all in one go.
                std::vector<std::vector<uint32_t>> rows;
                for (const toml::node &row : *records) {
                    const toml::array *values = row.as_array();
                    if (!values || values->size() != 4)
                        return item.Fail(&row, "records", "each record is four integers");
                    std::vector<uint32_t> words;
                    for (const toml::node &v : *values) {
                        uint32_t w = 0;
                        if (!U32Value(item, "records", &v, &w)) return false;
                        words.push_back(w);
                    }
                    rows.push_back(words);
                }
                encoded = qtvwire::ControlTag7(rows);
            } else {
                // Any other tag is given as raw hexadecimal bytes, and its content is passed on as
                // it stands.
                std::string hex;
                if (!only("bytes") || !item.String("bytes", &hex)) return false;
                if (!ParseHex(hex, &encoded.value))
                    return item.Fail(item.Get("bytes"), "bytes", "expected hexadecimal bytes");
                if (encoded.value.size() > 1000000)
                    return item.Fail(item.Get("bytes"), "bytes", "above 1000000 bytes");
            }
            if (!item.Finish()) return false;
            a->items.push_back(encoded);
        }
        // The count includes the item from "action", so 254 further ones may accompany it.
        if (a->items.size() > 255) return r.Fail(n, "items", "at most 255 items");
        return true;
    }

    bool ActionTable(const std::string &kind, const toml::table &t) {
        Action a;
        a.line = static_cast<uint32_t>(t.source().begin.line);
        // The list grows by kind before the reader is made, so a key that belongs to another kind,
        // such as "count" on a stop, is reported as unknown.
        std::vector<std::string> keys = {"at"};
        auto add = [&](std::initializer_list<const char *> more) {
            for (const char *k : more) keys.push_back(k);
        };
        if (kind == "query")
            add({"properties", "expect"});
        else if (kind == "set")
            add({"properties"});
        else if (kind == "control")
            add({"stream", "action", "items"});
        else if (kind == "format")
            add({"stream", "preset", "media", "parameter"});
        else if (kind == "stop" || kind == "end")
            add({"stream"});
        else if (kind == "host_event")
            add({"flags"});
        else if (kind == "event")
            add({"stream", "tag", "value", "bytes"});
        else if (kind == "upstream")
            add({"stream", "size", "count", "interval"});
        TableReader r(ctx_, t, "", keys);
        if (!r.Require("at") || !r.Duration("at", &a.at)) return false;

        if (kind == "query") {
            a.kind = Action::Query;
            std::vector<uint32_t> tags;
            if (!r.Require("properties") || !U32Array(r, "properties", 0, &tags)) return false;
            // The limit is on the number of tags; their size in bytes is compared with the packet
            // limit later.
            if (tags.size() > 255) return r.Fail(r.Get("properties"), "properties", "at most 255");
            a.tags = tags;
            if (const toml::table *e = r.SubTable("expect")) {
                TableReader er(ctx_, *e, "expect.", {});
                for (auto &&entry : *e) {
                    std::string key(entry.first.str());
                    uint32_t tag = 0, value = 0;
                    if (!TagKey(er, key, &tag) || !U32Value(er, key, &entry.second, &value))
                        return false;
                    // An expected value for a property that the query does not ask for could never
                    // be compared, so it is refused at load time.
                    if (std::find(tags.begin(), tags.end(), tag) == tags.end())
                        return er.Fail(&entry.second, key, "property " + key + " is not queried");
                    // For a query |values| holds what the answer should contain, whereas for a set
                    // it holds what is sent.
                    a.values[tag] = value;
                }
            }
        } else if (kind == "set") {
            a.kind = Action::Set;
            const toml::table *p = r.SubTable("properties");
            // Null with an error already recorded means that the type was wrong; otherwise the key
            // is missing and is reported now.
            if (!p) return ctx_.failed ? false : r.Fail(nullptr, "properties", "missing");
            TableReader pr(ctx_, *p, "properties.", {});
            for (auto &&entry : *p) {
                std::string key(entry.first.str());
                uint32_t tag = 0, value = 0;
                if (!TagKey(pr, key, &tag) || !U32Value(pr, key, &entry.second, &value))
                    return false;
                a.values[tag] = value;
                // The tags are kept in a list as well, which FitPackets counts. toml++ walks a
                // table in the order of its key text, so "10" comes before "9".
                a.tags.push_back(tag);
            }
        } else if (kind == "control") {
            a.kind = Action::Control;
            if (!StreamRef(r, &a)) return false;
            std::string action;
            if (!r.String("action", &action)) return false;
            if (r.Has("action")) {
                // The words are short forms for control items: start is tag 0, flush 2, reset 3,
                // and end-check is tag 4 with the value 0.
                qtvwire::Item item;
                if (action == "start") {
                    item.tag = 0;
                    a.starts = true;
                } else if (action == "flush") {
                    item.tag = 2;
                    a.flushes = true;
                } else if (action == "reset") {
                    item.tag = 3;
                    a.flushes = true;
                } else if (action == "end-check") {
                    item = qtvwire::U32Item(4, 0);
                } else {
                    return r.Fail(r.Get("action"), "action",
                                  "expected \"start\", \"flush\", \"reset\" or \"end-check\"");
                }
                a.items.push_back(item);
                a.label = action;
            }
            if (!ControlItems(r, &a)) return false;
            // Tested after both sources have been read, since either one is enough.
            if (a.items.empty()) return r.Fail(nullptr, "action", "missing (or give items)");
            if (a.label.empty()) a.label = "control";
        } else if (kind == "format") {
            a.kind = Action::Format;
            std::string presetName;
            // MediaType needs a place for the preset; its sample sizes and rate are not used for a
            // format change.
            Preset preset;
            if (!StreamRef(r, &a) || !MediaType(r, &presetName, &a.media, &preset) ||
                !r.U("parameter", &a.parameter))
                return false;
            a.label = "format";
        } else if (kind == "stop") {
            a.kind = Action::Stop;
            if (!StreamRef(r, &a)) return false;
            a.label = "stop";
        } else if (kind == "end") {
            a.kind = Action::End;
            if (!StreamRef(r, &a)) return false;
            a.label = "end";
        } else if (kind == "host_event") {
            a.kind = Action::HostEvent;
            if (!r.Require("flags") || !r.U("flags", &a.flags)) return false;
            a.label = "host event";
        } else if (kind == "event") {
            a.kind = Action::QueueEvent;
            if (!StreamRef(r, &a) || !r.Require("tag") || !r.U("tag", &a.tag)) return false;
            // Both keys fill the same payload, so giving the two together would be ambiguous. With
            // neither, the payload stays empty.
            if (r.Has("value") && r.Has("bytes"))
                return r.Fail(r.Get("bytes"), "bytes", "give either value or bytes");
            if (r.Has("value")) {
                uint32_t v = 0;
                if (!r.U("value", &v)) return false;
                qtvwire::PutU32(a.value, v);
            }
            std::string hex;
            if (!r.String("bytes", &hex)) return false;
            if (r.Has("bytes") && !ParseHex(hex, &a.value))
                return r.Fail(r.Get("bytes"), "bytes", "expected hexadecimal bytes");
            // DeriveExpectations looks for this same tag 13 to treat the stream as given up.
            a.label = a.tag == 13 ? "give up" : "event";
        } else if (kind == "upstream") {
            a.kind = Action::Upstream;
            // Size may be 0 and goes up to 1 MiB; with count absent, the default of Action
            // applies.
            if (!StreamRef(r, &a) || !r.Require("size") || !r.Size("size", 0, 1u << 20, &a.size) ||
                !r.U("count", &a.count, 1, 10000) || !r.Duration("interval", &a.intervalMs))
                return false;
            a.label = "upstream";
        }
        // Finish before push_back again, so an action with an unknown key is never added.
        if (!r.Finish()) return false;
        s_.actions.push_back(a);
        return true;
    }

    // Commands that travel in one packet must fit the transport's packets.
    bool FitPackets() {
        const uint64_t max = s_.MaxPacket();
        // Reports with a stored line number, as no table reader exists any more, and names the
        // frame size because that setting is the other way to solve the conflict.
        auto tooLong = [&](uint32_t line, const char *key, const char *what, uint64_t bytes) {
            return ctx_.Fail(line, key,
                             std::string(what) + " of " + std::to_string(bytes) +
                                 " bytes does not fit a packet of at most " + std::to_string(max) +
                                 " bytes (transport.frame_size " + std::to_string(s_.frameSize) +
                                 ")");
        };
        for (const StreamSpec &st : s_.streams) {
            // Adds up the encoded size of the setup command: fixed headers, the media type without
            // its format block, the block itself, and 12 bytes for a setup value when there is
            // one.
            uint64_t bytes = CHANNEL_HEADER_SIZE + STREAM_SETUP_HEADER_SIZE +
                             MEDIA_TYPE_ITEM_MIN_SIZE + st.media.format.size() +
                             (st.hasSetupValue ? 12 : 0);
            if (bytes > max) return tooLong(st.line, "media", "its CreateStream", bytes);
        }
        for (const Action &a : s_.actions) {
            // Kinds that are not measured here keep 0 and so pass the test below.
            uint64_t bytes = 0;
            const char *what = "";
            if (a.kind == Action::Query || a.kind == Action::Set) {
                // The size grows with the number of tags, at one fixed-size item per property.
                bytes = CHANNEL_HEADER_SIZE + LIST_HEADER_SIZE + PROPERTY_ITEM_SIZE * a.tags.size();
                what = a.kind == Action::Query ? "the QueryProperties" : "the SetProperties";
            } else if (a.kind == Action::Format) {
                bytes = CHANNEL_HEADER_SIZE + STREAM_SETUP_HEADER_SIZE + MEDIA_TYPE_ITEM_MIN_SIZE +
                        a.media.format.size();
                what = "the ChangeFormat";
            }
            if (bytes > max)
                return tooLong(a.line, a.kind == Action::Format ? "media" : "properties", what,
                               bytes);
        }
        return true;
    }

    // Defaults of the expectations that follow from the scenario's own actions.
    void DeriveExpectations() {
        // Works out, per stream, what its actions make likely, and writes only those values that
        // the file left open.
        for (size_t i = 0; i < s_.streams.size(); ++i) {
            StreamSpec &s = s_.streams[i];
            bool stopped = false, givenUp = false, endedEarly = false;
            for (const Action &a : s_.actions) {
                if (a.stream != static_cast<int>(i)) continue;
                if (a.kind == Action::Stop) stopped = true;
                if (a.kind == Action::QueueEvent && a.tag == 13) givenUp = true;
                // An explicit end action lets a stream finish with an end report even when sendEnd
                // is off.
                if (a.kind == Action::End) endedEarly = true;
            }
            // The driver stops the stream (0, 0) before it decodes any property query.
            for (const Action &a : s_.actions)
                if (a.kind == Action::Query && s.groupId == 0 && s.streamId == 0 &&
                    a.at >= s.createAt)
                    stopped = true;
            StreamExpect &e = s.expect;
            // Any expected answer other than S_OK means that the stream is not set up, so neither
            // samples nor an end are expected.
            bool refused = e.ack != S_OK;
            if (!e.deliverySet)
                e.delivery = refused                ? Delivery::None
                             : (stopped || givenUp) ? Delivery::Partial
                                                    : Delivery::All;
            // An end is expected only if one is sent and nothing cuts the stream short. A stream
            // with sendEnd and a stop action gets delivery "partial" and no end.
            if (!e.endSet) e.end = !refused && !stopped && !givenUp && (s.sendEnd || endedEarly);
            // Giving up is the one case that sets a status by itself; a status from the file is
            // kept.
            if (!e.statusSet && givenUp) {
                e.statusSet = true;
                e.status = E_ABORT;
            }
        }
    }

    Context &ctx_;
    // Refers to the local Scenario in ParseScenario, not to the caller's object.
    Scenario &s_;
};

}  // namespace

bool ParseScenario(const std::string &text, const std::string &file, Scenario *scenario,
                   std::string *error) {
    Context ctx;
    ctx.file = file;
    // Filling a local copy means that a failed parse leaves the caller's scenario as it was.
    Scenario parsed;
    parsed.file = file;
    try {
        toml::table root = toml::parse(text, file);
        Parser parser(ctx, &parsed);
        if (!parser.Run(root)) {
            if (error) *error = ctx.error;
            return false;
        }
    } catch (const toml::parse_error &e) {
        // Syntax errors come from toml++ as an exception and are given the same "file:line:
        // message" form as those from Context::Fail.
        if (error) {
            std::ostringstream out;
            out << file << ":" << e.source().begin.line << ": " << e.description();
            *error = out.str();
        }
        return false;
    }
    // A scenario without a name takes that of its file: "sessions/basic.toml" gives "basic" and
    // "a.b.toml" gives "a.b".
    if (parsed.name.empty()) {
        std::string base = file;
        size_t slash = base.find_last_of("/\\");
        if (slash != std::string::npos) base = base.substr(slash + 1);
        size_t dot = base.rfind('.');
        // A dot in first place is not taken as the start of an extension, so ".toml" stays whole
        // instead of becoming empty.
        if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
        parsed.name = base;
    }
    *scenario = parsed;
    return true;
}

// Reads the whole file into memory and passes its path on as the name used in error messages.
bool LoadScenarioFile(const std::string &path, Scenario *scenario, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot open the scenario";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Checks for a real read failure. An empty file gets through and fails in Parser::Run, because
    // it has no stream.
    if (in.bad()) {
        if (error) *error = path + ": read error";
        return false;
    }
    return ParseScenario(text.str(), path, scenario, error);
}

}  // namespace qtvsim
