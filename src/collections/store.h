// Store: the thread-safe set of domain names on which the filter decides, backed by one
// typed-stream data file (or, for the external lists, a directory of text list files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"

namespace sv {

class UpdateStore;
class DomainSet;

// The domain-format pattern, always applied as an unanchored search.
inline constexpr std::string_view domainRegex =
    R"((?:(?:[a-z0-9]-*)*[a-z0-9]+)(?:\.(?:[a-z0-9]-*)*[a-z0-9]+)*(?:\.(?:[a-z]{2,}))\.?)";

// The error of Add when the item does not match the pattern.
inline constexpr std::string_view invalidFormatMessage = "store: invalid format";

// Unanchored search of `text` for `pattern`; patterns are compiled once and kept.
bool matchesPattern(std::string_view text, std::string_view pattern);

class Store {
public:
    explicit Store(std::string filename = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Empties the set and points it at a new backing path (the set-up functions' "new store").
    void reset(std::string filename);

    Error Add(std::string_view item, std::string_view itemRegex);  // "store: invalid format"
    void Remove(std::string_view item);
    bool Contains(std::string_view item) const;  // exact bytes; shared lock; no allocation
    int64_t Count() const;
    std::unordered_set<std::string> Items() const;
    std::vector<std::string> ItemsArray() const;
    void Update(UpdateStore& update);  // members become exactly those of `update`
    // Members become exactly `members`; the former ones are freed after the lock is released.
    void Replace(DomainSet&& members);
    // For an update run that changes a few names of a large list without building it twice:
    // where a member sits in the set (0 when `item` is not one), the bound of those positions,
    // and a revision that every change of the members advances (all under the shared lock).
    uint64_t Position(std::string_view item) const;
    uint64_t PositionEnd() const;
    uint64_t Revision() const;
    // When the members are still at `revision`: members whose position bit in `kept` is clear
    // leave and `added` join. False, with nothing changed, when the members have moved on.
    bool ApplyChange(uint64_t revision, const std::vector<uint64_t>& kept, const DomainSet& added);
    Error Load();                      // adds the file's members
    // Reads the backing file (with `ext`, the directory's list files) into a new set and puts it
    // in place at once, so queries never see a half-read list; a missing file gives an empty
    // set. On any other error the members stay as they were.
    Error Reload(std::string_view ext = {});
    Error LoadFiles(std::string_view ext);
    Error Save() const;
    std::string String() const;
    std::string filename() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sv
