// multipart/form-data bodies: what browsers send, what odd senders send, and broken bodies that
// must give no parts at all.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv::http {
namespace {

using namespace std::string_literals;

// A part as "name|filename|content type|content", in the order the map keeps them.
std::vector<std::string> summary(const FormParts& parts) {
    std::vector<std::string> out;
    for (const auto& [key, p] : parts) {
        // The map key and the part's name must agree, so a check on the key alone cannot hide a
        // wrong name.
        EXPECT_EQ(key, p.name);
        out.push_back(p.name + "|" + p.filename + "|" + p.contentType + "|" + p.content);
    }
    return out;
}

TEST(Multipart, SplitsBodiesIntoPartsOrRefusesThemWhole) {
    const std::string browser =
        "--XyZ\r\nContent-Disposition: form-data; name=\"domain\"\r\n\r\nads.example\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"list\"; filename=\"a b.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nline 1\r\n--XyZ not a delimiter\r\n\r\n"
        "--XyZ--\r\n";
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        std::vector<std::string> parts;  // empty: refused
    };
    // The binary case needs the s suffix so the NUL stays in the string, and "\r--b\n" stays
    // content because a delimiter needs a full CRLF before it. The attachment part gives an empty
    // name like the headerless one, and both are kept despite the shared key. Cutting 9 characters
    // drops exactly "--XyZ--\r\n", the closing delimiter. Seventy boundary characters are
    // accepted, seventy-one refuse the body, and so do an empty body or one holding only the
    // closing delimiter.
    const Case cases[] = {
        {"browser form", "multipart/form-data; boundary=XyZ", browser,
         {"domain|||ads.example", "list|a b.txt|text/plain|line 1\r\n--XyZ not a delimiter\r\n"}},
        {"quoted boundary, more parameters", "multipart/form-data; Boundary=\"XyZ\"; charset=utf-8", browser,
         {"domain|||ads.example", "list|a b.txt|text/plain|line 1\r\n--XyZ not a delimiter\r\n"}},
        {"preamble, padding, epilogue, header case",
         "multipart/form-data; boundary=b",
         "ignored\r\n--b \t\r\ncontent-disposition: Form-Data; name=x\r\nCONTENT-TYPE:  a/b \r\n\r\n1\r\n--b--epilogue",
         {"x||a/b|1"}},
        {"a semicolon in a quoted name; filename* is not read", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"a;b\"; filename*=UTF-8''x\r\n\r\nv\r\n--b--",
         {"a;b|||v"}},
        {"no headers, empty content, other disposition", "multipart/form-data; boundary=b",
         "--b\r\n\r\nplain\r\n--b\r\nContent-Disposition: attachment; name=\"n\"\r\n\r\n\r\n--b--\r\n",
         {"|||plain", "|||"}},
        {"binary content", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\0\xff\r--b\n\r\n--b--"s, {"f|||\0\xff\r--b\n"s}},
        {"no closing delimiter", "multipart/form-data; boundary=XyZ", browser.substr(0, browser.size() - 9), {}},
        {"no blank line after the headers", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n--b--\r\n", {}},
        {"delimiter cut short", "multipart/form-data; boundary=b", "--b\r\n\r\nx\r\n--", {}},
        {"no boundary", "multipart/form-data", browser, {}},
        {"empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n\r\nx\r\n----", {}},
        {"open quote", "multipart/form-data; boundary=\"XyZ", browser, {}},
        {"boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
         "--" + std::string(71, 'b') + "\r\n\r\nx\r\n--" + std::string(71, 'b') + "--", {}},
        {"boundary of 70 characters", "multipart/form-data; boundary=" + std::string(70, 'b'),
         "--" + std::string(70, 'b') + "\r\n\r\nx\r\n--" + std::string(70, 'b') + "--", {"|||x"}},
        {"empty body", "multipart/form-data; boundary=b", "", {}},
        {"only the closing delimiter", "multipart/form-data; boundary=b", "--b--\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE labels any failure with the case name, since the same check runs for all of
        // them.
        EXPECT_EQ(summary(parseMultipart(c.contentType, c.body)), c.parts);
    }
}

TEST(Multipart, AtMostSoManyParts) {
    auto body = [](size_t parts) {
        std::string b;
        // Each part ends with CRLF so the next "--b" is a delimiter; the closing "--b--" follows
        // the last one.
        for (size_t i = 0; i < parts; ++i) b += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
        return b + "--b--\r\n";
    };
    EXPECT_EQ(parseMultipart("multipart/form-data; boundary=b", body(kMaxMultipartParts)).size(), kMaxMultipartParts);
    // One part over the cap refuses the whole body rather than returning the first
    // kMaxMultipartParts.
    EXPECT_TRUE(parseMultipart("multipart/form-data; boundary=b", body(kMaxMultipartParts + 1)).empty());
}

}  // namespace
}  // namespace sv::http
