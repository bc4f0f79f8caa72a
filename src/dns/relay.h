// The relay client: one query exchanged with the upstream server over UDP, and once more over
// TCP when the UDP answer is truncated. Every exchange has its own fresh sockets and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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

// `address` is "host:port" ("[v6]:port" for IPv6). `query` must be a checked message with a
// question.
void relayExchange(net::io_context& io, const std::string& address, std::vector<uint8_t> query,
                   const RelayTimeouts& timeouts, RelayDone done);

// The upstream address is split by the shared host:port parser; the errors read like
// "address 8.8.8.8:5353:53: too many colons in address".
using sv::splitHostPort;

// Whether `answer` answers `query` (its ID and question); `m` gets the decoded answer. The error
// is Generic: the relay's "Unknown Query Error" class.
Error checkRelayAnswer(const MessageView& query, Bytes answer, MessageView& m);

}  // namespace sv::dns
