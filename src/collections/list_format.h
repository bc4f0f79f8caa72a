// Reading the blocklists people publish: hosts files, plain one-name-per-line lists and
// adblock-style lists, line by line, into normalised names with a count of what was dropped.
//
// Hosts lines ("0.0.0.0 name", "127.0.0.1 a b", ":: name") give each name after the address;
// adblock lines give the name of a pure domain rule ("||name^", optionally with a modifier that
// still means the whole name, such as "$important"); any other line of one field is taken as a
// name. Comments ("#", "!", "[Adblock ...]"), blank lines, machine names such as localhost, and
// rules that a name server cannot apply (exceptions "@@", element hiding "##", paths, other
// modifiers) are dropped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

struct ListCounts {
    uint64_t names = 0;     // names taken (a name repeated in the list counts each time)
    uint64_t comments = 0;  // comment and blank lines
    uint64_t invalid = 0;   // texts that are not domain names, lines too long
    uint64_t local = 0;     // localhost-style names of the machine itself
    uint64_t rules = 0;     // adblock rules a name server cannot apply
    uint64_t skipped() const { return invalid + local + rules; }
};

// Lower-cased name without a final dot, or "" when it is not a usable domain name (a label
// longer than 63 bytes or with other characters than letters, digits, "-" and "_", fewer than
// two labels, an all-digit last label, more than 253 bytes, or a name of the machine itself).
std::string normalizeName(std::string_view name);

// Splits bytes arriving in pieces into lines and hands each name found to `onName`.
class ListReader {
public:
    // A line longer than this is dropped as invalid.
    static constexpr size_t kMaxLine = 64 * 1024;

    template <class F>
    void feed(std::string_view bytes, F&& onName) {
        while (!bytes.empty()) {
            size_t lf = bytes.find('\n');
            std::string_view part = bytes.substr(0, lf);
            if (!overlong_) {
                if (line_.size() + part.size() > kMaxLine) {
                    overlong_ = true;
                    line_.clear();
                } else {
                    line_.append(part);
                }
            }
            if (lf == std::string_view::npos) return;
            bytes.remove_prefix(lf + 1);
            endLine(onName);
        }
    }

    // The last line, when the bytes did not end with a line feed.
    template <class F>
    void finish(F&& onName) {
        if (!line_.empty() || overlong_) endLine(onName);
    }

    const ListCounts& counts() const { return counts_; }

    // Every name of one line, in order (for callers that hold whole lines).
    template <class F>
    void readLine(std::string_view line, F&& onName) {
        forEachNameIn(line, [&](std::string_view n) { onName(n); });
    }

private:
    template <class F>
    void endLine(F& onName) {
        if (overlong_) {
            ++counts_.invalid;
            overlong_ = false;
        } else {
            if (first_ && line_.starts_with("\xEF\xBB\xBF")) line_.erase(0, 3);  // UTF-8 byte order mark
            forEachNameIn(line_, [&](std::string_view n) { onName(n); });
        }
        first_ = false;
        line_.clear();
    }

    // Classifies one line, counts it, and calls `take` with each normalised name.
    template <class F>
    void forEachNameIn(std::string_view line, F&& take) {
        candidates_.clear();
        classify(line);
        for (const std::string& c : candidates_) {
            std::string name = normalizeName(c);
            if (!name.empty()) {
                ++counts_.names;
                take(std::string_view(name));
            } else if (isLocalName(c)) {
                ++counts_.local;
            } else {
                ++counts_.invalid;
            }
        }
    }

    // Fills candidates_ with the name texts of the line, or counts why it has none.
    void classify(std::string_view line);
    static bool isLocalName(std::string_view text);

    std::string line_;
    bool overlong_ = false;
    bool first_ = true;
    std::vector<std::string> candidates_;
    ListCounts counts_;
};

}  // namespace sv
