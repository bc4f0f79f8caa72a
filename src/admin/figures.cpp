// Counts and uptimes for the admin pages (the process figures are in figures_linux.cpp /
// figures_windows.cpp).
#include "admin/figures.h"

#include <cmath>
#include <cstdio>

namespace sv {

std::string comma(int64_t value) {
    bool negative = value < 0;
    // Unsigned arithmetic keeps the most negative value representable.
    uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string groups;
    // Peels three-digit, zero-padded groups from the low end. For 1234567 that gives ",567", then
    // ",234", leaving 1, so the result is "1,234,567".
    while (v > 999) {
        char group[8];
        std::snprintf(group, sizeof group, ",%03u", static_cast<unsigned>(v % 1000));
        groups.insert(0, group);
        v /= 1000;
    }
    std::string out = negative ? "-" : "";
    out += std::to_string(v);
    out += groups;
    return out;
}

std::string formatUptime(int64_t nanoseconds) {
    double seconds = static_cast<double>(nanoseconds) / 1e9;
    double minutes = seconds / 60;
    double hours = minutes / 60;
    auto whole = [](double x) { return static_cast<long long>(std::trunc(x)); };
    char buf[128];
    // For 90061 s (90061e9 ns) hours is about 25.02, so this branch prints "1d 1h 1m 1s". The fmod
    // calls keep only each unit's remainder.
    if (hours / 24 >= 1) {
        std::snprintf(buf, sizeof buf, "%lldd %lldh %lldm %llds", whole(hours / 24), whole(std::fmod(hours, 24)),
                      whole(std::fmod(minutes, 60)), whole(std::fmod(seconds, 60)));
    } else if (hours >= 1) {
        std::snprintf(buf, sizeof buf, "%lldh %lldm %llds", whole(hours), whole(std::fmod(minutes, 60)),
                      whole(std::fmod(seconds, 60)));
    } else if (minutes >= 1) {
        std::snprintf(buf, sizeof buf, "%lldm %llds", whole(minutes), whole(std::fmod(seconds, 60)));
    } else if (seconds >= 0) {
        std::snprintf(buf, sizeof buf, "%llds", whole(seconds));
    } else {
        // A negative duration fails every test above and gives "".
        return "";
    }
    return buf;
}

}  // namespace sv
