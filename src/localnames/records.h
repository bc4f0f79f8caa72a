// What the user defines: local records, local zones, conditional forwarders and the two
// switches; each entry checked and made canonical as it comes in, and the whole set checked
// before anything is kept, so a bad entry never lands halfway.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"

namespace sv::localnames {

enum class RecordType : uint16_t { A = 1, CNAME = 5, PTR = 12, MX = 15, TXT = 16, AAAA = 28, SRV = 33 };

inline constexpr uint32_t kDefaultTtl = 300;
inline constexpr uint32_t kMaxTtl = 2147483647;  // RFC 2181

std::string_view typeName(RecordType type);
std::optional<RecordType> parseRecordType(std::string_view text);  // "A", "aaaa", ...
// The types in the order the page offers them.
const std::vector<RecordType>& recordTypes();

// One record: canonical owner (lower case, no trailing dot, may begin "*."), type, TTL and the
// data in presentation form ("192.168.1.10", "10 mail.home.arpa", "\"v=spf1 -all\"").
struct LocalRecord {
    std::string name;
    RecordType type = RecordType::A;
    uint32_t ttl = kDefaultTtl;
    std::string data;

    bool sameRecord(const LocalRecord& o) const { return name == o.name && type == o.type && data == o.data; }
    bool operator==(const LocalRecord&) const = default;
};

// A domain suffix whose queries go to its own upstream servers, written as the main upstream
// list is: entries separated by commas ("192.168.1.1", "[fd00::1]:53", "tls://host#name",
// "https://host/dns-query").
struct Forwarder {
    std::string domain;
    std::string upstreams;  // the entries, trimmed and joined with ", "

    std::vector<std::string> entries() const;
    bool operator==(const Forwarder&) const = default;
};

struct LocalNamesData {
    std::vector<LocalRecord> records;
    std::vector<std::string> zones;  // canonical names
    std::vector<Forwarder> forwarders;
    bool publishPtr = true;             // A and AAAA records also answer the reverse look-up
    bool answerPrivateReverse = false;  // "Answer private reverse lookups locally"

    bool operator==(const LocalNamesData&) const = default;
};

// Checks one upstream entry; the error text says what is wrong with it.
using UpstreamCheck = std::function<Error(std::string_view entry)>;

// The forms the DNS service's upstream parser takes: address, address:port, [v6], [v6]:port, a
// bare IPv6 address, tls://host[:port][#name], https://host[:port][/path]; a host is an IP
// address or a host name.
Error checkUpstreamEntry(std::string_view entry);

// The record typed into the page or read from the file, canonical, or the reason it is refused
// (texts beginning "Error:  " for the page). An empty TTL means 300. A PTR's owner may be typed
// as the address it names.
Result<LocalRecord> makeRecord(std::string_view name, std::string_view type, std::string_view ttl,
                               std::string_view data);
Result<std::string> makeZone(std::string_view name);
Result<Forwarder> makeForwarder(std::string_view domain, std::string_view upstreams, const UpstreamCheck& check);

// The checks that hold between entries, one entry at a time: no CNAME beside other data at one
// name, no record twice, no zone or forwarder twice, no domain both a local zone and a
// forwarder's. A refused entry leaves the checker as it was.
class ConsistencyCheck {
public:
    Error add(const LocalRecord& record);
    Error addZone(const std::string& zone);
    Error addForwarder(const Forwarder& forwarder);

private:
    struct NameUse {
        bool cname = false;
        bool other = false;
    };
    std::set<std::tuple<std::string, RecordType, std::string>> records_;
    std::map<std::string, NameUse> names_;
    std::set<std::string> zones_, domains_;
};

// All of them over the whole set.
Error checkConsistency(const LocalNamesData& data);

// The wire form of a record's data, and the target name in the data of CNAME, PTR, MX and SRV
// records ("" for the root, none for the other types).
std::string recordRdata(const LocalRecord& record);
std::optional<std::string> recordTarget(const LocalRecord& record);

}  // namespace sv::localnames
