// The compiled local names and the look-up of one query name.
#include "localnames/local_names.h"

#include <algorithm>
#include <map>
#include <set>

#include "localnames/private_reverse.h"

namespace sv::localnames {
namespace {

constexpr std::string_view kWildcardPrefix = "*.";

bool isWildcard(std::string_view owner) { return owner.substr(0, 2) == kWildcardPrefix; }

std::string_view parentOf(std::string_view name) {
    size_t dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string_view lastLabelOf(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

LocalMatch only(LocalVerdict verdict) {
    LocalMatch m;
    m.verdict = verdict;
    return m;
}

LocalMatch forwardTo(const Forwarder& forwarder) {
    LocalMatch m;
    m.verdict = LocalVerdict::Forward;
    m.forwarder = &forwarder;
    return m;
}

CompiledRecord compiled(const LocalRecord& r) {
    CompiledRecord c;
    c.type = static_cast<uint16_t>(r.type);
    c.ttl = r.ttl;
    c.rdata = recordRdata(r);
    if (auto target = recordTarget(r)) c.target = *target;
    return c;
}

bool holdsSame(const std::vector<LocalRecord>& records, const LocalRecord& r) {
    return std::any_of(records.begin(), records.end(), [&](const LocalRecord& o) { return o.sameRecord(r); });
}

// The PTR record that answers the reverse look-up of an A or AAAA record.
std::optional<LocalRecord> pointerFor(const LocalRecord& r) {
    if (isWildcard(r.name) || (r.type != RecordType::A && r.type != RecordType::AAAA)) return std::nullopt;
    std::string reverse = reverseNameOf(r.data);
    if (reverse.empty()) return std::nullopt;
    return LocalRecord{reverse, RecordType::PTR, r.ttl, r.name};
}

}  // namespace

std::shared_ptr<const LocalNames> LocalNames::compile(const LocalNamesData& data, const std::vector<LocalRecord>& hosts) {
    auto out = std::shared_ptr<LocalNames>(new LocalNames());
    LocalNames& ln = *out;
    ln.privateReverse_ = data.answerPrivateReverse;

    // Records by owner; the user's first, then the hosts files' where they fit beside them.
    std::map<std::string, std::vector<LocalRecord>> owners;
    std::set<std::string> cnames;
    for (const LocalRecord& r : data.records) {
        owners[r.name].push_back(r);
        if (r.type == RecordType::CNAME) cnames.insert(r.name);
    }
    std::vector<LocalRecord> pointers;
    for (const LocalRecord& r : hosts) {
        std::vector<LocalRecord>& list = owners[r.name];
        if (cnames.count(r.name) || (r.type == RecordType::CNAME && !list.empty())) {
            ++ln.skippedHosts_;
            continue;
        }
        if (holdsSame(list, r)) continue;
        list.push_back(r);
        if (auto p = pointerFor(r)) pointers.push_back(*p);
    }
    if (data.publishPtr) {
        for (const LocalRecord& r : data.records)
            if (auto p = pointerFor(r)) pointers.push_back(*p);
    }
    // A reverse name with PTR records of the user's own keeps exactly those.
    std::set<std::string> ownPointers;
    for (const LocalRecord& r : data.records)
        if (r.type == RecordType::PTR) ownPointers.insert(r.name);
    for (const LocalRecord& p : pointers) {
        if (ownPointers.count(p.name) || cnames.count(p.name)) continue;
        std::vector<LocalRecord>& list = owners[p.name];
        if (!holdsSame(list, p)) list.push_back(p);
    }

    for (auto& [owner, list] : owners) {
        if (list.empty()) continue;
        std::stable_sort(list.begin(), list.end(),
                         [](const LocalRecord& a, const LocalRecord& b) { return a.type < b.type; });
        auto first = static_cast<uint32_t>(ln.records_.size());
        for (const LocalRecord& r : list) ln.records_.push_back(compiled(r));
        auto count = static_cast<uint32_t>(list.size());
        if (isWildcard(owner)) {
            Node& node = ln.nodes_[owner.substr(2)];
            node.wildFirst = first;
            node.wildCount = count;
        } else {
            Node& node = ln.nodes_[owner];
            node.first = first;
            node.count = count;
        }
    }
    for (const std::string& zone : data.zones) ln.nodes_[zone].zone = true;
    ln.forwarders_ = data.forwarders;
    for (size_t i = 0; i < ln.forwarders_.size(); ++i)
        ln.nodes_[ln.forwarders_[i].domain].forwarder = static_cast<int32_t>(i);

    // The names between a zone's apex and the names with records exist, though empty: they
    // answer NODATA, not NXDOMAIN, or a resolver would take the names below them for absent
    // too (RFC 8020).
    auto isZone = [&](std::string_view name) {
        const Node* node = ln.nodes_.find(name);
        return (node && node->zone) || (ln.privateReverse_ && isPrivateReverseZone(name));
    };
    for (const auto& [owner, list] : owners) {
        if (list.empty()) continue;
        std::vector<std::string_view> between;
        // For "*.x" that starts at x itself.
        std::string_view name = parentOf(owner);
        while (!name.empty() && !isZone(name)) {
            between.push_back(name);
            name = parentOf(name);
        }
        if (name.empty()) continue;  // in no local zone
        for (std::string_view n : between) ln.nodes_[n].exists = true;
    }

    std::set<std::string> labels;
    ln.nodes_.forEach([&](std::string_view name, const Node&) { labels.insert(std::string(lastLabelOf(name))); });
    if (ln.privateReverse_) labels.insert("arpa");
    ln.lastLabels_.assign(labels.begin(), labels.end());
    auto mark = [&ln](char c) { ln.lastChars_[static_cast<unsigned char>(c)] = true; };
    for (const std::string& label : ln.lastLabels_) {
        if (label.empty()) {
            ln.lastChars_.fill(true);  // the root: every name may end there
            break;
        }
        char c = label.back();
        mark(c);
        if (c >= 'a' && c <= 'z') mark(static_cast<char>(c - 'a' + 'A'));
        if (c >= 'A' && c <= 'Z') mark(static_cast<char>(c - 'A' + 'a'));
    }
    for (char c : std::string_view("0123456789.\\")) mark(c);
    ln.empty_ = ln.nodes_.empty() && !ln.privateReverse_;
    return out;
}

bool LocalNames::knownLastLabel(std::string_view label) const {
    // Beyond a handful of top labels a hash look-up per suffix is as cheap as this filter.
    if (lastLabels_.size() > 8) return true;
    for (const std::string& known : lastLabels_)
        if (namesEqualIgnoringCase(known, label)) return true;
    return false;
}

LocalMatch LocalNames::recordsOf(const Node& node, bool wildcard) const {
    LocalMatch m;
    m.verdict = LocalVerdict::Records;
    m.wildcard = wildcard;
    m.records = wildcard ? std::span<const CompiledRecord>(records_.data() + node.wildFirst, node.wildCount)
                         : std::span<const CompiledRecord>(records_.data() + node.first, node.count);
    return m;
}

LocalMatch LocalNames::find(std::string_view name) const {
    if (empty_) return {};
    // Most names are done at their last character (one trailing dot aside): no local name's top
    // label ends in it.
    std::string_view bare = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
    if (!bare.empty() && !lastChars_[static_cast<unsigned char>(bare.back())]) return {};
    // Then at the top label, unhashed.
    if (!knownLastLabel(NameSuffixes::lastLabelOf(name))) return {};
    NameSuffixes labels(name);
    if (labels.count() == 0) return {};
    if (const Node* exact = nodes_.find(labels.suffix(0))) {
        const Node& node = *exact;
        if (node.count) return recordsOf(node, false);
        if (node.zone || node.exists) return only(LocalVerdict::NoData);
        if (node.forwarder >= 0) return forwardTo(forwarders_[node.forwarder]);
    }
    // The closest enclosing name that says something decides: a wildcard, a local zone or a
    // forwarder's domain.
    for (size_t i = 1; i < labels.count(); ++i) {
        const Node* found = nodes_.find(labels.suffix(i));
        if (!found) continue;
        const Node& node = *found;
        if (node.wildCount) return recordsOf(node, true);
        if (node.zone) return only(LocalVerdict::NxDomain);
        if (node.forwarder >= 0) return forwardTo(forwarders_[node.forwarder]);
    }
    if (privateReverse_) {
        int apex = privateReverseApex(labels);
        if (apex == 0) return only(LocalVerdict::NoData);
        if (apex > 0) return only(LocalVerdict::NxDomain);
    }
    return {};
}

}  // namespace sv::localnames
