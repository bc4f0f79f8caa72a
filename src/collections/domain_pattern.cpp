// The domain-format check: an unanchored regular-expression search, each pattern compiled once.
#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "collections/store.h"

namespace sv {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Patterns other than domainRegex; a handful at most, all from the program's own constants.
const RE2* cachedPattern(std::string_view pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::unique_ptr<RE2>> compiled;
    std::lock_guard lock(mu);
    auto it = compiled.find(std::string(pattern));
    if (it == compiled.end()) it = compiled.emplace(std::string(pattern), compile(pattern)).first;
    return it->second.get();
}

}  // namespace

bool matchesPattern(std::string_view text, std::string_view pattern) {
    static const std::unique_ptr<RE2> domain = compile(domainRegex);
    const RE2* re = pattern == domainRegex ? domain.get() : cachedPattern(pattern);
    // A pattern that does not compile matches nothing.
    if (!re->ok()) return false;
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace sv
