// UpdateStore: loading and saving the update file (length-prefixed names) over a DomainSet.
#include "collections/update_store.h"

#include <mutex>

#include "collections/store.h"
#include "collections/update_file.h"
#include "core/file.h"
#include "core/log.h"

namespace sv {

UpdateStore::UpdateStore(std::string filename) : filename_(std::move(filename)) {}

Error UpdateStore::Load() {
    std::unique_lock lock(mu_);
    // A path that statPath reports an error for is taken as no update file: Load succeeds and the
    // members stay as they are.
    if (statPath(filename_)) return {};  // no update file: nothing to load
    Result<InputFile> file = InputFile::open(filename_);
    if (file.error) return file.error;

    UpdateFileReader reader;
    Error err;
    try {
        items_.reserveArena(items_.arenaSize() + static_cast<size_t>(file.value.size()));
        // The reader carries a record cut at a piece boundary into the next piece; a negative
        // length ends the reading with its error.
        err = file.value.readInPieces([&](std::string_view piece) {
            return reader.feed(piece, [&](std::string_view name) { items_.appendPending(name); });
        });
        if (!err) err = reader.finish();
    } catch (const std::exception& e) {
        err = Error(format("update store: %s", e.what()));
    }
    // Names read before a fault stay in the store.
    try {
        // Appended names become members only here; each arena offset is reported in read order,
        // giving index_ the file order that Save and ItemsArray follow.
        items_.indexPending([this](uint64_t offset) { index_.push_back(offset); });
    } catch (const std::exception& e) {
        items_.discardPending();
        if (!err) err = Error(format("update store: %s", e.what()));
    }
    return err;
}

Error UpdateStore::Save() const {
    std::shared_lock lock(mu_);
    std::string out;
    size_t bytes = 0;
    // Sizes are summed first so out grows once: names 'a.com' and 'bb.org' need (4 + 5) + (4 + 6)
    // = 19 bytes.
    for (uint64_t offset : index_) bytes += 4 + items_.nameAt(offset).size();
    out.reserve(bytes);
    for (uint64_t offset : index_) {
        std::string_view name = items_.nameAt(offset);
        // A length above INT32_MAX would read back as negative, so the save stops before anything
        // is written.
        if (name.size() > static_cast<size_t>(INT32_MAX))
            return Error(format("update store: name of %d bytes is too long to save",
                                static_cast<uint64_t>(name.size())));
        auto n = static_cast<uint32_t>(name.size());
        // Low byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
        const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 24)};
        out.append(head, 4);
        out.append(name);
    }
    return writeFileAtomic(filename_, out);
}

std::unordered_set<std::string> UpdateStore::Items() const {
    std::shared_lock lock(mu_);
    std::unordered_set<std::string> out;
    out.reserve(items_.size());
    items_.forEach([&](std::string_view name) { out.emplace(name); });
    return out;
}

std::vector<std::string> UpdateStore::ItemsArray() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    // Built from index_ rather than from the set, so the result keeps file order, unlike Items.
    out.reserve(index_.size());
    for (uint64_t offset : index_) out.emplace_back(items_.nameAt(offset));
    return out;
}

Error UpdateStore::Add(std::string_view item, std::string_view itemRegex) {
    if (!matchesPattern(item, itemRegex)) return Error(std::string(invalidFormatMessage));
    std::unique_lock lock(mu_);
    // A name already present keeps its offset and adds no index_ entry, so repeated Adds list it
    // once.
    auto [offset, added] = items_.insertOffset(item);
    if (added) index_.push_back(offset);
    return {};
}

void UpdateStore::Remove(std::string_view item) {
    std::unique_lock lock(mu_);
    uint64_t offset = items_.find(item);
    // Offset 0 means the item is not a member.
    if (offset == 0) return;
    items_.erase(item);
    std::erase(index_, offset);
}

bool UpdateStore::Contains(std::string_view item) const {
    std::shared_lock lock(mu_);
    return items_.contains(item);
}

int64_t UpdateStore::Count() const {
    std::shared_lock lock(mu_);
    return static_cast<int64_t>(items_.size());
}

DomainSet UpdateStore::takeMembers() {
    std::unique_lock lock(mu_);
    DomainSet out = std::move(items_);
    // The offsets in index_ point into the arena just moved out, so they are dropped with it.
    index_.clear();
    index_.shrink_to_fit();
    return out;
}

}  // namespace sv
