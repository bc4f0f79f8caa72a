// The web admin's building blocks without a server: Base64 with its error offsets, the flash
// cookie's codec, figures, form parsing, listen addresses, the same-origin rule and the
// dashboard's notices.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "admin/base64.h"
#include "admin/cookie_store.h"
#include "admin/figures.h"
#include "admin/form.h"
#include "admin/login_guard.h"
#include "admin/middleware.h"
#include "admin/notices.h"
#include "core/process_limits.h"
#include "http/listen_address.h"
#include "http/message.h"
#include "http/multipart.h"

namespace sv {
namespace {

TEST(Base64, DecodesStandardTextWithFill) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"YWUkaM59x0YpbvG0", "admin:secret"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWRt\r\naW4=", "admin"},  // line ends are skipped
    };
    for (const Case& c : cases) {
        Result<std::string> r = decodeBase64(c.in);
        EXPECT_FALSE(r.error) << c.in << ": " << r.error.message();
        EXPECT_EQ(r.value, c.out) << c.in;
    }
}

// Each expected offset is where decoding stops. "YWRtaW4" has seven bytes: the first four decode,
// and the remaining three form a quantum that starts at byte 4. "YQ=" reports 3, the place where
// the second "=" should stand.
TEST(Base64, NamesTheFirstBadByte) {
    struct Case {
        std::string in;
        size_t offset;
    };
    const std::vector<Case> cases = {
        {"!!!!", 0},       // not in the alphabet
        {"YWRtaW4", 4},    // missing fill: the quantum that ended early
        {"YQ", 0},         // fill required
        {"Y", 0},          // a single byte of a quantum
        {"YQ=", 3},        // only one "=" where two are needed
        {"YQ==YQ==", 4},   // text after the fill
        {"=AAA", 0},       // fill in first place
        {"Y===", 1},       // fill in second place
        {"YWI=x", 4},      // garbage after the fill
        {"YW-_", 2},       // URL-safe letters are not standard
    };
    for (const Case& c : cases) {
        Result<std::string> r = decodeBase64(c.in);
        // The whole message is compared, so its wording and its offsets are part of what callers
        // may rely on.
        EXPECT_EQ(r.error.message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    }
}

TEST(Base64, UrlSafeRoundTripsEveryByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The lengths cover every remainder modulo 3 at both ends of the byte table: 254 leaves 2, 255
    // leaves 0 and 256 leaves 1. So each fill case is encoded and decoded back.
    for (size_t n : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        std::string in = bytes.substr(0, n);
        std::string text = encodeBase64Url(in);
        EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
        // The URL-safe encoder still pads with "=", so its output always comes in whole quanta of
        // four.
        EXPECT_EQ(text.size() % 4, 0u);
        Result<std::string> back = decodeBase64Url(text);
        EXPECT_FALSE(back.error);
        EXPECT_EQ(back.value, in);
    }
    // "admin:pa:ss" is 11 bytes, three full groups plus two bytes, so it ends with exactly one
    // "=".
    EXPECT_EQ(encodeBase64("admin:pa:ss"), "YWRtaW46cGE6c3M=");
}

// A cookie store whose clock the test sets.
struct Clocked {
    // A fixed start time lets the tests predict the stamped time and the Expires date, and move
    // the clock forward by exact amounts.
    int64_t now = 1700000000;
    // The lambda captures this, so the store reads the member now on every call and sees the
    // test's changes. It also ties the store to this object's address.
    CookieStore store{"0123456789abcdef0123456789abcdef", [this] { return now; }};
};

TEST(CookieStore, RoundTripsTheOrderedFlashes) {
    Clocked c;
    // The values include markup and a doubled blank, to show that the flash texts come back byte
    // for byte and in their order.
    CookieValues values{{std::string(CookieStore::kFlashKey), {"first", "second <b>", "Error:  Invalid Domain Format"}}};
    Result<std::string> value = c.store.encode(values);
    ASSERT_FALSE(value.error);
    // "+", "/", ";", "," and blanks would need quoting in a Set-Cookie value, so none may appear.
    EXPECT_EQ(value.value.find_first_of("+/;, "), std::string::npos);  // safe as a cookie value
    Result<CookieValues> back = c.store.decode(value.value);
    ASSERT_FALSE(back.error) << back.error.message();
    EXPECT_EQ(back.value, values);

    // The outer layer is "T|P|M" with the time made and a 32-byte signature.
    std::string whole = decodeBase64Url(value.value).value;
    // Ten digits of the time plus the separator make the first 11 bytes.
    EXPECT_EQ(whole.substr(0, 11), "1700000000|");
    // The signature is the field after the last separator and is held as 32 raw bytes, not as
    // text.
    EXPECT_EQ(whole.size() - whole.rfind('|') - 1, 32u);
}

TEST(CookieStore, RefusesWhatItDidNotMakeOrWhatIsTooOld) {
    Clocked c;
    CookieValues values{{std::string(CookieStore::kFlashKey), {"hello"}}};
    std::string good = c.store.encode(values).value;
    std::string whole = decodeBase64Url(good).value;

    std::string tamperedPayload = whole;
    // Bytes 0 to 10 are the time and its separator, so byte 12 lies inside the payload. Swapping
    // between 'A' and 'B' guarantees a change.
    tamperedPayload[12] = tamperedPayload[12] == 'A' ? 'B' : 'A';
    std::string tamperedTime = whole;
    // The time becomes 2700000000, which lies in the future. It is refused as not valid rather
    // than as expired, so the signature covers the time as well.
    tamperedTime[0] = '2';
    // Only the key differs; the clock is the same, so only the signature can cause the refusal.
    CookieStore otherKey("another key", [&] { return c.now; });
    std::string fromOtherKey = otherKey.encode(values).value;

    struct Case {
        std::string name;
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered payload", encodeBase64Url(tamperedPayload), "flash cookie: the value is not valid"},
        {"tampered time", encodeBase64Url(tamperedTime), "flash cookie: the value is not valid"},
        {"other key", fromOtherKey, "flash cookie: the value is not valid"},
        {"no separators", encodeBase64Url("garbage"), "flash cookie: the value is not valid"},
        {"not base64", "***", "flash cookie: base64 decode failed - caused by: illegal base64 data at input byte 0"},
        {"too long", std::string(4097, 'A'), "flash cookie: the value is too long"},
    };
    for (const Case& k : cases) EXPECT_EQ(c.store.decode(k.value).error.message(), k.error) << k.name;

    // Thirty days is still fine; a second more is not.
    c.now += CookieStore::kMaxAge;
    EXPECT_FALSE(c.store.decode(good).error);
    c.now += 1;
    EXPECT_EQ(c.store.decode(good).error.message(), "flash cookie: expired timestamp");
}

TEST(CookieStore, EverySingleByteChangeIsRefusedAndNoInputCrashes) {
    Clocked c;
    std::string good = c.store.encode({{std::string(CookieStore::kFlashKey), {"Settings saved"}}}).value;
    std::string whole = decodeBase64Url(good).value;
    for (size_t i = 0; i < whole.size(); ++i) {
        std::string changed = whole;
        // Flipping the lowest bit reaches every byte, including the time digits, the separators
        // and each signature byte, so no single-byte change slips through.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_TRUE(c.store.decode(encodeBase64Url(changed)).error) << "byte " << i;
    }
    // Random texts and random inner values: refused or decoded, never a crash (the sanitizer
    // build checks the reads).
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(random() % 80, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        (void)c.store.decode(bytes);
        (void)c.store.decode(encodeBase64Url(bytes));
        (void)c.store.decode(encodeBase64Url("1700000000|" + encodeBase64Url(bytes) + "|" + bytes));
        (void)decodeBase64(bytes);
        // The same random bytes also exercise the form and listen-address parsers, which take raw
        // request text.
        parseQuery(bytes);
        trimFormSpace(bytes);
        (void)parseListenAddress(bytes);
    }
}

TEST(CookieStore, RefusesToWriteMoreThanFitsAndSendsNothing) {
    Clocked c;
    // 3000 bytes grow past the 4096-byte limit once they are wrapped in Base64 twice, with the
    // time and signature added in between.
    CookieValues big{{std::string(CookieStore::kFlashKey), {std::string(3000, 'x')}}};
    EXPECT_EQ(c.store.encode(big).error.message(), "flash cookie: the value is too long");
    http::Response res;
    // When encoding fails, write leaves the response without any Set-Cookie header rather than
    // sending a broken or empty one.
    c.store.write(res, big);
    EXPECT_FALSE(res.hasHeader("Set-Cookie"));

    // Empty values still produce a cookie, which is what a cleared flash looks like.
    c.store.write(res, {});
    std::string header = res.headerValue("Set-Cookie");
    // rfind from position 0 tests that the header starts with the cookie name.
    EXPECT_EQ(header.rfind("sorvanta=", 0), 0u);
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
    EXPECT_NE(header.find("; Path=/; Expires=Thu, 14 Dec 2023 22:13:20 GMT; Max-Age=2592000"), std::string::npos)
        << header;
    // Without a Domain attribute the browser keeps the cookie for the exact host only.
    EXPECT_EQ(header.find("Domain"), std::string::npos);
}

TEST(Figures, CommaGroupsThousands) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},           {999, "999"},         {1000, "1,000"},
        {1000001, "1,000,001"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
        {-999, "-999"},     {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(comma(n), text) << n;
}

TEST(Figures, FormatUptimeInDaysHoursMinutesSeconds) {
    // formatUptime takes nanoseconds. Fractions of a second are dropped, so 59.9 s shows as "59s".
    // Once a larger unit appears, every smaller one is printed even when zero, and a negative
    // input gives an empty string.
    constexpr int64_t s = 1000000000;
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0s"},
        {59 * s + 900000000, "59s"},
        {60 * s, "1m 0s"},
        {59 * 60 * s + 59 * s + 900000000, "59m 59s"},
        {3600 * s, "1h 0m 0s"},
        {86400 * s, "1d 0h 0m 0s"},
        {90061 * s, "1d 1h 1m 1s"},
        {30 * 86400 * s, "30d 0h 0m 0s"},
        {-1, ""},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(formatUptime(ns), text) << ns;
}

#ifdef __linux__
// A server pinned to one core (taskset) must size its pools to that core, not to the machine.
TEST(Figures, UsableCoresFollowTheAffinity) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Pinning to that one CPU must drop the count to 1, whatever the machine has.
    EXPECT_EQ(usableCores(), 1u);
    // The original mask is restored before the last check, so later tests run unpinned.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&before)));
}
#endif

TEST(Figures, ProcessFiguresAreSensible) {
    EXPECT_GE(usableCores(), 1u);
    EXPECT_GE(numTasks(), 1);
    HeapFigures heap = readHeapFigures();
    EXPECT_GE(heap.sys, 0);
    EXPECT_GE(heap.alloc, 0);
    EXPECT_GE(heap.idle, 0);

    ProcessFigures p = readProcessFigures();
    ASSERT_TRUE(p.ok);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(p.startTime, now + 1);
    // Start time is compared against the wall clock, so the check uses wide bounds instead of
    // exact figures.
    EXPECT_GT(p.startTime, now - 3600) << "this test program started moments ago";
    EXPECT_GE(p.cpuSeconds, 0);
    EXPECT_GT(p.residentBytes, 0);
    EXPECT_GE(p.virtualBytes, p.residentBytes);
    EXPECT_GE(p.openFds, 3);
    EXPECT_GE(p.maxFds, p.openFds);
}

#ifdef __linux__
// A /proc/<pid>/stat line whose field n (from 4 on) holds n * 100, so that reading a
// neighbouring field gives a different figure; `last` is the number of the last field written.
std::string procStat(std::string_view command, size_t last = 52, std::string_view rss = "2400") {
    // Field 1 is the pid, field 2 is the command in parentheses and field 3 is the state. The loop
    // then writes fields 4 through last, so field 14 holds 1400, except field 24, the resident
    // page count.
    std::string line = "4242 (";
    line.append(command).append(") S");
    for (size_t n = 4; n <= last; ++n) line.append(" ").append(n == 24 ? std::string(rss) : std::to_string(n * 100));
    line += '\n';
    return line;
}

TEST(Figures, ProcessFiguresComeFromTheirOwnProcFields) {
    // The btime line supplies the boot time in epoch seconds, which starttime ticks are added to.
    const std::string boot = "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 77\n";
    struct Case {
        const char* what;
        std::string pidStat;
        std::string systemStat;
        bool ok;
        double cpuSeconds, startTime, virtualBytes, residentBytes;
    };
    // 100 ticks a second, 4096-byte pages: utime 14 and stime 15 -> (1400 + 1500) / 100 s;
    // starttime 22 -> boot + 2200 / 100 s; vsize 23 -> 2300 bytes; rss 24 -> 2400 pages.
    const Case cases[] = {
        {"plain name", procStat("sorvanta"), boot, true, 29, 1700000022, 2300, 2400 * 4096.0},
        {"name with blanks and parentheses", procStat("a) (b c) 9"), boot, true, 29, 1700000022, 2300,
         2400 * 4096.0},
        {"fields end at rss", procStat("sorvanta", 24), boot, true, 29, 1700000022, 2300, 2400 * 4096.0},
        {"no boot time", procStat("sorvanta"), "cpu 1 2 3\n", true, 29, 0, 2300, 2400 * 4096.0},
        {"rss missing", procStat("sorvanta", 23), boot, false, 0, 0, 0, 0},
        {"rss not a number", procStat("sorvanta", 52, "24x"), boot, false, 0, 0, 0, 0},
        {"no command name", "4242 sorvanta S 1 2 3", boot, false, 0, 0, 0, 0},
        {"empty", "", boot, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fixed tick rate and page size make every figure exact. A command holding ")" and blanks
        // still parses, so the fields are found after the last ")". Missing boot time only zeroes
        // startTime, while a missing or non-numeric rss fails the whole parse and leaves every
        // figure at 0. openFds stays 0 because this parser reads only the stat text.
        ProcessFigures f = parseProcessFigures(c.pidStat, c.systemStat, 100, 4096);
        EXPECT_EQ(f.ok, c.ok);
        EXPECT_DOUBLE_EQ(f.cpuSeconds, c.cpuSeconds);
        EXPECT_DOUBLE_EQ(f.startTime, c.startTime);
        EXPECT_DOUBLE_EQ(f.virtualBytes, c.virtualBytes);
        EXPECT_DOUBLE_EQ(f.residentBytes, c.residentBytes);
        EXPECT_EQ(f.openFds, 0);
    }
}

TEST(Figures, ThreadCountIsTheThreadsLineOfTheStatus) {
    const std::pair<std::string, int64_t> cases[] = {
        {"Name:\tsorvanta\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nThreads:\t9\nSigQ:\t0/31\n", 9},
        {"Name:\tsorvanta\nThreads:  12", 12},
        {"Name:\tsorvanta\nSigQ:\t0/31\n", 0},
        {"Threads:\tmany\n", 0},
        {"", 0},
    };
    // The value after "Threads:" may follow tabs or spaces and needs no newline. A missing line or
    // a non-number gives 0.
    for (const auto& [status, threads] : cases) EXPECT_EQ(parseThreadCount(status), threads) << status;
}
#endif

TEST(Form, ParsesQueryTextLikeBrowsersSendIt) {
    // Here "+" becomes a blank and %2b a literal plus, and a key without "=" gets an empty value.
    // The pair with a bad escape and the pair holding ";" are dropped, repeated keys keep their
    // order, and values are not trimmed.
    FormPairs pairs = parseQuery("d=+Example.COM+&a=%41%2b&empty=&flag&bad=%zz&semi=1;2&d=second");
    const FormPairs expected = {{"d", " Example.COM "}, {"a", "A+"}, {"empty", ""}, {"flag", ""}, {"d", "second"}};
    EXPECT_EQ(pairs, expected);
}

TEST(Form, BodyValuesWinOverTheQueryString) {
    http::Request req;
    req.method = "POST";
    req.target = "/exceptions/create?domain=query.example&only=query";
    // A charset parameter after the media type does not stop the body from being read as a form.
    req.addHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    req.body = "domain=body.example";
    EXPECT_EQ(formValue(req, "domain"), "body.example");
    EXPECT_EQ(formValue(req, "only"), "query");
    // A missing key gives an empty string, the same as a key sent empty.
    EXPECT_EQ(formValue(req, "missing"), "");

    // A GET body is not a form.
    req.method = "GET";
    // With GET the body is ignored, so the query value comes back.
    EXPECT_EQ(formValue(req, "domain"), "query.example");

    // Multipart: text parts count, file parts do not.
    http::Request multi;
    multi.method = "POST";
    multi.target = "/x?name=query";
    multi.addHeader("Content-Type", "multipart/form-data; boundary=b");
    // The file part comes first and has the same name, so "part" only wins if parts with a
    // filename are skipped.
    multi.body = "--b\r\nContent-Disposition: form-data; name=\"name\"; filename=\"f.txt\"\r\n"
                 "Content-Type: text/plain\r\n\r\nfile content\r\n"
                 "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\npart\r\n--b--\r\n";
    // The parts are parsed and stored on the request before formValue is asked.
    multi.formParts = http::parseMultipart(multi.headerValue("Content-Type"), multi.body);
    ASSERT_EQ(multi.formParts.size(), 2u);
    EXPECT_EQ(formValue(multi, "name"), "part");
}

TEST(Form, TrimsAsciiAndUnicodeBlanks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a.example \t\r\n", "a.example"},
        {"\xC2\xA0" "a.example" "\xE3\x80\x80", "a.example"},  // no-break and ideographic spaces
        {"\xE2\x80\x83" "x" "\xE2\x80\xAF", "x"},
        {"\xC3\xA9", "\xC3\xA9"},  // é stays
        {"   ", ""},
    };
    // Only blanks are stripped at the ends: ASCII whitespace and the multi-byte Unicode spaces
    // shown. Other multi-byte letters stay.
    for (const auto& [in, out] : cases) EXPECT_EQ(trimFormSpace(in), out) << in;
}

TEST(LoginGuard, BacksOffOnlyAfterSeveralFailuresWithinAMinuteAndGrowsToTheCap) {
    LoginGuard::Clock::time_point now{};
    LoginGuard guard(LoginPolicy{}, [&] { return now; });
    using std::chrono::seconds;
    // Failures more than a minute apart never start a back-off.
    for (int i = 0; i < 8; ++i) {
        // failed returns an empty optional while no back-off begins, and the back-off length once
        // one does.
        EXPECT_FALSE(guard.failed("10.0.0.1"));
        // 61 seconds puts each failure outside the one-minute window, so the count never reaches
        // six.
        now += seconds(61);
    }
    // Six within a minute do; the address waits, others do not.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.failed("10.0.0.1"));
    EXPECT_EQ(guard.failed("10.0.0.1"), seconds(5));
    // retryAfter gives the seconds left to wait for that address only.
    EXPECT_EQ(guard.retryAfter("10.0.0.1"), 5);
    EXPECT_EQ(guard.retryAfter("10.0.0.2"), 0);
    now += seconds(5);
    // At exactly the end of the wait, nothing remains.
    EXPECT_EQ(guard.retryAfter("10.0.0.1"), 0);
    // Failing on doubles each back-off up to 15 minutes.
    std::vector<int64_t> lengths;
    for (int round = 0; round < 10; ++round) {
        std::optional<seconds> started;
        while (!started) started = guard.failed("10.0.0.1");
        lengths.push_back(started->count());
        // Moving past each wait means every failure lands after the previous back-off has ended.
        now += *started;
    }
    EXPECT_EQ(lengths, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 900, 900, 900}));
    // A success starts afresh.
    guard.succeeded("10.0.0.1");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.failed("10.0.0.1"));
    // After succeeded, the count starts from zero, so the sixth failure gives the 5-second start
    // again rather than the cap.
    EXPECT_EQ(guard.failed("10.0.0.1"), seconds(5));
}

TEST(RememberedLogins, HoldsAPasswordForItsRevisionUntilItExpires) {
    RememberedLogins::Clock::time_point now{};
    // Entries live for 120 seconds and at most two are kept; the clock is the test's own.
    RememberedLogins remembered(std::chrono::seconds(120), 2, [&] { return now; });
    remembered.remember("secret", 1);
    EXPECT_TRUE(remembered.contains("secret", 1));
    EXPECT_FALSE(remembered.contains("secret", 2));  // the password was changed since
    // Matching is exact, so a change of case is a different password.
    EXPECT_FALSE(remembered.contains("Secret", 1));
    now += std::chrono::seconds(121);
    EXPECT_FALSE(remembered.contains("secret", 1));
    // Each remember happens after the first entry expired, so eviction here comes from the limit
    // of two, oldest first.
    for (const char* p : {"a", "b", "c"}) remembered.remember(p, 1);
    EXPECT_FALSE(remembered.contains("a", 1));  // only the newest two are kept
    EXPECT_TRUE(remembered.contains("c", 1));
}

TEST(SameOrigin, ComparesTheUrlsHostWithTheHostHeader) {
    struct Case {
        std::string url;
        std::string host;
        bool same;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8053", "127.0.0.1:8053", true},
        {"http://127.0.0.1:8053/settings/edit?x=1", "127.0.0.1:8053", true},
        {"http://Admin.LAN:8053", "admin.lan:8053", true},
        {"http://router.lan", "router.lan:80", true},
        {"http://router.lan:80/", "router.lan", true},
        {"http://user@127.0.0.1:8053/", "127.0.0.1:8053", true},
        {"http://evil.example", "127.0.0.1:8053", false},
        {"http://127.0.0.1:9999", "127.0.0.1:8053", false},
        {"http://127.0.0.1:8053.evil.example", "127.0.0.1:8053", false},
        {"null", "127.0.0.1:8053", false},
        {"http://127.0.0.1:8053", "", false},
    };
    // The host is compared without regard to case, and an absent port counts as 80 on either side.
    // User info, path and query in the URL are ignored. A port followed by more host text, an
    // origin of "null" and an empty Host header are all refused.
    for (const Case& c : cases) EXPECT_EQ(sameHost(c.url, c.host), c.same) << c.url << " vs " << c.host;
}

TEST(Notices, OneForEachListenerThatCouldNotListen) {
    ListenerStates states;
    states.markListening(Listener::DnsUdp4);
    states.markFailed(Listener::DnsTcp6, "Address family not supported by protocol");
    states.markFailed(Listener::BlockServer, "listen tcp :80: bind: port 80 is in use by another program (pid 4)");
    // Only failed listeners produce notices; a listening one adds nothing.
    std::vector<Notice> notices = listenerNotices(states.List());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].level, "danger");
    EXPECT_EQ(notices[0].title + " " + notices[0].text,
              "DNS server (TCP, IPv6) is not listening: Address family not supported by protocol");
    EXPECT_EQ(notices[1].title, "Block server");
    states.markListening(Listener::BlockServer);
    states.markListening(Listener::DnsTcp6);
    // Marking a failed listener as listening later clears its notice.
    EXPECT_TRUE(listenerNotices(states.List()).empty());
}

// Nothing while the query log keeps up; a pause with its reason, dropped rows, a damaged file.
TEST(Notices, QueryLogPausedDroppingOrDamaged) {
    QueryLogState s;
    s.kind = QueryLogState::Kind::Writing;
    EXPECT_TRUE(queryLogNotices(s).empty());
    s.rowsDropped = 1;
    ASSERT_EQ(queryLogNotices(s).size(), 1u);
    // One dropped row uses the singular "row".
    EXPECT_EQ(queryLogNotices(s)[0].text, "1 row not kept since the start. DNS answers were not held up for them.");
    s.kind = QueryLogState::Kind::Paused;
    s.pauseReason = "disk full";
    s.rowsDropped = 12345;
    s.damaged = "querylog.db was damaged and kept aside as querylog.db.damaged-20261217T070000Z.";
    std::vector<Notice> n = queryLogNotices(s);
    // Two notices, not three: the dropped count joins the pause text, and the damaged file comes
    // first at "danger" level.
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].level, "danger");
    EXPECT_EQ(n[0].text, s.damaged);
    EXPECT_EQ(n[1].level, "warning");
    EXPECT_EQ(n[1].title + " " + n[1].text,
              "Query logging is paused. Reason: disk full. It resumes on its own; DNS is not affected. 12,345 rows not kept "
              "since the start.");
}

TEST(Notices, EveryFailedSourceOrOneFailingForMoreThanTwoDays) {
    const TimePoint now = Clock::now();
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t day = 86400;
    // A value of 0 for lastSuccess or failingSince means the source has no such time.
    auto source = [](std::string url, int64_t lastSuccess, std::string error, int64_t failingSince) {
        BlocklistSource s;
        s.url = std::move(url);
        s.lastSuccess = lastSuccess;
        s.lastError = std::move(error);
        s.failingSince = failingSince;
        return s;
    };
    const BlocklistSource ok = source("https://ok.example/hosts", t - 3600, "", 0);
    const BlocklistSource fresh = source("https://new.example/hosts", 0, "", 0);  // not fetched yet
    const std::string refused = "Get \"https://down.example/hosts\": Connection refused";
    struct Case {
        std::string name;
        std::vector<BlocklistSource> sources;
        std::vector<std::string> notices;  // level: title text
    };
    // Expected texts use the same display format as the notices, so they match whatever the local
    // time zone is.
    auto since = [](int64_t s) { return formatDisplayTime(TimePoint(std::chrono::seconds(s))); };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"all good", {ok, fresh}, {}},
        {"failing a day", {ok, source("https://down.example/hosts", t - 3 * day, refused, t - day)}, {}},
        {"failing three days",
         {ok, source("https://down.example/hosts", t - 4 * day, refused, t - 3 * day)},
         {"warning: A blocklist source has failed for more than two days. Failing since " + since(t - 3 * day) +
          ": " + refused}},
        // An error that does not name its URL gets it in front; a file from before failingSince
        // counts from the last success; a source that never succeeded counts from its first failure.
        {"older record and new source",
         {ok, source("https://big.example/list", t - 5 * day, "reply body is larger than 64 bytes", 0),
          source("https://never.example/list", 0, "HTTP status 404", t - 2 * day - 60), fresh,
          source("https://unknown.example/list", 0, "HTTP status 500", 0)},
         {"warning: A blocklist source has failed for more than two days. Failing since " + since(t - 5 * day) +
              ": https://big.example/list: reply body is larger than 64 bytes",
          "warning: A blocklist source has failed for more than two days. Failing since " + since(t - 2 * day - 60) +
              ": https://never.example/list: HTTP status 404"}},
        {"every source failed",
         {source("https://down.example/hosts", 0, refused, t - 60),
          source("https://big.example/list", t - 5 * day, "HTTP status 503", t - 5 * day)},
         {"danger: Every blocklist source failed at the last update. The blocklist is not being refreshed. First "
          "error: " + refused}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // The cases trace the rules. A source failing one day gives nothing. With failingSince
        // set, the date shown is failingSince even if the last success is older, as in "failing
        // three days". A source with neither time gives nothing. An error that already names its
        // URL is not prefixed. When every source has an error, one danger notice replaces the
        // per-source warnings.
        for (const Notice& n : sourceNotices(c.sources, now)) {
            // Every source notice, warning or danger, links to the sources page.
            EXPECT_TRUE(n.linksToSources) << c.name;
            got.push_back(n.level + ": " + n.title + " " + n.text);
        }
        EXPECT_EQ(got, c.notices) << c.name;
    }
}

}  // namespace
}  // namespace sv
