// Text helpers: path cleaning, trimming, time layouts and durations.
#include "core/text.h"

#include <ctime>
#include <vector>

#include "core/local_time.h"

namespace sv {

// Walks the elements between slashes, dropping empty and "." ones. A ".." pops the last kept name.
// With nothing to pop, a relative path keeps the ".." and raises dotdotFloor so later ".." never
// pop it, while a rooted path drops it at the root. Example: "a/../../b" gives [a], then [], then
// [..] with floor 1, then "../b"; "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t dotdotFloor = 0;  // parts below this index are leading ".." of a relative path
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        // When j is path.size(), i passes the end and the loop stops; a trailing "/" therefore
        // adds no empty element.
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (parts.size() > dotdotFloor) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
                dotdotFloor = parts.size();
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    if (rooted) out += '/';
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    // Only a relative path that cancels out, such as "a/..", gets here empty; a rooted one always
    // has at least "/".
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined.append(e);
    }
    // All-empty input returns "" here rather than the "." that cleanPath would give; {"a", "",
    // "../b"} joins to "a/../b" and cleans to "b".
    if (joined.empty()) return "";
    return cleanPath(joined);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

namespace {

LocalTime localTm(TimePoint t) {
    std::time_t secs = Clock::to_time_t(t);
    // to_time_t may round; keep the whole second that contains t.
    if (Clock::from_time_t(secs) > t) --secs;
    return localTime(secs);
}

}  // namespace

std::string formatDisplayTime(TimePoint t) {
    // Indexed by tm_mon, which runs 0 to 11.
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime lt = localTm(t);
    const std::tm& tm = lt.tm;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %d, %04d %02d:%02d:%02d %s", months[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, lt.zone.c_str());
    return buf;
}

std::string formatStatusTime(TimePoint t) {
    LocalTime lt = localTm(t);
    const std::tm& tm = lt.tm;
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long frac = sinceEpoch % 1000000000LL;
    // For an instant before the epoch the remainder is negative; adding a second matches the
    // floored second from localTm. Example: -0.25 s gives -250000000, then 750000000, shown as
    // second -1 plus .75.
    if (frac < 0) frac += 1000000000LL;
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (frac != 0) {
        char digits[16];
        // Zero-padding to nine digits keeps the fraction's place: 5000000 ns becomes "005000000",
        // trimmed to ".005".
        std::snprintf(digits, sizeof digits, "%09lld", frac);
        std::string f(digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    long off = lt.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset prints as ±HHMM from seconds: 19800 gives "+0530", -18000 gives "-0500".
    std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off % 3600) / 60,
                  lt.zone.c_str());
    out += buf;
    return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    std::string out;
    auto fraction = [](unsigned long long v, int prec) {
        // v has `prec` implied decimals; returns "int[.frac]" with trailing zeros dropped.
        unsigned long long scale = 1;
        for (int i = 0; i < prec; ++i) scale *= 10;
        std::string s = std::to_string(v / scale);
        unsigned long long f = v % scale;
        if (f != 0) {
            std::string digits = std::to_string(f);
            // Pads the remainder back to prec digits before trimming: v 1050 with prec 3 gives
            // remainder 50, "050", then "05", so "1.05µs".
            digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            s += '.' + digits;
        }
        return s;
    };
    if (u < 1000000000ULL) {
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = fraction(u, 3) + "µs";
        else out = fraction(u, 6) + "ms";
    } else {
        // 60000000000 ns is one minute. Example: 3723.5 s gives mins 62 and secsPart 3500000000,
        // shown as "3.5s", then hours 1 and mins 2, "1h2m3.5s"; exactly one minute gives "1m0s".
        unsigned long long secsPart = u % 60000000000ULL;  // seconds with nine decimals
        unsigned long long mins = u / 60000000000ULL;
        std::string s = fraction(secsPart, 9) + "s";
        if (mins > 0) {
            unsigned long long hours = mins / 60;
            mins %= 60;
            s = std::to_string(mins) + "m" + s;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

// Writes one, two or three bytes by range: U+00E9 takes the two-byte branch and gives C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace sv
