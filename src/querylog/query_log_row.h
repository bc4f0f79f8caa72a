// One query-log row as the DNS path hands it over: a fixed-size, trivially copyable record.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace sv {

// How a query was answered.
enum class Verdict : uint8_t { Blocked, Cached, Relayed, Local, Error };
// Why: what blocked it (a list source, a list, a rule) or what failed.
enum class ReasonKind : uint8_t { None, Source, List, Rule, Timeout, Failure };
// How the upstream of a relayed answer was reached.
enum class Transport : uint8_t { None, Udp, Tcp, Tls, Https };
// How the client asked.
enum class Protocol : uint8_t { Udp, Tcp, Tls, Https };

// "blocked", "cached", "relayed", "local", "error".
std::string_view verdictText(Verdict v);
// "", "source", "list", "rule", "timeout", "failure".
std::string_view reasonKindText(ReasonKind k);
// "", "UDP", "TCP", "DoT", "DoH".
std::string_view transportText(Transport t);
// "UDP", "TCP", "DoT", "DoH".
std::string_view protocolText(Protocol p);
// The inverses, for filters taken from a page (case-insensitive); nothing for an unknown text.
std::optional<Verdict> parseVerdict(std::string_view text);
std::optional<ReasonKind> parseReasonKind(std::string_view text);

// A text of at most N bytes kept inline. A longer text is cut at N bytes, backing off to the
// start of a UTF-8 character so the cut never leaves half a character.
template <size_t N>
struct ShortText {
    static_assert(N <= 255, "the length is one byte");
    uint8_t size = 0;
    char bytes[N];  // only the first `size` are set

    void set(std::string_view s) {
        size_t n = s.size();
        if (n > N) {
            n = N;
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        }
        if (n != 0) std::memcpy(bytes, s.data(), n);  // an empty view may have no data pointer
        size = static_cast<uint8_t>(n);
    }
    std::string_view view() const { return {bytes, size}; }
    bool empty() const { return size == 0; }
};

// A client address without its port: IPv4 in the first four bytes, or IPv6; None when unknown.
struct ClientIp {
    enum class Family : uint8_t { None, V4, V6 };
    Family family = Family::None;
    std::array<uint8_t, 16> bytes{};

    static ClientIp v4(const uint8_t* address) {
        ClientIp a;
        a.family = Family::V4;
        std::memcpy(a.bytes.data(), address, 4);
        return a;
    }
    static ClientIp v6(const uint8_t* address) {
        ClientIp a;
        a.family = Family::V6;
        std::memcpy(a.bytes.data(), address, 16);
        return a;
    }
    size_t length() const { return family == Family::V4 ? 4 : family == Family::V6 ? 16 : 0; }
};

struct QueryLogRow {
    int64_t time = 0;       // microseconds since the Unix epoch, when the answer went out
    uint32_t duration = 0;  // microseconds from the query's arrival to its answer
    uint16_t type = 0;
    uint16_t cls = 1;
    uint16_t rcode = 0;
    Verdict verdict = Verdict::Error;
    ReasonKind reasonKind = ReasonKind::None;
    Transport transport = Transport::None;
    Protocol protocol = Protocol::Udp;
    ClientIp client;
    ShortText<63> clientName;  // empty when not known
    ShortText<31> group;       // the client's group; empty when not known
    ShortText<255> name;       // the query name, without the trailing dot
    ShortText<127> reason;     // the list source, list or rule that blocked it; an error's text
    ShortText<63> upstream;    // the upstream that answered a relayed query ("192.0.2.53:53")
    ShortText<95> answer;      // the first addresses or the CNAME target, blank-separated
};

static_assert(std::is_trivially_copyable_v<QueryLogRow>);

}  // namespace sv
