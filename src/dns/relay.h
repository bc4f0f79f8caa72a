// The relay client: one query exchanged with the upstream server over UDP, and once more over
// TCP when the UDP answer is truncated. Every exchange has its own fresh sockets and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/host_port.h"
#include "dns/wire.h"
#include "net/net.h"

namespace sv::dns {

struct RelayTimeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds send{2000};
    std::chrono::milliseconds receive{2000};
};

// Called once, on a pool thread. The error's kind tells the failure classes apart: Timeout,
// Network (with the description), or Generic for an answer that is not the query's (another
// ID or question) or cannot be decoded. An error answer (FORMERR, SERVFAIL, NOTIMP, REFUSED)
// with the query's ID and no question is the query's answer.
using RelayDone = std::function<void(const Error& error, std::vector<uint8_t> answer)>;

// Which upstream a relay reached last and how: the one that answered, or the last one tried.
// `upstream` is valid only while the completion runs.
struct RelayRoute {
    enum class Transport : uint8_t { None, Udp, Tcp, Tls, Https };
    Transport transport = Transport::None;
    std::string_view upstream;  // "192.0.2.53:53", or an encrypted entry as configured
};
// The same completion, also told the route (for the query log and the like).
using RoutedRelayDone = std::function<void(const Error& error, std::vector<uint8_t> answer, const RelayRoute& route)>;

// `address` is "host:port" ("[v6]:port" for IPv6). `query` must be a checked message with a
// question.
void relayExchange(net::io_context& io, const std::string& address, std::vector<uint8_t> query,
                   const RelayTimeouts& timeouts, RelayDone done);
// The same; the route says whether the answer came over UDP or, after a truncated one, TCP.
void relayExchange(net::io_context& io, const std::string& address, std::vector<uint8_t> query,
                   const RelayTimeouts& timeouts, RoutedRelayDone done);

// The upstream address is split by the shared host:port parser; the errors read like
// "address 8.8.8.8:5353:53: too many colons in address".
using sv::splitHostPort;

// Whether `answer` answers `query` (its ID and question); `m` gets the decoded answer. The error
// is Generic: the relay's "Unknown Query Error" class.
Error checkRelayAnswer(const MessageView& query, Bytes answer, MessageView& m);

}  // namespace sv::dns
