// The running program's file on Windows: the process's command line, GetFullPathName and
// GetFileAttributes.
#pragma once

#include <string>
#include <string_view>

#include "service/manage.h"

namespace sv::service {

class WindowsExecutableLookup final : public ExecutableLookup {
public:
    std::string startName() override;
    Result<std::string> absolute(std::string_view path) override;
    Result<Kind> lookup(const std::string& path) override;
};

// The first argument of a Windows command line, by the rule for the program name: up to the
// closing quote when it starts with one, else up to the first blank or tab.
std::string programNameOf(std::wstring_view commandLine);

}  // namespace sv::service
