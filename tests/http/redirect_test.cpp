// Router redirects: which paths move, and how the Location is written.
#include "http/redirect.h"

#include <gtest/gtest.h>

namespace sv {
namespace {

TEST(Redirect, UncleanedPathsAndTheBareAssetsPathMove) {
    struct Case {
        const char* path;
        // Dot segments and doubled slashes collapse, an empty or relative path gains a leading
        // slash, and "/assets" gains a trailing one; names like ".a", "..b" and "..." are not dot
        // segments and stay put.
        const char* target;  // nullptr: served as it is
    } cases[] = {
        {"/", nullptr},           {"/ads/x.gif", nullptr}, {"/assets/", nullptr},
        {"/dir/", nullptr},       {"/assets", "/assets/"}, {"//x", "/x"},
        {"/a/./b", "/a/b"},       {"/a/../b", "/b"},       {"/a//b/", "/a/b/"},
        {"/..", "/"},             {"", "/"},               {"/a/.", "/a"},
        {"/a/..", "/"},           {"/a//", "/a/"},         {"x/y", "/x/y"},
        {"/.a/..b/...", nullptr},
    };
    for (const auto& c : cases) {
        auto target = redirectPath(c.path);
        if (c.target == nullptr) EXPECT_FALSE(target) << c.path;
        else EXPECT_EQ(target.value_or("(none)"), c.target) << c.path;
    }
}

TEST(Redirect, LocationIsEscapedAndKeepsTheQuery) {
    // Unreserved characters, sub-delimiters, ':', '@' and '/' pass unchanged; space, '?', '#',
    // '%', CR, LF and each UTF-8 byte become upper-case %XX.
    EXPECT_EQ(escapePath("/a-b_c.d~e/f:g@h!$&'()*+,;="), "/a-b_c.d~e/f:g@h!$&'()*+,;=");
    EXPECT_EQ(escapePath("/a b?c#d%e\r\n\xC3\xA9"), "/a%20b%3Fc%23d%25e%0D%0A%C3%A9");

    http::Request req;
    req.method = "GET";
    req.path = "/a/../b c";
    // The Location comes from the decoded path re-escaped plus the target's query, whose CR LF are
    // percent-encoded so they cannot end the header.
    req.target = "/a/../b%20c?x=1&y=\r\n";
    http::Response res;
    ASSERT_TRUE(redirectUncleanedPath(req, res));
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headerValue("Location"), "/b%20c?x=1&y=%0D%0A");
}

}  // namespace
}  // namespace sv
