// The writer's memory of dictionary entries (text -> id and last use), so that a name seen a
// moment ago costs a hash look-up and no statement. Bounded: full, it starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sv {

class DictionaryCache {
public:
    struct Entry {
        int64_t id = 0;
        int64_t last = 0;  // the key of a row that used it, as stored in its table
        // Names only: the answer the name got last, by the hash of its text (0: none).
        uint64_t answerHash = 0;
        int64_t answerId = 0;
        int64_t answerLast = 0;
    };

    explicit DictionaryCache(size_t capacity) : capacity_(capacity) {}

    Entry* find(std::string_view key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    Entry& add(std::string_view key, Entry e) {
        if (map_.size() >= capacity_) map_.clear();
        return map_.insert_or_assign(std::string(key), e).first->second;
    }
    void clear() { map_.clear(); }
    template <class F>
    void forEach(F&& f) {
        for (auto& kv : map_) f(kv.second);
    }
    template <class Pred>
    void eraseIf(Pred&& pred) {
        std::erase_if(map_, [&](const auto& kv) { return pred(kv.second); });
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    size_t capacity_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

}  // namespace sv
