/*
 * Sets or unsets one environment variable for the object's lifetime. On destruction it restores
 * the earlier value, or removes the variable if it was unset before.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <utility>

namespace sv::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(name_, value);
}

ScopedEnv::~ScopedEnv() { apply(name_, old_); }

void ScopedEnv::apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    // tzset makes local-time conversions see the new TZ at once.
    if (name == "TZ") ::tzset();
}

}  // namespace sv::testing
