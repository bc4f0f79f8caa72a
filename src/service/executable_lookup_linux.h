// The running program's file on Linux: the name it was started by, found as the shell found it.
#pragma once

#include <string>
#include <string_view>

#include "service/manage.h"

namespace sv::service {

// A bare name is looked up in PATH, as the shell did; a relative one against the working
// directory.
class ProcessExecutableLookup final : public ExecutableLookup {
public:
    // `startName` empty: the first word of /proc/self/cmdline.
    explicit ProcessExecutableLookup(std::string startName = {}) : startName_(std::move(startName)) {}
    std::string startName() override;
    Result<std::string> absolute(std::string_view path) override;
    Result<Kind> lookup(const std::string& path) override;

private:
    std::string startName_;
};

}  // namespace sv::service
