// The update client against a scripted update service on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_update_service.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "typedstream/typedstream.h"
#include "update/update_client.h"

namespace sv::update {
namespace {

using sv::testing::Fault;
using sv::testing::FakeUpdateService;
using sv::testing::LogCapture;
using sv::testing::TempDir;
using sv::testing::exists;
using sv::testing::listDir;
using sv::testing::readAll;
using sv::testing::writeAll;

const std::string kFirst = "a1b2c3d4e5f6a7b8";
const std::string kSecond = "0f0f0f0f0f0f0f0f";
// Chunk contents are opaque: boundaries need not fall between records, and bytes may be zero.
const std::string kFirstBytes = std::string("\x09\x00\x00\x00" "a.exa", 9);
const std::string kSecondBytes = std::string("mple\x00\x00\x00\x00", 8);

// Builds a client for the fake service's index and chunk base, with the default limits and no
// cancel flag unless a test passes them; a null `cancel` leaves the transfer with nothing to stop
// it early.
UpdateClient clientFor(const FakeUpdateService& service, ClientLimits limits = {},
                       const std::atomic<bool>* cancel = nullptr) {
    return UpdateClient(UpdateService{service.indexURL(), service.baseURL()}, limits, cancel);
}

// Each test gets a fresh service, an empty private cache directory and a log capture. The service
// is scripted with a two-entry index and both chunks before any test body runs.
struct ClientTest : ::testing::Test {
    FakeUpdateService service;
    TempDir cache;
    LogCapture log;
    void SetUp() override {
        service.setIndex({kFirst, kSecond});
        service.setChunk(kFirst, kFirstBytes);
        service.setChunk(kSecond, kSecondBytes);
    }
};

// Needed compares the index against the cache. Get then fetches what is missing and concatenates
// every listed chunk, cached or fetched, in index order into the output file.
TEST_F(ClientTest, DownloadsMissingChunksAndJoinsThemInIndexOrder) {
    auto client = clientFor(service);
    auto needed = client.Needed(cache.path());
    ASSERT_FALSE(needed.error) << needed.error.message();
    EXPECT_TRUE(needed.needed);
    EXPECT_EQ(needed.chunkIndex, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(service.userAgentOf("/index"), "Kalnor Sorvanta");

    const std::string out = cache.file("blocklist");
    ASSERT_FALSE(client.Get(cache.path(), out, needed.chunkIndex));
    EXPECT_EQ(readAll(out), kFirstBytes + kSecondBytes);
    EXPECT_EQ(readAll(cache.file(kFirst)), kFirstBytes);
    // The hash lines show only the first ten characters of each chunk name after two spaces. For
    // example, "a1b2c3d4e5f6a7b8" is logged as "a1b2c3d4e5".
    EXPECT_EQ(log.only({"Check for updates", "retrieving hash:  a1b2c3d4e5", "retrieving hash:  0f0f0f0f0f",
                        "Assembling updated blocklist"}),
              (std::vector<std::string>{"Check for updates", "retrieving hash:  a1b2c3d4e5",
                                        "retrieving hash:  0f0f0f0f0f", "Assembling updated blocklist"}));
    // The last two requests must be the chunk fetches, in index order. Any earlier requests, such
    // as the index, are not checked here.
    auto requests = service.requests();
    EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
              (std::vector<std::string>{"/chunks/" + kFirst, "/chunks/" + kSecond}));
    // Chunk requests carry no header of the program's own, and share one connection.
    EXPECT_EQ(service.userAgentOf("/chunks/" + kFirst), "");
    // A nonzero port shows the service recorded a client port at all, so the equality on the next
    // line means one reused connection and not two unknown ports.
    EXPECT_NE(service.clientPortOf("/chunks/" + kFirst), 0);
    // listDir sorts names bytewise, so "0f0f…" comes before "a1b2…", which comes before
    // "blocklist"; digits sort before lowercase letters.
    EXPECT_EQ(service.clientPortOf("/chunks/" + kFirst), service.clientPortOf("/chunks/" + kSecond));
    // Nothing but the chunks and the output in the cache.
    EXPECT_EQ(listDir(cache.path()), (std::vector<std::string>{kSecond, kFirst, "blocklist"}));
}

// With both chunks already cached, Needed reports nothing to do but still returns the full index.
// Get still assembles the output, now entirely from disk.
TEST_F(ClientTest, CachedChunksAreNotDownloadedAgain) {
    writeAll(cache.file(kFirst), kFirstBytes);
    writeAll(cache.file(kSecond), kSecondBytes);
    auto client = clientFor(service);
    auto needed = client.Needed(cache.path());
    ASSERT_FALSE(needed.error);
    EXPECT_FALSE(needed.needed);
    EXPECT_EQ(needed.chunkIndex, (std::vector<std::string>{kFirst, kSecond}));

    ASSERT_FALSE(client.Get(cache.path(), cache.file("blocklist"), needed.chunkIndex));
    EXPECT_EQ(readAll(cache.file("blocklist")), kFirstBytes + kSecondBytes);
    EXPECT_TRUE(log.contains("hash already exists:  a1b2c3d4e5"));
    EXPECT_TRUE(log.contains("hash already exists:  0f0f0f0f0f"));
    EXPECT_EQ(service.chunkRequests(), 0u);
}

// Only kFirst is missing. Exactly one chunk request must be made, and the output still joins the
// cached kSecond after it.
TEST_F(ClientTest, OnlyTheMissingChunkIsFetched) {
    writeAll(cache.file(kSecond), kSecondBytes);
    auto client = clientFor(service);
    auto needed = client.Needed(cache.path());
    EXPECT_TRUE(needed.needed);
    ASSERT_FALSE(client.Get(cache.path(), cache.file("out"), needed.chunkIndex));
    EXPECT_EQ(service.requests().back(), "/chunks/" + kFirst);
    EXPECT_EQ(service.chunkRequests(), 1u);
    EXPECT_EQ(readAll(cache.file("out")), kFirstBytes + kSecondBytes);
}

// An empty index needs nothing. Get still truncates an existing output to zero bytes instead of
// leaving the old contents.
TEST_F(ClientTest, EmptyIndexGivesAnEmptyFile) {
    service.setIndex({});
    auto client = clientFor(service);
    auto needed = client.Needed(cache.path());
    ASSERT_FALSE(needed.error);
    EXPECT_FALSE(needed.needed);
    writeAll(cache.file("blocklist"), "old contents");
    ASSERT_FALSE(client.Get(cache.path(), cache.file("blocklist"), needed.chunkIndex));
    EXPECT_EQ(readAll(cache.file("blocklist")), "");
    EXPECT_EQ(log.only({"Check for updates", "Assembling updated blocklist"}),
              (std::vector<std::string>{"Check for updates", "Assembling updated blocklist"}));
}

// Each entry fails isChunkName: path parts, the empty string, non-hex letters, whitespace, a
// newline, and the "x" in "0x12". Every one must be rejected before a request or file is made.
TEST_F(ClientTest, IndexWithAnEntryThatIsNotAChunkNameTouchesNoFile) {
    const std::vector<std::string> bad = {"../x", "a/b", "", "xyz", "ab cd", "abc\n", "..", "0x12"};
    // The cache's parent is the shared temporary folder, where another program may keep an "x".
    const bool outsideBefore = exists(cache.path() + "/../x");
    for (const auto& entry : bad) {
        SCOPED_TRACE(entry);
        service.setIndex({kFirst, entry});
        auto client = clientFor(service);
        auto needed = client.Needed(cache.path());
        // On a bad index, Needed reports an error, keeps needed true and returns an empty chunk
        // list, so no caller can act on the bad names.
        EXPECT_TRUE(needed.error);
        EXPECT_TRUE(needed.needed);
        EXPECT_TRUE(needed.chunkIndex.empty());
        // Handed to Get directly, the same list is refused before any request or file.
        EXPECT_TRUE(client.Get(cache.path(), cache.file("blocklist"), {kFirst, entry}));
    }
    EXPECT_EQ(service.chunkRequests(), 0u);
    EXPECT_TRUE(listDir(cache.path()).empty());
    EXPECT_EQ(exists(cache.path() + "/../x"), outsideBefore);
    // Neither Needed nor Get reached its "Check for updates" line for any of the bad lists.
    EXPECT_FALSE(log.contains("Check for updates"));
}

// Names are nonempty runs of hex digits in either case. A single "0" is allowed, and any sign,
// dot, slash or space is refused.
TEST_F(ClientTest, ChunkNamesAreHexInEitherCase) {
    for (std::string name : {"0", "abcdef", "ABCDEF0123456789", "a1B2"}) EXPECT_TRUE(isChunkName(name)) << name;
    for (std::string name : {"", "g", "12 ", "-1", "a.b", "ff/"}) EXPECT_FALSE(isChunkName(name)) << name;
}

// A failure can come from a non-200 status even with a valid body, from a body that is not an
// encoded string list, or from a valid message cut three bytes short.
TEST_F(ClientTest, IndexFailuresAreReturned) {
    std::string valid;
    {
        // encodeStringList returns an error value, so false means success. The encoder sits in its
        // own block so it is finished with `valid` before the cases copy it.
        typedstream::Encoder e(valid);
        EXPECT_FALSE(e.encodeStringList({kFirst}));
    }
    struct Case {
        const char* what;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"error status with an index body", 500, valid},
        {"not found page", 404, "<html>not found</html>"},
        {"error page with status 200", 200, "<html>sorry</html>"},
        {"empty body", 200, ""},
        {"cut inside the message", 200, valid.substr(0, valid.size() - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.setIndexReply(c.status, c.body);
        auto r = clientFor(service).Index();
        EXPECT_TRUE(r.error);
        EXPECT_TRUE(r.value.empty());
    }
    // An empty 200 body is reported with the message "EOF".
    service.setIndexReply(200, "");
    EXPECT_EQ(clientFor(service).Index().error.message(), "EOF");
}

// The port comes from a helper that finds a loopback port nothing listens on, so the connection is
// refused. The error must be of the network kind and name the index URL, and needed stays true.
TEST_F(ClientTest, UnreachableServiceIsANetworkError) {
    std::string base = "http://127.0.0.1:" + std::to_string(sv::testing::freePort()) + "/";
    UpdateClient client(UpdateService{base + "index", base});
    auto needed = client.Needed(cache.path());
    EXPECT_TRUE(needed.error.is(ErrorKind::Network)) << needed.error.message();
    EXPECT_NE(needed.error.message().find(base + "index"), std::string::npos);
    EXPECT_TRUE(needed.needed);
}

// The fake service is expected to redirect a "moved/N" path N times before serving the index. Ten
// hops still succeed; the eleventh is refused.
TEST_F(ClientTest, RedirectsAreFollowedUpToTen) {
    struct Case {
        int hops;
        bool ok;
    };
    for (auto c : {Case{1, true}, Case{10, true}, Case{11, false}}) {
        SCOPED_TRACE(c.hops);
        UpdateClient client(UpdateService{service.baseURL() + "moved/" + std::to_string(c.hops), service.baseURL()});
        auto r = client.Index();
        EXPECT_EQ(!r.error, c.ok) << r.error.message();
        if (c.ok) {
            EXPECT_EQ(r.value, (std::vector<std::string>{kFirst, kSecond}));
        }
    }
}

TEST_F(ClientTest, ProxyFromTheEnvironmentIsUsed) {
    // The service stands in for a proxy: the request for a name that does not resolve reaches
    // it with the absolute address as its target.
    Result<std::vector<std::string>> r;
    {
        // ScopedEnv sets http_proxy only for this block, so later tests in the same process see
        // the environment as it was.
        testing::ScopedEnv proxy("http_proxy", service.baseURL());
        UpdateClient client(UpdateService{"http://updates.sorvanta.invalid/index", "http://updates.sorvanta.invalid/"});
        r = client.Index();
    }
    // The fake service does not serve that absolute target, so the call fails. The test only
    // checks that the request reached the proxy with the full URL as its target.
    EXPECT_TRUE(r.error);  // the stand-in answers 404
    auto requests = service.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "http://updates.sorvanta.invalid/index"), requests.end());
}

// chunkURL joins the base and "chunks/" with one slash whether or not the base ends in one, so
// dropping the final slash gives the same URL as before.
TEST_F(ClientTest, ChunkBaseWithoutFinalSlashStillFindsChunks) {
    std::string base = service.baseURL();
    base.pop_back();
    UpdateClient client(UpdateService{service.indexURL(), base});
    EXPECT_EQ(client.chunkURL(kFirst), service.baseURL() + "chunks/" + kFirst);
    ASSERT_FALSE(client.Get(cache.path(), cache.file("blocklist"), {kFirst}));
    EXPECT_EQ(readAll(cache.file(kFirst)), kFirstBytes);
}

// The 300 ms chunk timeout makes the Stall case fail quickly. A fresh TempDir per fault keeps each
// case from seeing the previous case's chunks.
TEST_F(ClientTest, FailedChunkDownloadLeavesNoPartialChunk) {
    ClientLimits quick;
    quick.chunkTimeout = std::chrono::milliseconds(300);
    for (Fault fault : {Fault::Status500, Fault::Status404, Fault::CutShort, Fault::Stall}) {
        SCOPED_TRACE(static_cast<int>(fault));
        TempDir dir;
        service.setChunk(kSecond, std::string(4096, 'x'), fault);
        auto client = clientFor(service, quick);
        // kFirst is fetched first because of index order and succeeds; kSecond then fails with the
        // scripted fault.
        Error e = client.Get(dir.path(), dir.file("blocklist"), {kFirst, kSecond});
        EXPECT_TRUE(e);
        // The chunk fetched before the failure stays; the failed one leaves nothing behind,
        // and no output is written.
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{kFirst}));
        // The fixture's log spans all four iterations, so this proves no iteration reached
        // assembly.
        EXPECT_FALSE(log.contains("Assembling updated blocklist"));
        if (fault == Fault::Stall) {
            EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message();
        }
    }
}

// The stalled chunk would block Get. A second thread sets the shared flag after 100 ms, and Get
// must then return an error within four seconds and leave the cache empty.
TEST_F(ClientTest, CancelAbortsATransferInProgress) {
    service.setChunk(kFirst, std::string(4096, 'x'), Fault::Stall);
    std::atomic<bool> cancel{false};
    auto client = clientFor(service, {}, &cancel);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    auto started = std::chrono::steady_clock::now();
    Error e = client.Get(cache.path(), cache.file("blocklist"), {kFirst});
    canceller.join();
    EXPECT_TRUE(e);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(listDir(cache.path()).empty());
}

}  // namespace
}  // namespace sv::update
