// UpdateStore: a domain set read from a downloaded update file, keeping file order too.
// The file is a plain run of records: a signed 32-bit little-endian length, then the name.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collections/domain_set.h"
#include "core/error.h"

namespace sv {

class UpdateStore {
public:
    explicit UpdateStore(std::string filename);

    Error Load();        // missing file: no error, nothing loaded
    Error Save() const;
    std::unordered_set<std::string> Items() const;
    std::vector<std::string> ItemsArray() const;
    Error Add(std::string_view item, std::string_view itemRegex);
    void Remove(std::string_view item);
    bool Contains(std::string_view item) const;
    int64_t Count() const;
    const std::string& filename() const { return filename_; }

    // For Store::Update: moves the member set out, leaving this store empty. Its only caller
    // drops the update store right after, so the set is handed over rather than copied.
    DomainSet takeMembers();

private:
    mutable std::shared_mutex mu_;
    DomainSet items_;
    std::vector<uint64_t> index_;  // arena offsets of the members in file order, repeats kept
    std::string filename_;
};

}  // namespace sv
