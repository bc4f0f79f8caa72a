// Listen addresses of the HTTP servers: the accepted forms, the error texts, and that a port
// another server holds is refused instead of shared.
#include "http/listen_address.h"

#include <gtest/gtest.h>

#include "http/server.h"

#include <string>
#include <vector>

namespace sv {
namespace {

// Each case pairs an input with the host, port or exact error text expected; every error begins
// with "listen tcp " and the input as given, and address-form errors add "address <input>: "
// before the cause.
TEST(ListenAddress, ParsesHostAndPortForms) {
    struct Case {
        std::string text;
        std::string host;
        int port;
        std::string error;
    };
    // A bare port without a colon, an unbracketed IPv6 host and an unclosed bracket fail on the
    // address form; a service name, 70000 or an empty port fail only as "invalid port", while port
    // 0 is accepted.
    const std::vector<Case> cases = {
        {":8053", "", 8053, ""},
        {"127.0.0.1:0", "127.0.0.1", 0, ""},
        {"[::1]:8053", "::1", 8053, ""},
        {"localhost:80", "localhost", 80, ""},
        {"8053", "", 0, "listen tcp 8053: address 8053: missing port in address"},
        {"::1:80", "", 0, "listen tcp ::1:80: address ::1:80: too many colons in address"},
        {"[::1:80", "", 0, "listen tcp [::1:80: address [::1:80: missing ']' in address"},
        {"[::1]:0", "::1", 0, ""},
        {":http", "", 0, "listen tcp :http: invalid port"},
        {":70000", "", 0, "listen tcp :70000: invalid port"},
        {":", "", 0, "listen tcp :: invalid port"},
    };
    for (const Case& c : cases) {
        Result<ListenAddress> r = parseListenAddress(c.text);
        // An empty message means success; host and port are checked only then.
        EXPECT_EQ(r.error.message(), c.error) << c.text;
        if (c.error.empty()) {
            EXPECT_EQ(r.value.host, c.host) << c.text;
            EXPECT_EQ(r.value.port, c.port) << c.text;
        }
    }
}
TEST(ListenAddress, APortAnotherServerHoldsIsRefused) {
    auto answer = http::answerAtOnce([](const http::Request&, http::Response&) {});
    http::Server first(http::Limits{}, answer);
    // Port 0 has the system pick a free port, which listen returns, so the second server can aim
    // at exactly that port.
    Result<int> port = first.listen({"127.0.0.1", 0});
    ASSERT_FALSE(port.error);
    ASSERT_GT(port.value, 0);
    http::Server second(http::Limits{}, answer);
    // The second bind must fail with the system's own text rather than both servers holding the
    // port.
    EXPECT_EQ(second.listen({"127.0.0.1", port.value}).error.message(), "Address already in use");
}

}  // namespace
}  // namespace sv
