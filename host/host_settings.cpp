// host_settings.cpp - the host's QTVMEMINI table: integer settings read from an INI file
// ("[Section]" headers, "key=value" lines, ';' and '#' comments) or set in memory. Section and
// key names match without regard to case, as INI readers do.
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

// Settings live in one process-wide map that both the driver's table entry and the HostSettings
// methods go through. LoadFile and Set write it, and IniReadInteger reaches it through
// HostSettings::Read. The lock guards the map; the call counter is atomic because it is updated
// and read without that lock.
struct SettingsState {
    mutable std::mutex lock;
    std::map<std::string, uint32_t> values;  // "section\nkey", lower case
    std::atomic<uint64_t> readCalls{0};
};

// Allocated on first use and never deleted, so it stays usable while static destructors run.
SettingsState &State() {
    static SettingsState *state = new SettingsState();
    return *state;
}

std::string Lower(const std::string &text) {
    std::string out(text);
    // The cast matters: tolower is undefined for negative values, which a plain char above 0x7F
    // can give.
    for (char &c : out) c = (char)std::tolower((unsigned char)c);
    return out;
}

// For blank text begin meets end, and substr then gives an empty string.
std::string Trim(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace((unsigned char)text[begin])) begin++;
    while (end > begin && std::isspace((unsigned char)text[end - 1])) end--;
    return text.substr(begin, end - begin);
}

// Every store and lookup builds its key here, so " Video " with "Width" finds "video\nwidth". A
// newline is a sound separator for file input because getline never leaves one in a name.
std::string Key(const std::string &section, const std::string &key) {
    return Lower(Trim(section)) + "\n" + Lower(Trim(key));
}

// Decimal, 0x hexadecimal, or a negative decimal (two's complement); false when the text is
// not exactly one number that fits in 32 bits.
bool ParseNumber(const std::string &text, uint32_t *value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    unsigned base = 10;
    // A bare "0x" is consumed here and then fails the check for remaining digits.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); i++) {
        int c = std::tolower((unsigned char)text[i]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else
            return false;
        v = v * base + digit;
        // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
        // wrap 64 bits, however long the text.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (negative) {
        // Hexadecimal takes no minus sign. The lowest value is -2147483648, stored as 0x80000000;
        // -1 becomes 0xFFFFFFFF.
        if (base != 10 || v > 0x80000000ull) return false;
        v = (uint64_t)(-(int64_t)v) & 0xFFFFFFFFull;
    }
    *value = (uint32_t)v;
    return true;
}

u32 QTVAPI IniReadInteger(const char *section, const char *key, u32 defaultValue) {
    SettingsState &s = State();
    s.readCalls++;
    // Must come before Read, whose std::string parameters cannot be built from null. The call has
    // already been counted.
    if (!section || !key) {
        HostRecordViolation("QTVMEMINI: read with a null section or key");
        return defaultValue;
    }
    return HostSettingsInstance().Read(section, key, defaultValue);
}

u32 QTVAPI IniUnused() {
    HostRecordViolation("QTVMEMINI: an entry other than 3 was called");
    return 0;
}

QtvTableEntry g_table[8] = {
    (QtvTableEntry)&IniUnused,      (QtvTableEntry)&IniUnused, (QtvTableEntry)&IniUnused,
    (QtvTableEntry)&IniReadInteger, (QtvTableEntry)&IniUnused, (QtvTableEntry)&IniUnused,
    (QtvTableEntry)&IniUnused,      (QtvTableEntry)&IniUnused,
};

}  // namespace

QtvServiceTable HostSettingsTable() { return g_table; }

void HostSettingsReset() {
    SettingsState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.values.clear();
    // Only a reset zeroes the counter; HostSettings::Clear leaves it running.
    s.readCalls = 0;
}

// All or nothing: entries gather in a local map, so a bad line leaves the current settings
// untouched. On success they are merged over the existing ones, not substituted for them.
bool HostSettings::LoadFile(const std::string &path, std::string *error) {
    std::ifstream in(path.c_str());
    if (!in) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::map<std::string, uint32_t> loaded;
    std::string line, section;
    bool inSection = false;
    for (unsigned number = 1; std::getline(in, line); number++) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        std::ostringstream where;
        where << path << ":" << number << ": ";
        if (text[0] == '[') {
            size_t close = text.find(']');
            std::string rest = close == std::string::npos ? "" : Trim(text.substr(close + 1));
            // Only a comment may follow the bracket: "[Video] ; note" passes, "[Video] x" and "[
            // ]" do not.
            if (close == std::string::npos || Trim(text.substr(1, close - 1)).empty() ||
                !(rest.empty() || rest[0] == ';' || rest[0] == '#')) {
                if (error) *error = where.str() + "bad section header";
                return false;
            }
            section = text.substr(1, close - 1);
            inSection = true;
            continue;
        }
        size_t equals = text.find('=');
        if (equals == std::string::npos || Trim(text.substr(0, equals)).empty()) {
            if (error) *error = where.str() + "expected key=value";
            return false;
        }
        if (!inSection) {
            if (error) *error = where.str() + "key outside any section";
            return false;
        }
        std::string value = text.substr(equals + 1);
        // Cut before parsing, so "width=640 ; pixels" gives 640, while "width=;" leaves nothing
        // and is rejected.
        size_t comment = value.find_first_of(";#");
        if (comment != std::string::npos) value = value.substr(0, comment);
        uint32_t number32 = 0;
        if (!ParseNumber(Trim(value), &number32)) {
            if (error) *error = where.str() + "not a 32-bit integer: " + Trim(value);
            return false;
        }
        // A repeated key, even in different case, keeps its last value.
        loaded[Key(section, text.substr(0, equals))] = number32;
    }
    // getline stops the loop at end of file and on a read error alike; only bad() tells them
    // apart.
    if (in.bad()) {
        if (error) *error = "read error in " + path;
        return false;
    }
    SettingsState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Done under a single lock, so a concurrent Read sees none or all of the file's values.
    for (auto &entry : loaded) s.values[entry.first] = entry.second;
    return true;
}

void HostSettings::Set(const std::string &section, const std::string &key, uint32_t value) {
    SettingsState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.values[Key(section, key)] = value;
}

void HostSettings::Clear() {
    SettingsState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.values.clear();
}

// A stored 0 is returned as 0; the default serves only absent keys. Direct calls are not counted
// in ReadCalls.
uint32_t HostSettings::Read(const std::string &section, const std::string &key,
                            uint32_t def) const {
    SettingsState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.values.find(Key(section, key));
    return it == s.values.end() ? def : it->second;
}

uint64_t HostSettings::ReadCalls() const { return State().readCalls.load(); }

}  // namespace qtvhost
