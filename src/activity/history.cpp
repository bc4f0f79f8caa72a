// Bounded histories: the Stack container, the history record and its text line.
#include "activity/history.h"

#include <mutex>

#include "core/log.h"

namespace sv {

Stack::Stack(int64_t limit) : limit_(limit) {}

void Stack::Add(std::shared_ptr<const StackItem> item) {
    std::shared_ptr<const StackItem> dropped;  // released after the lock, not under it
    std::unique_lock lock(mu_);
    items_.push_front(std::move(item));
    while (static_cast<int64_t>(items_.size()) > limit_ && !items_.empty()) {
        dropped = std::move(items_.back());
        items_.pop_back();
    }
    lock.unlock();
}

int64_t Stack::Count() const {
    std::shared_lock lock(mu_);
    return static_cast<int64_t>(items_.size());
}

std::vector<std::shared_ptr<const StackItem>> Stack::List() const {
    std::shared_lock lock(mu_);
    return {items_.begin(), items_.end()};
}

std::vector<std::string> Stack::ListStrings() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item->String());
    return out;
}

std::string Stack::ListString() const {
    std::string out;
    {
        std::shared_lock lock(mu_);
        for (const auto& item : items_) out += item->String();
    }
    size_t begin = out.find_first_not_of('\n');
    if (begin == std::string::npos) return {};
    size_t end = out.find_last_not_of('\n');
    return out.substr(begin, end - begin + 1);
}

void Stack::SetLimit(int64_t limit) {
    std::unique_lock lock(mu_);
    limit_ = limit;
}

int64_t Stack::GetLimit() const {
    std::shared_lock lock(mu_);
    return limit_;
}

HistoryItem::HistoryItem(uint16_t id, std::string domain, std::string source, std::string note,
                         TimePoint createdAt)
    : id(id), domain(std::move(domain)), source(std::move(source)), note(std::move(note)), createdAt(createdAt) {}

std::string HistoryItem::String() const {
    std::string when = formatDisplayTime(createdAt);
    if (id != 0) return format("%s - [%s] (%d) %s %s\n", when, source, id, domain, note);
    return format("%s - [%s] %s %s\n", when, source, domain, note);
}

std::shared_ptr<const HistoryItem> newHistoryItem(uint16_t id, std::string domain, std::string source,
                                                  std::string note) {
    return std::make_shared<const HistoryItem>(id, std::move(domain), std::move(source), std::move(note),
                                               Clock::now());
}

void initializeHistory(Histories& histories, int64_t limit) {
    log::debug("Initializing history");
    setHistoryLimit(histories, limit);
}

void setHistoryLimit(Histories& histories, int64_t limit) {
    for (Stack* stack : {&histories.queryHistory, &histories.blockedHistory, &histories.relayedHistory,
                         &histories.errorHistory, &histories.timeoutHistory, &histories.requestHistory})
        stack->SetLimit(limit);
}

}  // namespace sv
