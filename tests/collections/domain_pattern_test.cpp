// The domain-format check: fixed verdicts, and agreement with its plain-words rule.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "collections/store.h"

namespace sv {
namespace {

TEST(DomainPattern, Verdicts) {
    struct Case {
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {"ads.example.com", true},
        {"x.yz", true},
        {"x.yz.", true},
        {"localhost", false},
        {"a.b", false},
        {"", false},
        {"0.0.0.0 ads.example.com", true},  // unanchored: the name inside the text passes
        {"127.0.0.1 ads.example.org", true},
        {"ADS.EXAMPLE.COM", false},         // upper case is not a-z
        {"Ads.example.COM", true},          // ...but any lower-case run is enough
        {"1.23", false},
        {"a-.b-c.de", true},
        {"-.de", false},
        {"xn--bcher-kva.example", true},
        {"ex\xc3\xa4mple.de", true},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesPattern(c.text, domainRegex), c.want) << c.text;
}

// The pattern passes a text exactly when it contains a letter or digit, a dot, then two
// lower-case letters somewhere.
bool plainRule(const std::string& s) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (alnum(s[i]) && s[i + 1] == '.' && lower(s[i + 2]) && lower(s[i + 3])) return true;
    return false;
}

TEST(DomainPattern, AgreesWithPlainRuleOnRandomTexts) {
    std::mt19937_64 rng(11);
    const std::string alphabet = "ab1.-Z #";
    for (int i = 0; i < 20000; ++i) {
        std::string s(rng() % 9, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        ASSERT_EQ(matchesPattern(s, domainRegex), plainRule(s)) << '"' << s << '"';
    }
}

TEST(DomainPattern, OtherPatternsAndBadPatterns) {
    EXPECT_TRUE(matchesPattern("abc123", "[0-9]+"));
    EXPECT_FALSE(matchesPattern("abc", "[0-9]+"));
    EXPECT_FALSE(matchesPattern("abc", "(unclosed"));
}

}  // namespace
}  // namespace sv
