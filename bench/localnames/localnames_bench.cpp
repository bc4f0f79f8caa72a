// Cost of local names on the query path, with 10,000 records defined: the look-up of a name
// that is not local (the common case, which must stay nearly free), of local names, and of a
// whole local answer (look-up and writing) beside a whole blocked one (list decision and
// writing), each against the same work with no local names.
//
//   bench_localnames [--records N] [--lookups N] [--only CASE]
//
// Prints ns per operation. Under callgrind (run.sh) the instructions of the measured loops
// alone are counted: collection is switched on around them.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "dns/local_answer.h"
#include "dns/reply.h"
#include "lists/lists.h"
#include "localnames/local_names.h"
#include "state/settings.h"

namespace {

using namespace sv;
using localnames::LocalNames;

// The wire and its parsed view are built once, so the measured loops parse nothing.
struct Query {
    std::vector<uint8_t> wire;
    std::string name;
    dns::MessageView view;
};

// Header ID 0x1234, flags 0x0100 (RD), one question. Each dot-separated part becomes a
// length-prefixed label, then the root byte, the type and class IN; only the low byte of the type
// is written.
Query makeQuery(const std::string& name, uint16_t type) {
    Query q;
    q.name = name;
    q.wire = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.wire.push_back(static_cast<uint8_t>(dot - start));
        q.wire.insert(q.wire.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    q.wire.insert(q.wire.end(), {0, 0, static_cast<uint8_t>(type), 0, 1});
    dns::parseMessage(dns::Bytes(q.wire), q.view);
    return q;
}

// The pattern gets i and i % 250 + 1; a pattern with one %d ignores the second. For i = 5,
// "%d.%d.0.10.in-addr.arpa" gives "5.6.0.10.in-addr.arpa", the reverse name of 10.0.6.5.
std::vector<Query> queries(const char* pattern, int count, uint16_t type) {
    std::vector<Query> out;
    char buf[256];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, pattern, i, i % 250 + 1);
        out.push_back(makeQuery(buf, type));
    }
    return out;
}

std::shared_ptr<const LocalNames> homeNetwork(int records) {
    localnames::LocalNamesData d;
    char name[64], address[32];
    for (int i = 0; i < records; ++i) {
        std::snprintf(name, sizeof name, "host-%d.home.arpa", i);
        std::snprintf(address, sizeof address, "10.%d.%d.%d", i >> 16 & 255, i >> 8 & 255, i & 255);
        d.records.push_back(localnames::makeRecord(name, "A", "", address).value);
    }
    d.records.push_back(localnames::makeRecord("*.dev.example", "A", "", "10.0.0.5").value);
    d.zones = {"home.arpa"};
    d.forwarders = {{"corp.example", "10.0.0.53"}};
    return LocalNames::compile(d);
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each result is added into a volatile, so the compiler cannot drop the operations being timed.
volatile size_t sink;

template <class F>
double measure(const std::vector<Query>& qs, long lookups, F&& op) {
    // One untimed pass over every query warms the caches before the clock starts.
    for (const Query& q : qs) sink = sink + op(q);  // warm
    double t0 = now();
    // Brackets only the timed loop for callgrind; without the header the macro expands to nothing.
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < lookups; ++i) sink = sink + op(qs[static_cast<size_t>(i) % qs.size()]);
    CALLGRIND_TOGGLE_COLLECT;
    return (now() - t0) * 1e9 / static_cast<double>(lookups);
}

}  // namespace

int main(int argc, char** argv) {
    int records = 10000;
    long lookups = 5'000'000;
    const char* only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--records")) records = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lookups")) lookups = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    // Compiled from empty data: the baseline with no local names defined.
    auto none = LocalNames::compile({});
    auto local = homeNetwork(records);

    // The blocked path's decision: a downloaded blocklist of as many names, traversal on.
    Lists lists;
    Settings settings;
    char name[64];
    for (int i = 0; i < records; ++i) {
        std::snprintf(name, sizeof name, "ads-%d.tracker.com", i);
        (void)lists.blocklist.Add(name, domainRegex);
    }

    std::vector<Query> notLocal = queries("www.site-%d.com", 1000, 1);
    std::vector<Query> notLocalArpa = queries("%d.%d.8.8.in-addr.arpa", 1000, 12);
    std::vector<Query> exact = queries("host-%d.home.arpa", 1000, 1);
    std::vector<Query> missing = queries("nohost-%d.home.arpa", 1000, 1);
    std::vector<Query> wildcard = queries("web-%d.dev.example", 1000, 1);
    std::vector<Query> reverse = queries("%d.%d.0.10.in-addr.arpa", 1000, 12);
    std::vector<Query> blocked = queries("ads-%d.tracker.com", 1000, 1);

    auto lookupIn = [](const std::shared_ptr<const LocalNames>& ln) {
        // Captures ln by reference, which holds because none and local live until main returns.
        return [&ln](const Query& q) { return static_cast<size_t>(ln->find(q.name).verdict); };
    };
    static uint8_t out[65535];
    auto localAnswer = [&](const Query& q) {
        localnames::LocalMatch m = local->find(q.name);
        return dns::writeLocalAnswer(q.view, *local, m, out, sizeof out, 512).length;
    };
    auto blockedAnswer = [&](const Query& q) {
        bool b = domainBlocked(lists, settings, q.name);
        // A name that is not blocked writes nothing and counts 0 bytes.
        return b ? dns::writeAddressAnswer(q.view, dns::IPv4{192, 168, 1, 2}, out) : 0;
    };

    struct Case {
        const char* id;
        const char* what;
        std::function<double()> run;
    } cases[] = {
        {"none", "not local, no local names defined", [&] { return measure(notLocal, lookups, lookupIn(none)); }},
        {"miss", "not local, 10,000 records defined", [&] { return measure(notLocal, lookups, lookupIn(local)); }},
        {"miss-arpa", "not local reverse name, same top label as the records",
         [&] { return measure(notLocalArpa, lookups, lookupIn(local)); }},
        {"exact", "local name (look-up)", [&] { return measure(exact, lookups, lookupIn(local)); }},
        {"nxdomain", "name in the local zone, undefined (look-up)", [&] { return measure(missing, lookups, lookupIn(local)); }},
        {"wildcard", "wildcard name (look-up)", [&] { return measure(wildcard, lookups, lookupIn(local)); }},
        {"reverse", "PTR from an A record (look-up)", [&] { return measure(reverse, lookups, lookupIn(local)); }},
        {"local-answer", "local answer: look-up and writing", [&] { return measure(exact, lookups, localAnswer); }},
        {"blocked-answer", "blocked answer: list decision and writing",
         [&] { return measure(blocked, lookups, blockedAnswer); }},
    };
    std::printf("%d local records, %ld operations per case\n", records, lookups);
    for (Case& c : cases) {
        // With --only, only the case with that id runs; an unknown id runs none.
        if (only && std::strcmp(only, c.id) != 0) continue;
        std::printf("%-15s %8.1f ns/op  %s\n", c.id, c.run(), c.what);
    }
    return 0;
}
