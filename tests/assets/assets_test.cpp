// The embedded asset table and the two asset routes, served by a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>

#include "assets/asset_handlers.h"
#include "assets/assets.h"
#include "assets/raw_http.h"
#include "core/file.h"
#include "http/server.h"

namespace sv {
namespace {

// Computes MD5 through OpenSSL's EVP_Digest and writes each byte as two lowercase hex digits. The
// 16-byte MD5 sum gives the 32 characters that the table test expects of each digest.
std::string md5Hex(std::string_view bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &len, EVP_md5(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", sum[i]);
        out += buf;
    }
    return out;
}

// Reads a file under the source tree. A read error is recorded as a non-fatal failure, and the
// returned value is still compared, so that comparison fails as well.
std::string sourceFile(const std::string& relative) {
    auto r = readFile(std::string(SV_SOURCE_DIR) + "/" + relative);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.value;
}

TEST(AssetTable, EntriesHaveTheirContentTypesAndDigestsOfTheCompressedBytes) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"/assets/images/favicon.ico", ""},
        {"/assets/javascripts/jquery.min.js", "application/js"},
        {"/assets/javascripts/bootstrap.min.js", "application/js"},
        {"/assets/javascripts/bootstrap-switch.min.js", "application/js"},
        {"/assets/stylesheets/toggle.css", "text/css"},
        {"/assets/stylesheets/bootstrap.min.css", "text/css"},
        {"/assets/stylesheets/bootstrap-switch.min.css", "text/css"},
        {"/assets/fonts/glyphicons-halflings-regular.eot", "font/eot"},
        {"/assets/fonts/glyphicons-halflings-regular.svg", "image/png"},
        {"/assets/fonts/glyphicons-halflings-regular.ttf", "font/ttf"},
        {"/assets/fonts/glyphicons-halflings-regular.woff", "application/font-woff"},
        {"/assets/fonts/glyphicons-halflings-regular.woff2", "application/font-woff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AssetEntry& e = Asset(c.name);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.contentType, c.type);
        // A gzip header is 10 bytes and its trailer 8, so anything longer than 18 bytes holds some
        // compressed data.
        ASSERT_GT(e.data.size(), 18u);
        // The gzip magic 1f 8b followed by method 8, which is deflate.
        EXPECT_EQ(e.data.substr(0, 3), std::string_view("\x1f\x8b\x08", 3));  // one gzip member
        // The digest is taken over the stored compressed bytes, not over the decompressed content.
        EXPECT_EQ(e.digest, md5Hex(e.data));
    }
    // Every entry, whatever it holds: sorted, rooted, and decompressible.
    std::string_view previous;
    // Strictly ascending names also rule out duplicate entries in the table.
    for (const AssetEntry* e : assetTable()) {
        SCOPED_TRACE(std::string(e->name));
        EXPECT_LT(previous, e->name);
        previous = e->name;
        EXPECT_TRUE(e->name.starts_with("/assets/"));
        EXPECT_EQ(e->digest.size(), 32u);
        EXPECT_EQ(e->digest, md5Hex(e->data));
        // Templates under views/ must be served as HTML.
        if (e->name.starts_with("/assets/views/")) {
            EXPECT_EQ(e->contentType, "text/html");
        }
        // Every entry must decompress without throwing, whatever content type it has.
        EXPECT_NO_THROW(assetToString(e->data));
    }
}

TEST(AssetTable, LibraryAndOwnFilesDecompressToTheirSourcesByteForByte) {
    struct Case {
        const char* name;
        const char* source;
    } cases[] = {
        {"/assets/javascripts/jquery.min.js", "node_modules/jquery/dist/jquery.min.js"},
        {"/assets/javascripts/bootstrap.min.js", "node_modules/bootstrap/dist/js/bootstrap.min.js"},
        {"/assets/stylesheets/bootstrap.min.css", "node_modules/bootstrap/dist/css/bootstrap.min.css"},
        {"/assets/stylesheets/bootstrap-switch.min.css",
         "node_modules/bootstrap-switch/dist/css/bootstrap3/bootstrap-switch.min.css"},
        {"/assets/fonts/glyphicons-halflings-regular.woff2",
         "node_modules/bootstrap/dist/fonts/glyphicons-halflings-regular.woff2"},
        {"/assets/images/favicon.ico", "assets/images/favicon.ico"},
        {"/assets/stylesheets/toggle.css", "assets/stylesheets/toggle.css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assetToString(Asset(c.name).data), sourceFile(c.source));
    }
    // The logo is not in the table (looking up "/assets/logo.png" gives the missing entry), so
    // logoPNG is compared with the file directly.
    EXPECT_EQ(logoPNG(), sourceFile("assets/logo.png"));
}

TEST(AssetTable, TemplatesAreReachableByNameAndMissingNamesGiveTheMissingEntry) {
    // Comparing addresses checks that the named entries are the same objects that Asset returns,
    // not copies.
    EXPECT_EQ(&AssetsViewsLayoutsApplicationHTML, &Asset("/assets/views/layouts/application.html"));
    EXPECT_EQ(&AssetsViewsDomainCheckIndexHTML, &Asset("/assets/views/domain/check/index.html"));
    EXPECT_EQ(assetToString(AssetsViewsSettingsEditHTML.data), sourceFile("assets/views/settings/edit.html"));

    // Exact, case-sensitive names: anything else is the missing entry.
    for (const char* name : {"/assets/images/FAVICON.ico", "/assets/images/favicon.ico/", "assets/images/favicon.ico",
                             "/assets/", "", "/assets/logo.png"}) {
        SCOPED_TRACE(name);
        // Different case, a trailing slash, no leading slash, a bare prefix, an empty name and the
        // logo path all return the missing entry. That entry has empty data, the fixed digest and
        // text/html.
        const AssetEntry& e = Asset(name);
        EXPECT_TRUE(e.data.empty());
        EXPECT_EQ(e.digest, "24f535b9257f6fdf5c0ae6ea6d91e1dcab");
        EXPECT_EQ(e.contentType, "text/html");
    }
}

TEST(AssetTable, CorruptOrTruncatedDataIsNeverPassedOffAsText) {
    std::string_view css = Asset("/assets/stylesheets/toggle.css").data;
    // Half of a valid member, empty input and plain text must each throw runtime_error, never
    // return partial text.
    EXPECT_THROW(assetToString(css.substr(0, css.size() / 2)), std::runtime_error);
    EXPECT_THROW(assetToString(""), std::runtime_error);
    EXPECT_THROW(assetToString("not gzip at all"), std::runtime_error);
}

// A real HTTP server with one of the asset routes under "/assets/".
class AssetServer {
public:
    // Only paths starting with "/assets/" reach the route under test; every other path gets a 404.
    // Listening on port 0 lets the OS pick a free port, which is read back from listen's result.
    explicit AssetServer(http::SyncHandler handler)
        : server_(http::Limits{}, http::answerAtOnce([handler](const http::Request& req, http::Response& res) {
                      if (req.path.starts_with("/assets/")) handler(req, res);
                      else res.status = 404;
                  })) {
        port_ = server_.listen({"127.0.0.1", 0}).value;
        thread_ = std::thread([this] { server_.run(); });
    }
    // stop must come before join, or the thread running server_.run() would never finish.
    ~AssetServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    http::Server server_;
    int port_ = -1;
    std::thread thread_;
};

struct RouteCase {
    const char* name;
    http::SyncHandler handler;
    const char* iconType;  // Content-Type of the site icon on this route
};

class AssetRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(AssetRoute, ServesStoredBytesWithCachingHeadersAndExactETagRevalidation) {
    AssetServer server(GetParam().handler);
    const AssetEntry& css = Asset("/assets/stylesheets/main.css");
    const std::string etag(css.digest);
    // The cases show how the route behaves. Revalidation matches only the bare digest, so quoted
    // or W/ weak forms get 200 with the full body. Range and Accept-Encoding are ignored. A query
    // string is ignored, and %2E decodes to the same asset. Unknown names get 200 with an empty
    // body and the missing entry's digest, and still revalidate with 304.
    struct Case {
        const char* target;
        std::string extra;  // header lines
        int status;
        std::string contentType;
        std::string_view body;
        std::string etag;
    } cases[] = {
        {"/assets/stylesheets/main.css", "", 200, "text/css", css.data, etag},
        {"/assets/stylesheets/main.css", "If-None-Match: " + etag + "\r\n", 304, "text/css", "", etag},
        {"/assets/stylesheets/main.css", "If-None-Match: \"" + etag + "\"\r\n", 200, "text/css", css.data, etag},
        {"/assets/stylesheets/main.css", "If-None-Match: W/" + etag + "\r\n", 200, "text/css", css.data, etag},
        // Clients that accept compression still get the stored member, not a second layer.
        {"/assets/stylesheets/main.css", "Accept-Encoding: gzip, deflate, br\r\n", 200, "text/css", css.data, etag},
        {"/assets/stylesheets/main.css", "Range: bytes=0-9\r\n", 200, "text/css", css.data, etag},
        {"/assets/javascripts/app.js?v=3&x=%41", "", 200, "application/js",
         Asset("/assets/javascripts/app.js").data, std::string(Asset("/assets/javascripts/app.js").digest)},
        {"/assets/javascripts/app%2Ejs", "", 200, "application/js", Asset("/assets/javascripts/app.js").data,
         std::string(Asset("/assets/javascripts/app.js").digest)},
        {"/assets/views/settings/edit.html", "", 200, "text/html", AssetsViewsSettingsEditHTML.data,
         std::string(AssetsViewsSettingsEditHTML.digest)},
        {"/assets/images/favicon.ico", "", 200, GetParam().iconType, Asset("/assets/images/favicon.ico").data,
         std::string(Asset("/assets/images/favicon.ico").digest)},
        {"/assets/no/such/file.js", "", 200, "text/html", "", "24f535b9257f6fdf5c0ae6ea6d91e1dcab"},
        {"/assets/no/such/file.js", "If-None-Match: 24f535b9257f6fdf5c0ae6ea6d91e1dcab\r\n", 304, "text/html", "",
         "24f535b9257f6fdf5c0ae6ea6d91e1dcab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.extra);
        // HTTP/1.1 needs a Host header. request appends Connection: close, so the server's close
        // ends the read.
        auto r = svtest::request(server.port(), "GET", c.target, "Host: admin.test\r\n" + c.extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.has("Content-Type"));
        EXPECT_EQ(r.header("Content-Type"), c.contentType);
        // Every response, including 304 and the missing entry, carries gzip encoding, a one-year
        // public cache and the ETag.
        EXPECT_EQ(r.header("Content-Encoding"), "gzip");
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000");
        EXPECT_EQ(r.header("ETag"), c.etag);
        // The comparison uses == with a size message, so binary bodies are not printed when it
        // fails.
        EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes, want " << c.body.size();
        // Header names are counted case-insensitively. Exactly one Content-Type must be present,
        // so the route sets it only once.
        int contentTypes = 0;
        for (const auto& h : r.headers) contentTypes += svtest::RawResponse::equalsIgnoreCase(h.first, "Content-Type");
        EXPECT_EQ(contentTypes, 1);
    }
}

// Runs the route test against both handlers and uses the case name as the test suffix. Only the
// favicon's Content-Type differs: image/x-icon on admin, empty on the block server.
INSTANTIATE_TEST_SUITE_P(BothServers, AssetRoute,
                         ::testing::Values(RouteCase{"admin", adminAssetHandler, "image/x-icon"},
                                           RouteCase{"blockserver", assetHandler, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sv
