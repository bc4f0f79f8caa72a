// libFuzzer entry point for what the web admin parses from requests (built only with clang):
// Basic credentials, the flash cookie, query strings, the query log's filters and cursor, and the
// listen address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/base64.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/querylog_query.h"
#include "http/message.h"
#include "http/listen_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const sv::CookieStore store("fuzzing key", [] { return int64_t{1700000000}; });
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sv::decodeBase64(text);
    store.decode(text);
    store.decode(sv::encodeBase64Url(text));
    sv::parseQuery(text);
    sv::http::Request req;
    req.target = "/api/v1/querylog?" + std::string(text);
    sv::readQueryLogQuery(req);
    sv::parseRowKey(text);
    sv::trimFormSpace(text);
    sv::parseListenAddress(text);
    return 0;
}
