// An environment variable set (or removed) for the life of one object, restored when it goes,
// also when a failed assertion ends the test early.
#pragma once

#include <optional>
#include <string>

namespace sv::testing {

class ScopedEnv {
public:
    // No value removes the variable. A change of TZ takes effect at once (tzset).
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value);

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace sv::testing
