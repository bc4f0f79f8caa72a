// Bounded histories: newest-first lists of immutable event records, one text line each.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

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

    void Add(std::shared_ptr<const StackItem> item);  // newest first; cut to the limit
    int64_t Count() const;
    std::vector<std::shared_ptr<const StackItem>> List() const;
    std::vector<std::string> ListStrings() const;
    std::string ListString() const;
    void SetLimit(int64_t limit);  // removes nothing
    int64_t GetLimit() const;

private:
    mutable std::shared_mutex mu_;
    std::deque<std::shared_ptr<const StackItem>> items_;
    int64_t limit_;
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
