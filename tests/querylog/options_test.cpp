// The query log's configuration keys.
#include <gtest/gtest.h>

#include "config/config.h"
#include "querylog/query_log_options.h"

namespace sv {
namespace {

// Reads the defaults from a config that sets nothing, then sets one key on a fresh config per case
// and checks all four fields and the error text, so each case also shows that the keys it did not
// set kept their defaults.
TEST(QueryLogOptions, KeysAndTheirDefaults) {
    Config defaults("C:");
    Result<QueryLogOptions> d = queryLogOptions(defaults);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.value.enabled);
    EXPECT_EQ(d.value.path, "C:/ProgramData/Kalnor/Sorvanta/data/querylog.db");
    // The database path from queryLogOptions must be the same one initializePaths derives from the
    // same config.
    EXPECT_EQ(initializePaths(defaults).QueryLog, d.value.path);
    EXPECT_EQ(d.value.clients, ClientLogging::Full);
    EXPECT_EQ(d.value.retentionDays, 30);
    EXPECT_EQ(d.value.maxBytes, int64_t{1} << 30);

    struct Case {
        const char* key;
        const char* value;
        bool enabled;
        ClientLogging clients;
        int64_t days, bytes;
        const char* error;
    };
    // In the cases below, key and value match without regard to case ("querylog", "False",
    // "NONE"). A rejected value leaves its field at the default and yields the error "invalid
    // <key> <value>". Sizes take binary or decimal units, so "500MiB" is 500 << 20 = 524,288,000
    // and "2 GB" is 2,000,000,000. A bare number counts bytes. "1000" and a number too large for
    // int64 are refused.
    const int64_t GiB = int64_t{1} << 30;
    const Case cases[] = {
        {"QueryLog", "off", false, ClientLogging::Full, 30, GiB, ""},
        {"querylog", "False", false, ClientLogging::Full, 30, GiB, ""},
        {"QueryLog", "maybe", true, ClientLogging::Full, 30, GiB, "invalid QueryLog maybe"},
        {"QueryLogClients", "anonymized", true, ClientLogging::Anonymised, 30, GiB, ""},
        {"QueryLogClients", "NONE", true, ClientLogging::None, 30, GiB, ""},
        {"QueryLogClients", "half", true, ClientLogging::Full, 30, GiB, "invalid QueryLogClients half"},
        {"QueryLogRetentionDays", "7", true, ClientLogging::Full, 7, GiB, ""},
        {"QueryLogRetentionDays", "0", true, ClientLogging::Full, 30, GiB, "invalid QueryLogRetentionDays 0"},
        {"QueryLogMaxBytes", "500MiB", true, ClientLogging::Full, 30, 500 << 20, ""},
        {"QueryLogMaxBytes", "2 GB", true, ClientLogging::Full, 30, 2'000'000'000, ""},
        {"QueryLogMaxBytes", "1048576", true, ClientLogging::Full, 30, 1 << 20, ""},
        {"QueryLogMaxBytes", "1000", true, ClientLogging::Full, 30, GiB, "invalid QueryLogMaxBytes 1000"},
        {"QueryLogMaxBytes", "lots", true, ClientLogging::Full, 30, GiB, "invalid QueryLogMaxBytes lots"},
        {"QueryLogMaxBytes", "99999999999999999999", true, ClientLogging::Full, 30, GiB,
         "invalid QueryLogMaxBytes 99999999999999999999"},
    };
    // A new Config per case, so one case's key can never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Config config("C:");
        config.set(c.key, c.value);
        Result<QueryLogOptions> r = queryLogOptions(config);
        EXPECT_EQ(r.value.enabled, c.enabled);
        EXPECT_EQ(r.value.clients, c.clients);
        EXPECT_EQ(r.value.retentionDays, c.days);
        EXPECT_EQ(r.value.maxBytes, c.bytes);
        // A valid value must leave the error message empty, as the "" in those cases demands.
        EXPECT_EQ(r.error.message(), c.error);
    }
}

}  // namespace
}  // namespace sv
