// The configuration parsers on damaged files: every outcome is a value set or an error, never a
// crash, a hang or a read outside the text (the sanitizer build checks the last).
#include <gtest/gtest.h>

#include <random>

#include "config/config_formats.h"

namespace sv {
namespace {

TEST(ConfigParsers, SurviveRandomDamage) {
    const std::pair<std::string_view, std::string> seeds[] = {
        {"properties", "# c\na = b\\\n  c\nkey\\ x:\\u00e9\\t\n! d\nplain\n"},
        {"hcl", "a = \"x\\\"y\" # c\nb = [1, 2.5, true, { c = \"d\" }]\nblk \"l\" { e = -0x1F }\n/* x */ f = 1e3\n"},
        {"json", R"({"a": "b", "n": 8080, "l": [1, {"x": null}], "t": true})"},
        {"toml", "a = \"b\"\nn = 8080\nl = [1, 2]\n[t]\nk = 1979-05-27T07:32:00Z\n"},
        {"yaml", "a: b\nn: 8080\nl: [1, {x: ~}]\nt: True\n"},
    };
    std::mt19937 rng(20160307);
    for (const auto& [ext, seed] : seeds) {
        SCOPED_TRACE(std::string(ext));
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                size_t at = rng() % text.size();
                switch (rng() % 4) {
                    case 0: text[at] = static_cast<char>(rng()); break;                     // flip a byte
                    case 1: text.erase(at, 1 + rng() % 8); break;                           // cut
                    case 2: text.insert(at, 1, "\\\"{[]}=:#/*\n"[rng() % 13]); break;      // syntax char
                    case 3: text.resize(at); break;                                         // truncate
                }
            }
            Result<ConfigValues> r = parseConfigText(ext, text);
            if (r.error) {
                EXPECT_TRUE(r.value.empty()) << "a failed parse yields no values: " << r.error.message();
            }
        }
    }
}

}  // namespace
}  // namespace sv
