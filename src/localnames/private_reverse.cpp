// The locally served reverse zones of RFC 6303 (section 4) and RFC 7793.
#include "localnames/private_reverse.h"

#include "localnames/name_table.h"

namespace sv::localnames {
namespace {

std::vector<std::string> makeZones() {
    std::vector<std::string> zones = {
        // RFC 1918: 10/8, 172.16/12, 192.168/16
        "10.in-addr.arpa",
        "168.192.in-addr.arpa",
        // RFC 5735 and 5737: this network, loopback, link-local, the three documentation
        // networks and the limited broadcast address
        "0.in-addr.arpa",
        "127.in-addr.arpa",
        "254.169.in-addr.arpa",
        "2.0.192.in-addr.arpa",
        "100.51.198.in-addr.arpa",
        "113.0.203.in-addr.arpa",
        "255.255.255.255.in-addr.arpa",
        // ::/128 and ::1/128
        "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa",
        "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa",
        // Unique local addresses as they are handed out (fd00::/8; fc00::/8 was never assigned)
        "d.f.ip6.arpa",
        // Link-local fe80::/10
        "8.e.f.ip6.arpa",
        "9.e.f.ip6.arpa",
        "a.e.f.ip6.arpa",
        "b.e.f.ip6.arpa",
        // Documentation 2001:db8::/32
        "8.b.d.0.1.0.0.2.ip6.arpa",
    };
    for (int i = 16; i <= 31; ++i) zones.push_back(std::to_string(i) + ".172.in-addr.arpa");
    // Shared address space 100.64/10 (RFC 6598, served locally since RFC 7793)
    for (int i = 64; i <= 127; ++i) zones.push_back(std::to_string(i) + ".100.in-addr.arpa");
    return zones;
}

const NameTable<char>& zoneSet() {
    static const NameTable<char> set = [] {
        NameTable<char> table;
        for (const std::string& zone : privateReverseZones()) table[zone] = 1;
        return table;
    }();
    return set;
}

}  // namespace

const std::vector<std::string>& privateReverseZones() {
    static const std::vector<std::string> zones = makeZones();
    return zones;
}

bool isPrivateReverseZone(std::string_view canonical) { return zoneSet().find(canonical) != nullptr; }

int privateReverseApex(const NameSuffixes& name) {
    size_t n = name.count();
    if (n < 3) return -1;
    std::string_view last = name.lastLabel();
    if (!namesEqualIgnoringCase(last, "arpa")) return -1;
    const auto& zones = zoneSet();
    // The longest zone has 34 labels; the shortest 3.
    for (size_t i = n >= 34 ? n - 34 : 0; i + 2 < n; ++i) {
        if (zones.find(name.suffix(i))) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace sv::localnames
