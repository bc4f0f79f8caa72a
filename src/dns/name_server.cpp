// The name server: the thread pool, the four listeners and the handler registration.
#include "dns/name_server.h"

#include <asio.hpp>

#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "core/log.h"
#include "core/port_owner.h"
#include "core/process_limits.h"
#include "core/threads.h"
#include "dns/listeners.h"

namespace sv {

// The worker threads and their event loops. Linux: a loop per thread, so a socket's reads and
// the relays its queries start stay on one core without hand-offs between threads. Windows: one
// loop run by every thread, as its completion port spreads the work by itself.
struct NameServer::Pool {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    Workers workers;  // the loop of each worker thread, in thread order

    explicit Pool(unsigned threads) {
#ifdef _WIN32
        loops.push_back(std::make_unique<asio::io_context>(static_cast<int>(threads)));
#else
        for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
#endif
        for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
        for (unsigned i = 0; i < threads; ++i) workers.push_back(loops[i % loops.size()].get());
    }

    void start() {
        for (asio::io_context* loop : workers) threads.emplace_back([loop] { serve(*loop); });
    }

    static void serve(asio::io_context& loop) {
        setCurrentWorker(&loop);
        threadShard();  // taken at once, so the workers count and record into shards of their own
        runLoop(loop, "unknown failure on a name server thread");
    }

    // One empty handler through every loop: what was queued before it (the answers of the last
    // relays) has been sent by then. Gives up at `deadline`.
    void settle(std::chrono::steady_clock::time_point deadline) {
        struct Round {
            std::mutex mu;
            std::condition_variable done;
            size_t left;
        };
        auto round = std::make_shared<Round>();
        round->left = loops.size();
        for (auto& loop : loops)
            asio::post(*loop, [round] {
                std::lock_guard lock(round->mu);
                if (--round->left == 0) round->done.notify_all();
            });
        std::unique_lock lock(round->mu);
        round->done.wait_until(lock, deadline, [&] { return round->left == 0; });
    }

    void stop() {
        guards.clear();
        for (auto& loop : loops) loop->stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

NameServer::NameServer(const DnsContext& ctx, unsigned threads) : ctx_(ctx) {
    if (threads == 0) threads = usableCores();
    pool_ = std::make_unique<Pool>(threads);
    handler_ = std::make_unique<QueryHandler>(ctx_, *pool_->workers.front());
    pool_->start();
}

NameServer::~NameServer() {
    stop(std::chrono::milliseconds(0));
    udp4_.reset();
    udp6_.reset();
    tcp4_.reset();
    tcp6_.reset();
    pool_.reset();  // destroys whatever handlers were still queued, with the objects they hold
    handler_.reset();
}

void NameServer::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (tcp6_) tcp6_->stop();
    if (tcp4_) tcp4_->stop();
    if (udp6_) udp6_->stop();
    if (udp4_) udp4_->stop();
    while (handler_->relaysInFlight() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool_->settle(deadline);
    stopping_ = true;
    handler_->upstreams().stop();  // encrypted upstreams post to the loops
    pool_->stop();
}

void NameServer::initializeNameServer() { registered_ = handler_.get(); }

Error NameServer::startUdp(bool v6, const char* prefix, std::unique_ptr<UdpListener>& slot) {
    Error error;
    try {
        const Result<uint16_t>& port = ctx_.config.dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_unique<UdpListener>(pool_->workers, ListenerShared{&registered_, &stopping_});
            asio::ip::udp::endpoint at(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = std::move(listener);
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) {
        error = explainBindFailure(std::move(error), PortTransport::Udp, ctx_.config.dnsPort().value);
        log::critical(prefix, error.message());
    }
    return error;
}

Error NameServer::startTcp(bool v6, const char* prefix, std::shared_ptr<TcpListener>& slot) {
    Error error;
    try {
        const Result<uint16_t>& port = ctx_.config.dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_shared<TcpListener>(pool_->workers, ListenerShared{&registered_, &stopping_}, prefix);
            asio::ip::tcp::endpoint at(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = listener;
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) {
        error = explainBindFailure(std::move(error), PortTransport::Tcp, ctx_.config.dnsPort().value);
        log::critical(prefix, error.message());
    }
    return error;
}

Error NameServer::startUDP4NameServer() {
    return startUdp(false, "Failed to setup the local UDP4 name server: ", udp4_);
}
Error NameServer::startUDP6NameServer() {
    return startUdp(true, "Failed to setup the local UDP6 name server: ", udp6_);
}
Error NameServer::startTCP4NameServer() {
    return startTcp(false, "Failed to setup the local TCP4 name server: ", tcp4_);
}
Error NameServer::startTCP6NameServer() {
    return startTcp(true, "Failed to setup the local TCP6 name server: ", tcp6_);
}

uint16_t NameServer::udp4Port() const { return udp4_ ? udp4_->port() : 0; }
uint16_t NameServer::udp6Port() const { return udp6_ ? udp6_->port() : 0; }
uint16_t NameServer::tcp4Port() const { return tcp4_ ? tcp4_->port() : 0; }
uint16_t NameServer::tcp6Port() const { return tcp6_ ? tcp6_->port() : 0; }

}  // namespace sv
