// Local time from the C library, whose tm carries the offset and the zone name.
#include "core/local_time.h"

namespace sv {

LocalTime localTime(std::time_t secs) {
    LocalTime lt;
    localtime_r(&secs, &lt.tm);
    lt.offsetSeconds = lt.tm.tm_gmtoff;
    lt.zone = lt.tm.tm_zone ? lt.tm.tm_zone : "";
    return lt;
}

}  // namespace sv
