// UpdateStore: a domain set read from a downloaded update file, keeping file order too.
// The file is a plain run of records: a signed 32-bit little-endian length, then the name.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

    // For Store::Update: hands the members over under the shared lock (the store is dropped
    // right after by its only caller, so the index may be consumed).
    template <class F>
    void withMembers(F&& f) const {
        std::shared_lock lock(mu_);
        f(items_, index_);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_set<std::string> items_;
    std::vector<std::string> index_;
    std::string filename_;
};

}  // namespace sv
