// Bounded histories: newest-first lists of immutable event records, one text line each.
//
// Recording is the per-query path, so a Stack is split into shards, one per recording thread:
// a thread writes only to its own shard (under that shard's lock, which only a page read
// shares), into slots that are reused once the shard is full, so recording allocates nothing
// in steady state. A page read copies every shard under its lock and merges them newest first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity/client_address.h"
#include "core/text.h"

namespace sv {

// Anything a Stack holds: it renders itself as text.
class StackItem {
public:
    virtual ~StackItem() = default;
    virtual std::string String() const = 0;
};

class Stack {
public:
    explicit Stack(int64_t limit = 0);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    void Add(std::shared_ptr<const StackItem> item);  // newest first; cut to the limit
    // The same for a history record, kept field by field: its text is made when it is listed.
    void Add(uint16_t id, std::string_view domain, const ClientAddress& source, std::string_view note,
             TimePoint createdAt);
    int64_t Count() const;
    std::vector<std::shared_ptr<const StackItem>> List() const;
    std::vector<std::string> ListStrings() const;
    std::string ListString() const;
    void SetLimit(int64_t limit);  // removes nothing
    int64_t GetLimit() const;

private:
    struct Slot;
    struct Shard;
    struct Entry;
    Shard& myShard();
    void added();
    std::vector<Entry> newest() const;

    static constexpr unsigned kShards = 16;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<int64_t> limit_;
    // How many of the newest items the stack holds: grows by one with each Add up to the limit
    // and drops to the limit at the first Add after the limit was lowered.
    std::atomic<int64_t> visible_{0};
};

// One recorded event. id 0 means "not from a DNS query" and renders without "(id)".
class HistoryItem final : public StackItem {
public:
    HistoryItem(uint16_t id, std::string domain, std::string source, std::string note, TimePoint createdAt);
    std::string String() const override;

    uint16_t id;
    std::string domain;
    std::string source;
    std::string note;
    TimePoint createdAt;
};

std::shared_ptr<const HistoryItem> newHistoryItem(uint16_t id, std::string domain, std::string source,
                                                  std::string note);

// The text line of a history record.
std::string historyLine(uint16_t id, std::string_view domain, std::string_view source, std::string_view note,
                        TimePoint createdAt);

struct Histories {
    Stack queryHistory;
    Stack blockedHistory;
    Stack relayedHistory;
    Stack errorHistory;
    Stack timeoutHistory;
    Stack requestHistory;
};

// "Initializing history" at debug level; every stack gets `limit`.
void initializeHistory(Histories& histories, int64_t limit);
void setHistoryLimit(Histories& histories, int64_t limit);

}  // namespace sv
