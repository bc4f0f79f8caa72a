// The hosts-file reader.
#include "localnames/hosts_file.h"

#include <set>
#include <tuple>

#include "localnames/dns_name.h"

namespace sv::localnames {
namespace {

constexpr size_t kShownProblems = 10;

// Lines are already split at '\n', so every other ASCII whitespace byte separates words.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

HostsParse parseHosts(std::string_view text, uint32_t ttl) {
    HostsParse out;
    // Keyed on the canonical name, type and data that makeRecord returns. A pair that appears
    // again on a later line is dropped quietly and is not counted as a problem.
    std::set<std::tuple<std::string, RecordType, std::string>> seen;
    // badPairs counts every refused word, but only the first kShownProblems get a text, so a file
    // with 40 bad names lists 10.
    auto problem = [&](size_t line, const std::string& what) {
        ++out.badPairs;
        if (out.problems.size() < kShownProblems) out.problems.push_back("line " + std::to_string(line) + ": " + what);
    };
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // With no '\n' left, the rest is the last line. A final '\n' leaves text empty, so it adds
        // no empty line.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && blank(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !blank(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.empty()) continue;
        RecordType type = RecordType::A;
        if (parseIPv6(words[0])) {
            type = RecordType::AAAA;
        } else if (!parseIPv4(words[0])) {
            problem(lineNo, shown(words[0]) + " is not an IPv4 or IPv6 address");
            continue;
        }
        if (words.size() == 1) {
            problem(lineNo, "an address without a name");
            continue;
        }
        for (size_t i = 1; i < words.size(); ++i) {
            // The record's own parser makes the address and the name canonical.
            Result<LocalRecord> r = makeRecord(words[i], typeName(type), std::to_string(ttl), words[0]);
            // A "*." owner is refused here because a hosts name is one host. canonicalName is run
            // again only to get a readable reason, and the generic text stands in when it gives
            // none.
            if (r.error || r.value.name.substr(0, 2) == "*.") {
                std::string why;
                canonicalName(words[i], false, &why);
                problem(lineNo, shown(words[i]) + " " + (why.empty() ? "is not a valid DNS name" : why));
                continue;
            }
            if (!seen.emplace(r.value.name, r.value.type, r.value.data).second) continue;
            out.records.push_back(std::move(r.value));
        }
    }
    return out;
}

}  // namespace sv::localnames
