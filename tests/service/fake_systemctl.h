// A stand-in for systemctl: a shell script that records its arguments and keeps the unit's
// state in files beside itself.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace sv::service::testing {

// The stand-in: every call is appended to "calls"; a first argument listed in "fail" fails with
// a message on standard error; start/stop/kill change the state that show prints ("slow" holds
// the number of looks for which a stop stays deactivating).
inline const char* const FakeSystemctl = R"SH(#!/bin/sh
dir="$(dirname "$0")"
echo "$*" >> "$dir/calls"
if [ -f "$dir/fail" ] && grep -qx "$1" "$dir/fail"; then echo "Failed to $1: Access denied" >&2; exit 1; fi
case "$1" in
  show) if [ -f "$dir/slow" ] && grep -q deactivating "$dir/state"; then
          n=$(cat "$dir/slow"); echo $((n - 1)) > "$dir/slow"
          [ "$n" -le 0 ] && printf 'ActiveState=inactive\nStatusText=\n' > "$dir/state"
        fi
        if [ -f "$dir/state" ]; then cat "$dir/state"; else printf 'ActiveState=inactive\nStatusText=\n'; fi ;;
  start) printf 'ActiveState=active\nStatusText=Running\n' > "$dir/state" ;;
  stop) if [ -f "$dir/slow" ]; then printf 'ActiveState=deactivating\nStatusText=Running\n' > "$dir/state"
        else printf 'ActiveState=inactive\nStatusText=\n' > "$dir/state"; fi ;;
  kill) case "$*" in
          *SIGUSR1*) printf 'ActiveState=active\nStatusText=Paused\n' > "$dir/state" ;;
          *SIGUSR2*) printf 'ActiveState=active\nStatusText=Running\n' > "$dir/state" ;;
        esac ;;
esac
)SH";

inline void writeFakeSystemctl(const std::string& path) {
    sv::testing::writeAll(path, FakeSystemctl);
    ::chmod(path.c_str(), 0755);
}

}  // namespace sv::service::testing
