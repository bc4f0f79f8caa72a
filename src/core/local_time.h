// The local time of a moment, with its offset from UTC and its zone's short name.
#pragma once

#include <ctime>
#include <string>

namespace sv {

struct LocalTime {
    std::tm tm{};
    long offsetSeconds = 0;  // east of UTC
    std::string zone;        // "CET", "UTC", ...
};

LocalTime localTime(std::time_t secs);

}  // namespace sv
