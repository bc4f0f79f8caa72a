// Local names: the network's own names, answered here with authority, and the domains whose
// queries go to their own upstream servers.
//
// How a query meets them: the DNS service holds a LocalNamesReader per worker and asks the
// current LocalNames snapshot about the query name (find). The verdict says how the query
// goes on: None, the usual path (filter, cache, relay); Records, an authoritative answer from
// the records found (dns/local_answer.h writes it, following CNAMEs within local data and
// handing a CNAME to a name that is not local back to the usual path); NoData and NxDomain,
// authoritative empty answers (a name in a local zone without records, or a private reverse
// name with the setting on); Forward, a relay to that domain's own upstream list.
//
// The snapshot is compiled off the query path by LocalNamesStore (local_names_store.h) from
// what the admin page and the file keep (records.h) and from the hosts files of data/hosts
// (hosts_file.h), and swapped whole when any of it changes. A look-up never allocates and
// takes no lock; with nothing defined it costs one test.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "localnames/dns_name.h"
#include "localnames/name_table.h"
#include "localnames/records.h"

namespace sv::localnames {

// One record as answers use it.
struct CompiledRecord {
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string rdata;   // wire form, names uncompressed
    std::string target;  // CNAME, PTR, MX, SRV: the name in the data (canonical, "" for the root)
};

enum class LocalVerdict {
    None,      // not a local name: the usual path
    Records,   // the name has local records (maybe none of the asked type: NODATA)
    NoData,    // the name exists here without records: NOERROR, empty, authoritative
    NxDomain,  // under a local zone (or a private reverse zone) and not defined
    Forward,   // goes to `forwarder`'s upstream list
};

struct LocalMatch {
    LocalVerdict verdict = LocalVerdict::None;
    std::span<const CompiledRecord> records;  // Records: all of the owner's, sorted by type
    bool wildcard = false;                    // Records: they come from a "*." owner
    const Forwarder* forwarder = nullptr;     // Forward
};

class LocalNames {
public:
    // `hosts` are records read from hosts files: each A and AAAA gets its PTR whatever the
    // switch says. A hosts record at a name that has a CNAME in `data` is left out.
    static std::shared_ptr<const LocalNames> compile(const LocalNamesData& data,
                                                     const std::vector<LocalRecord>& hosts = {});

    // True when nothing is defined and private reverse look-ups are not answered here: every
    // query takes the usual path.
    bool empty() const { return empty_; }

    // `name` in presentation form as it came in (any case, with or without the trailing dot).
    LocalMatch find(std::string_view name) const;

    size_t recordCount() const { return records_.size(); }
    size_t skippedHostsRecords() const { return skippedHosts_; }
    const std::vector<Forwarder>& forwarders() const { return forwarders_; }

private:
    struct Node {
        uint32_t first = 0, count = 0;          // the name's own records
        uint32_t wildFirst = 0, wildCount = 0;  // the records of "*.<name>"
        int32_t forwarder = -1;
        bool zone = false;    // a local zone's apex
        bool exists = false;  // in a local zone, above names that have records
    };

    bool knownLastLabel(std::string_view label) const;
    LocalMatch recordsOf(const Node& node, bool wildcard) const;

    bool empty_ = true;
    bool privateReverse_ = false;
    std::vector<CompiledRecord> records_;
    NameTable<Node> nodes_;
    std::vector<Forwarder> forwarders_;
    std::vector<std::string> lastLabels_;  // of every name above; a query ending otherwise is not local
    // The last characters of those labels in both cases, and those a name written with an
    // escape or a dot may end in: a query ending in any other is not local.
    std::array<bool, 256> lastChars_{};
    size_t skippedHosts_ = 0;
};

}  // namespace sv::localnames
