// Store: the locked domain set with its typed-stream data file and the external list loader.
#include "collections/store.h"

#include <atomic>
#include <mutex>

#include "collections/domain_set.h"
#include "collections/update_store.h"
#include "core/file.h"
#include "core/log.h"
#include "core/read_mostly_mutex.h"
#include "core/text.h"
#include "typedstream/typedstream.h"

namespace sv {

namespace {

// A line longer than this (before its line feed) ends the reading of an external list file.
constexpr size_t kMaxListLine = 65535;
// Members shown by String() before it cuts the listing short.
constexpr int64_t kShownMembers = 51;

Error outOfMemory(const std::exception& e) { return Error(format("store: %s", e.what())); }

// Calls `onLine` for each line of the file (line feed removed, and a carriage return before
// it). Stops silently at a line longer than kMaxListLine; a read error is returned.
template <class F>
Error forEachLine(InputFile& file, F&& onLine) {
    std::string line;
    bool overlong = false;
    Error err = file.readInPieces([&](std::string_view piece) -> Error {
        while (!piece.empty()) {
            size_t lf = piece.find('\n');
            std::string_view part = piece.substr(0, lf);
            if (line.size() + part.size() > kMaxListLine) {
                overlong = true;
                return Error::eof();
            }
            line.append(part);
            if (lf == std::string_view::npos) break;
            piece.remove_prefix(lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            onLine(std::string_view(line));
            line.clear();
        }
        return {};
    });
    if (err || overlong) return err;
    if (!line.empty()) {
        if (line.back() == '\r') line.pop_back();
        onLine(std::string_view(line));
    }
    return {};
}

}  // namespace

struct Store::Impl {
    mutable ReadMostlyMutex mu;  // every query reads; loads and edits write
    DomainSet set;
    std::string filename;
    // The member count as of the last write, read without the lock: an empty list (often the
    // custom list or the exceptions) answers a query without locking at all.
    std::atomic<size_t> size{0};
    uint64_t revision = 0;  // advanced by every change of the members, under the write lock
};

namespace {

// The lock of an edit; the member count is published when it ends.
template <class Impl>
class WriteLock {
public:
    explicit WriteLock(Impl& impl) : impl_(impl), lock_(impl.mu) {}
    ~WriteLock() { impl_.size.store(impl_.set.size(), std::memory_order_relaxed); }

private:
    Impl& impl_;
    std::unique_lock<ReadMostlyMutex> lock_;
};

}  // namespace

Store::Store(std::string filename) : impl_(std::make_unique<Impl>()) { impl_->filename = std::move(filename); }

Store::~Store() = default;

void Store::reset(std::string filename) {
    DomainSet old;
    {
        WriteLock lock(*impl_);
        old = std::move(impl_->set);
        impl_->filename = std::move(filename);
        ++impl_->revision;
    }
}

std::string Store::filename() const {
    std::shared_lock lock(impl_->mu);
    return impl_->filename;
}

Error Store::Add(std::string_view item, std::string_view itemRegex) {
    if (!matchesPattern(item, itemRegex)) return Error(std::string(invalidFormatMessage));
    WriteLock lock(*impl_);
    ++impl_->revision;
    try {
        impl_->set.insert(item);
    } catch (const std::exception& e) {
        return outOfMemory(e);
    }
    return {};
}

void Store::Remove(std::string_view item) {
    WriteLock lock(*impl_);
    ++impl_->revision;
    if (impl_->set.erase(item)) {
        try {
            impl_->set.compactIfWasteful();
        } catch (const std::exception&) {
            // Out of memory for the compacted copy: the dead bytes simply stay.
        }
    }
}

bool Store::Contains(std::string_view item) const {
    if (impl_->size.load(std::memory_order_relaxed) == 0) return false;
    std::shared_lock lock(impl_->mu);
    return impl_->set.contains(item);
}

int64_t Store::Count() const {
    std::shared_lock lock(impl_->mu);
    return static_cast<int64_t>(impl_->set.size());
}

std::unordered_set<std::string> Store::Items() const {
    std::shared_lock lock(impl_->mu);
    std::unordered_set<std::string> out;
    out.reserve(impl_->set.size());
    impl_->set.forEach([&](std::string_view name) { out.emplace(name); });
    return out;
}

std::vector<std::string> Store::ItemsArray() const {
    std::shared_lock lock(impl_->mu);
    std::vector<std::string> out;
    out.reserve(impl_->set.size());
    impl_->set.forEach([&](std::string_view name) { out.emplace_back(name); });
    return out;
}

void Store::Update(UpdateStore& update) {
    DomainSet old;
    {
        WriteLock lock(*impl_);
        DomainSet incoming = update.takeMembers();
        ++impl_->revision;
        old = std::move(impl_->set);
        impl_->set = std::move(incoming);
        try {
            impl_->set.compactIfWasteful();  // repeated names of the update file
            impl_->set.shrinkArena();
        } catch (const std::exception&) {
            // Not enough memory to compact: the set is complete as it is.
        }
    }
    // The former members are freed here, after the lock is released.
}

void Store::Replace(DomainSet&& members) {
    try {
        members.shrinkArena();
    } catch (const std::exception&) {
        // Not enough memory to shrink: the set is complete as it is.
    }
    DomainSet old;
    {
        WriteLock lock(*impl_);
        ++impl_->revision;
        old = std::move(impl_->set);
        impl_->set = std::move(members);
    }
}

uint64_t Store::Position(std::string_view item) const {
    std::shared_lock lock(impl_->mu);
    return impl_->set.find(item);
}

uint64_t Store::PositionEnd() const {
    std::shared_lock lock(impl_->mu);
    return impl_->set.arenaSize();
}

uint64_t Store::Revision() const {
    std::shared_lock lock(impl_->mu);
    return impl_->revision;
}

bool Store::ApplyChange(uint64_t revision, const std::vector<uint64_t>& kept, const DomainSet& added) {
    auto isKept = [&](uint64_t position) {
        return position / 64 < kept.size() && (kept[position / 64] >> (position % 64) & 1) != 0;
    };
    WriteLock lock(*impl_);
    if (impl_->revision != revision) return false;
    DomainSet& set = impl_->set;
    std::vector<uint64_t> leaving;
    try {
        set.forEachPosition([&](uint64_t position) {
            if (!isKept(position)) leaving.push_back(position);
        });
        // Room first, so that running out of memory leaves the members as they were.
        size_t addedBytes = 0;
        added.forEach([&](std::string_view name) { addedBytes += name.size() + 4; });
        set.reserveArena(set.arenaSize() + addedBytes);
        set.reserve(set.size() - leaving.size() + added.size());
    } catch (const std::exception&) {
        return false;
    }
    // Erasing moves table slots only, never arena bytes, so the positions stay valid meanwhile.
    for (uint64_t position : leaving) set.erase(set.nameAt(position));
    added.forEach([&](std::string_view name) { set.insert(name); });
    ++impl_->revision;
    try {
        set.compactIfWasteful();
    } catch (const std::exception&) {
        // Not enough memory to compact: the set is complete as it is.
    }
    return true;
}

Error Store::Load() {
    WriteLock lock(*impl_);
    ++impl_->revision;
    if (Error e = statPath(impl_->filename)) return e;
    Result<std::string> file = readFile(impl_->filename);
    if (file.error) return file.error;
    DomainSet& set = impl_->set;
    Error err;
    try {
        // The file spends at least as many bytes per name as the arena does.
        set.reserveArena(set.arenaSize() + file.value.size());
        typedstream::Decoder decoder(file.value);
        err = decoder.decodeStringSet([&](std::string_view key) { set.appendPending(key); });
        // Members decoded before a fault stay.
        set.indexPending();
        set.compactIfWasteful();
        set.shrinkArena();
    } catch (const std::exception& e) {
        set.discardPending();
        err = outOfMemory(e);
    }
    return err;
}

Error Store::Reload(std::string_view ext) {
    Store fresh(filename());
    Error e = ext.empty() ? fresh.Load() : fresh.LoadFiles(ext);
    if (e && !e.is(ErrorKind::NotFound)) return e;
    DomainSet old;
    {
        WriteLock lock(*impl_);
        ++impl_->revision;
        old = std::move(impl_->set);
        impl_->set = std::move(fresh.impl_->set);
    }
    return {};
}

Error Store::LoadFiles(std::string_view ext) {
    WriteLock lock(*impl_);
    ++impl_->revision;
    const std::string& dir = impl_->filename;
    if (Error e = statPath(dir)) return e;
    DomainSet& set = impl_->set;
    try {
        for (const std::string& name : listDirectory(dir).value) {
            if (!endsWith(name, ext)) continue;
            std::string path = joinPath({dir, name});
            Result<InputFile> file = InputFile::open(path);
            if (file.error) return file.error;
            Error readError = forEachLine(file.value, [&](std::string_view raw) {
                std::string lowered = lowerAscii(raw);
                std::string_view entry = trimSpace(lowered);
                if (entry.empty() || entry.front() == '#') return;
                if (size_t hash = entry.find('#'); hash != std::string_view::npos)
                    entry = trimSpace(entry.substr(0, hash));  // end-of-line comment
                if (set.contains(entry)) return;
                if (matchesPattern(entry, domainRegex)) {
                    set.insert(entry);
                } else {
                    log::debugf("Unable to add %s from external file: %s - Invalid domain format", entry, name);
                }
            });
            // The members read before the fault stay; the next file is read as usual.
            if (readError) log::debugf("Unable to read external file %s: %s", name, readError);
        }
        set.shrinkArena();
    } catch (const std::exception& e) {
        return outOfMemory(e);
    }
    return {};
}

Error Store::Save() const {
    std::shared_lock lock(impl_->mu);
    const DomainSet& set = impl_->set;
    // Written in pieces straight from the set: a list of millions of names is never held a
    // second time in its encoded form.
    uint64_t entries = 0;
    set.forEach([&](std::string_view name) { entries += typedstream::Encoder::stringSetEntrySize(name); });
    constexpr size_t kPiece = 1 << 20;
    // Still under the shared lock: a concurrent Save writes the same members, and an Add or
    // Remove waits, so an older member set can never land on disk after a newer one.
    return writeFileAtomic(impl_->filename, [&](const FileWriter& write) -> Error {
        try {
            std::string out;
            typedstream::Encoder encoder(out);
            if (Error e = encoder.beginStringSet(set.size(), entries)) return e;
            Error err;
            set.forEachWhile([&](std::string_view name) {
                typedstream::Encoder::appendStringSetEntry(out, name);
                if (out.size() < kPiece) return true;
                err = write(out);
                out.clear();
                return !err;
            });
            if (err) return err;
            return write(out);
        } catch (const std::exception& e) {
            return outOfMemory(e);
        }
    });
}

std::string Store::String() const {
    std::shared_lock lock(impl_->mu);
    const int64_t count = static_cast<int64_t>(impl_->set.size());
    std::string out = "store[filename = ";
    out += impl_->filename;
    out += ", count = ";
    out += std::to_string(count);
    out += ", items = [";
    int64_t written = 0;
    impl_->set.forEachWhile([&](std::string_view name) {
        out += name;
        ++written;
        if (written < count) out += ", ";
        if (written == kShownMembers) {
            out += "...";
            return false;
        }
        return true;
    });
    out += "]]";
    return out;
}

}  // namespace sv
