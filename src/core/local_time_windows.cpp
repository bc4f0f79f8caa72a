// Local time on Windows: the offset is the difference between the local and the UTC calendar
// time. Windows names zones in full ("W. Europe Standard Time"); a short name is used when the
// C runtime has one, else "UTC" or the offset in the form "+0100".
#include <cstdio>
#include <cstring>

#include "core/local_time.h"

namespace sv {

LocalTime localTime(std::time_t secs) {
    LocalTime lt;
    localtime_s(&lt.tm, &secs);
    std::tm utc{};
    gmtime_s(&utc, &secs);
    std::tm local = lt.tm;
    lt.offsetSeconds = static_cast<long>(_mkgmtime(&local) - _mkgmtime(&utc));
    const char* name = _tzname[lt.tm.tm_isdst > 0 ? 1 : 0];
    if (name && *name && std::strlen(name) <= 5 && std::strchr(name, ' ') == nullptr) {
        lt.zone = name;
    } else if (lt.offsetSeconds == 0) {
        lt.zone = "UTC";
    } else {
        long off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld", lt.offsetSeconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
        lt.zone = buf;
    }
    return lt;
}

}  // namespace sv
