// Filling the query log's row from an answered query.
#include "dns/query_log_entry.h"

#include <algorithm>
#include <cstring>

#include "core/host_port.h"
#include "dns/answer_summary.h"
#include "querylog/query_log.h"

namespace sv {
namespace {

// Both the row's time and its duration are taken in microseconds since the clock's epoch, so their
// difference is also in microseconds.
int64_t micros(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// An IPv4 client reached over an IPv6 socket is logged as the IPv4 address it is.
ClientIp clientIp(const ClientAddress& a) {
    if (a.family == ClientAddress::Family::V4) return ClientIp::v4(a.bytes.data());
    // Any family other than V4 and V6 gives an empty ClientIp.
    if (a.family != ClientAddress::Family::V6) return ClientIp{};
    if (isIPv4Mapped(a.bytes.data())) return ClientIp::v4(a.bytes.data() + 12);
    return ClientIp::v6(a.bytes.data());
}

// None, and any value the switch does not list, becomes Transport::None.
Transport transportOf(dns::RelayRoute::Transport t) {
    switch (t) {
        case dns::RelayRoute::Transport::Udp: return Transport::Udp;
        case dns::RelayRoute::Transport::Tcp: return Transport::Tcp;
        case dns::RelayRoute::Transport::Tls: return Transport::Tls;
        case dns::RelayRoute::Transport::Https: return Transport::Https;
        case dns::RelayRoute::Transport::None: break;
    }
    return Transport::None;
}

// Udp, and any value the switch does not list, becomes Protocol::Udp.
Protocol protocolOf(ClientProtocol p) {
    switch (p) {
        case ClientProtocol::Tcp: return Protocol::Tcp;
        case ClientProtocol::Tls: return Protocol::Tls;
        case ClientProtocol::Https: return Protocol::Https;
        case ClientProtocol::Udp: break;
    }
    return Protocol::Udp;
}

}  // namespace

void fillQueryLogRow(const LoggedVerdict& verdict, std::string_view name, const ClientAddress& client,
                     const AnsweredQuery& answered, QueryLogRow& row) {
    // A single clock reading serves both the row's time and the duration, so the time minus the
    // duration gives the arrival.
    const int64_t now = micros(Clock::now());
    row.time = now;
    // An arrival later than now records 0. A wait longer than UINT32_MAX microseconds (about 71.6
    // minutes) records UINT32_MAX.
    row.duration = static_cast<uint32_t>(std::clamp<int64_t>(now - micros(answered.arrived), 0, UINT32_MAX));
    row.type = answered.type;
    row.cls = answered.cls;
    // The rcode is the low four bits of header byte 3. An answer shorter than a header, such as
    // none sent, records 0.
    row.rcode = answered.answer.size() >= dns::kHeaderSize ? answered.answer[3] & 0xF : 0;
    row.verdict = verdict.verdict;
    row.reasonKind = verdict.reasonKind;
    row.reason.set(verdict.reason);
    row.protocol = protocolOf(answered.protocol);
    row.client = clientIp(client);
    row.clientName.set(answered.clientName);
    row.group.set(answered.group);
    row.name.set(name);
    // Only relayed answers carry a route. Otherwise the transport and upstream are cleared, so a
    // row that was filled before keeps no upstream.
    if (answered.route) {
        row.transport = transportOf(answered.route->transport);
        row.upstream.set(answered.route->upstream);
    } else {
        row.transport = Transport::None;
        row.upstream.set({});
    }
    // The summary is cut to the row's fixed buffer, and its length is kept in one byte.
    row.answer.size = static_cast<uint8_t>(dns::answerSummary(answered.answer, row.answer.bytes, sizeof row.answer.bytes).size());
}

void logAnsweredQuery(QueryLog& log, const LoggedVerdict& verdict, std::string_view name, const ClientAddress& client,
                      const AnsweredQuery& answered) {
    QueryLogRow row;
    fillQueryLogRow(verdict, name, client, answered, row);
    log.record(row);
}

}  // namespace sv
