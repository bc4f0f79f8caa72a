// Test helper: the scripted upstream DNS server.
#include "fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dns/wire.h"
#include "wire_builder.h"

namespace sv::dns::test {
namespace {

int bindLoopback(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads exactly n octets and waits at most five seconds for each read. A timeout, end of stream or
// read error returns false, and the caller loses any octets already read.
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) return false;
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Makes up to 50 tries: UDP takes a kernel-chosen free port, then TCP tries the same number. If
// TCP is taken, the UDP socket is closed at the top of the next try and a new port is drawn, so
// both transports end up sharing port_.
FakeUpstream::FakeUpstream() {
    for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
        if (udp_ >= 0) ::close(udp_);
        udp_ = bindLoopback(SOCK_DGRAM, 0);
        port_ = boundPort(udp_);
        tcp_ = bindLoopback(SOCK_STREAM, port_);
    }
    // After 50 failed tries tcp_ is still -1, and construction fails before any thread starts.
    if (tcp_ < 0) throw std::runtime_error("no free port for the fake upstream");
    ::listen(tcp_, 16);
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    // The thread starts last, once every descriptor it polls exists.
    thread_ = std::thread([this] { run(); });
}

FakeUpstream::~FakeUpstream() {
    // The byte written to the pipe wakes poll at once instead of after its one-second timeout. The
    // thread is joined before the descriptors close, so it never polls a closed one.
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {udp_, tcp_, wake_[0], wake_[1]}) ::close(fd);
}

std::vector<FakeUpstream::Seen> FakeUpstream::seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

size_t FakeUpstream::count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
}

void FakeUpstream::run() {
    while (!stop_) {
        pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 3, 1000) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            // 65535 octets hold any UDP datagram; the buffer is cut to the received size before
            // answer parses it.
            std::vector<uint8_t> buf(65535);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                buf.resize(static_cast<size_t>(n));
                auto out = answer(buf, false);
                // An empty answer means the query is dropped, so nothing is sent back.
                if (!out.empty()) sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        // A TCP connection is served to its end on this thread, so UDP queries wait until that
        // client closes or stays quiet for five seconds.
        if (fds[1].revents & POLLIN) {
            int c = accept(tcp_, nullptr, nullptr);
            if (c >= 0) {
                serveTcp(c);
                ::close(c);
            }
        }
    }
}

// Each message carries the two-octet length prefix of DNS over TCP, and several queries may follow
// on one connection. The loop ends on a read timeout, end of stream or short write.
void FakeUpstream::serveTcp(int fd) {
    for (;;) {
        uint8_t len[2];
        if (!readAll(fd, len, 2)) return;
        std::vector<uint8_t> query(get16(len));
        if (!readAll(fd, query.data(), query.size())) return;
        auto out = answer(query, true);
        // An unanswered query gets no reply, but the connection stays open for the next one.
        if (out.empty()) continue;
        uint8_t prefix[2];
        put16(prefix, static_cast<uint16_t>(out.size()));
        out.insert(out.begin(), prefix, prefix + 2);
        if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    }
}

// Returns the scripted reply or an empty vector. A message that does not parse or has no question
// is dropped without being recorded.
std::vector<uint8_t> FakeUpstream::answer(const std::vector<uint8_t>& query, bool tcp) {
    MessageView m;
    if (parseMessage(Bytes(query), m) != ParseResult::Ok || !m.hasQuestion) return {};
    char text[kMaxNameText];
    std::string name(nameText(m.wire, m.question.start, text));
    {
        std::lock_guard lock(mu_);
        // Every parsed query is recorded before the silent check, so a silent upstream still shows
        // it in seen() and count().
        seen_.push_back({tcp, m.id(), name});
    }
    // first is the leftmost label, e.g. "wrongid" for "wrongid.example."; flags 0x8180 mark a
    // response with RD and RA set and RCODE 0.
    std::string first = name.substr(0, name.find('.'));
    uint16_t id = m.id();
    uint16_t flags = 0x8180 | (m.header.rd() ? 0x0100 : 0);
    std::string qname = name;
    if (first == "silent" || silent_) return {};
    // Reverse look-ups of 127.0.0.N: N=2 has no name, N=3 is never answered, others "host-N.lan".
    if (m.question.type == 12 && name.ends_with(".0.0.127.in-addr.arpa.")) {
        if (first == "3") return {};
        Wire w;
        // For N=2 the answer count is 0 and RCODE 3 is set, so the header matches the records
        // actually written.
        w.header(id, static_cast<uint16_t>(flags | (first == "2" ? 3 : 0)), 1, first == "2" ? 0 : 1)
            .question(name, 12, m.question.cls);
        if (first != "2") w.record(name, 12, 300, nameData("host-" + first + ".lan."));
        return w.b;
    }
    if (first.starts_with("rcode") && first.find("-bare") != std::string::npos) {
        // The number follows "rcode": for "rcode5-bare-wrongid", substr(5) is "5-bare-wrongid" and
        // stoi reads 5. The question count is 0, so the reply is the header alone.
        int rcode = std::stoi(first.substr(5));
        if (first.ends_with("-wrongid")) ++id;
        return Wire().header(id, static_cast<uint16_t>(flags | rcode), 0).b;
    }
    // wrongid adds one to the ID, so 0xFFFF wraps to 0. wrongq echoes "other." plus the name in
    // the question, while the records below keep the queried name.
    if (first == "wrongid") id = static_cast<uint16_t>(id + 1);
    if (first == "wrongq") qname = "other." + name;
    Wire w;
    // Each scripted answer below echoes one question built from qname and the query's type and
    // class, and declares the given answer count.
    auto start = [&](uint16_t fl, uint16_t an) { w.header(id, fl, 1, an).question(qname, m.question.type, m.question.cls); };
    if (first == "nx") {
        start(flags | 3, 0);
    } else if (first == "cname") {
        start(flags, 2);
        w.record(name, 5, 3600, nameData("target." + name)).record("target." + name, 1, 60, {192, 0, 2, 7});
    } else if (first == "tc" && !tcp) {
        start(flags | 0x0200, 0);
    } else if (first == "tc") {
        start(flags, 1);
        w.record(name, 1, 300, {192, 0, 2, 99});
    } else if (first == "big") {
        // The last octet runs from 0 to 39, giving 40 distinct A records.
        start(flags, 40);
        for (uint8_t i = 0; i < 40; ++i) w.record(name, 1, 300, {198, 51, 100, i});
    } else {
        start(flags, 1);
        w.record(name, 1, 300, {192, 0, 2, 1});
    }
    return w.b;
}

}  // namespace sv::dns::test
