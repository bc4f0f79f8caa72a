// The query log's owner: the rings, the writer thread and the readers.
#include "querylog/query_log.h"

#include <chrono>

#include "core/log.h"

namespace sv {

QueryLog::QueryLog(QueryLogOptions options)
    : options_(std::move(options)),
      rings_(options_.ringCapacity),
      reader_(options_.path, &shared_.generation) {
    shared_.reader = &reader_;
    if (!options_.enabled) {
        shared_.status.setKind(QueryLogState::Kind::Off);
        return;
    }
    accepting_.store(true);
    writer_ = std::thread([this] { writerThread(); });
}

QueryLog::~QueryLog() { stop(); }

void QueryLog::stop() {
    accepting_.store(false);
    stop_.store(true, std::memory_order_release);
    if (writer_.joinable()) writer_.join();
}

void QueryLog::writerThread() {
    // A failure that escapes the writer is logged, and a fresh writer takes over the file.
    while (!stop_.load(std::memory_order_acquire)) {
        try {
            QueryLogWriter writer(options_, shared_);
            writer.run(rings_, stop_);
            return;
        } catch (const std::exception& e) {
            logUnexpected(std::string("query log writer: ") + e.what());
        } catch (...) {
            logUnexpected("query log writer: unknown failure");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

QueryLogState QueryLog::state() const {
    QueryLogState s = shared_.status.read();
    s.rowsWritten = shared_.written.load();
    s.rowsDropped = shared_.dropped.load() + rings_.dropped();
    s.pauses = shared_.pauses.load();
    s.writerCpuNanos = shared_.writerCpuNanos.load();
    return s;
}

}  // namespace sv
