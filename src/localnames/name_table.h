// A table from names to values for look-ups on the query path: open addressing with each
// slot's hash kept beside it, so a probe reads a name only when the hashes agree, and the query
// name is compared without regard to case against keys kept in lower case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localnames/dns_name.h"

namespace sv::localnames {

template <class Value>
class NameTable {
public:
    bool empty() const { return names_.empty(); }
    size_t size() const { return names_.size(); }

    // The value of a canonical (lower-case) name, added when absent. Not on the query path.
    Value& operator[](std::string_view canonical) {
        size_t hash = hashNameTail(canonical);
        if (Value* v = lookup(canonical, hash)) return *v;
        if ((names_.size() + 1) * 2 > slots_.size()) grow();
        names_.emplace_back(canonical);
        values_.emplace_back();
        place(hash, static_cast<uint32_t>(names_.size()));
        return values_.back();
    }

    const Value* find(const HashedName& name) const { return const_cast<NameTable*>(this)->lookup(name.name, name.hash); }
    const Value* find(std::string_view name) const { return find(HashedName{name, hashNameTail(name)}); }

    template <class F>
    void forEach(F&& f) const {
        for (size_t i = 0; i < names_.size(); ++i) f(std::string_view(names_[i]), values_[i]);
    }

private:
    struct Slot {
        size_t hash = 0;
        uint32_t entry = 0;  // index + 1; 0: empty
    };

    Value* lookup(std::string_view name, size_t hash) {
        if (slots_.empty()) return nullptr;
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return nullptr;
            if (s.hash == hash && equalsCanonical(name, names_[s.entry - 1])) return &values_[s.entry - 1];
        }
    }

    void place(size_t hash, uint32_t entry) {
        size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i].entry != 0) i = (i + 1) & mask;
        slots_[i] = {hash, entry};
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& s : old)
            if (s.entry) place(s.hash, s.entry);
    }

    std::vector<Slot> slots_;
    std::vector<std::string> names_;
    std::vector<Value> values_;
};

}  // namespace sv::localnames
