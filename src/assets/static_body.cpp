// Constant response bodies through a content provider.
#include "assets/static_body.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"

namespace sv {

void sendStaticBody(httplib::Response& res, std::string_view contentType, std::string_view body,
                    WriteFailure onFailure) {
    res.headers.erase("Content-Type");
    if (body.empty()) {
        res.set_header("Content-Type", std::string(contentType));
        return;
    }
    // A body set with set_content would be gzip- or brotli-compressed once more for clients
    // that accept it; a content provider of known length is written as it is.
    res.set_content_provider(
        body.size(), std::string(contentType),
        [body, onFailure](size_t offset, size_t length, httplib::DataSink& sink) {
            errno = 0;
            if (sink.write(body.data() + offset, length)) return true;
            if (onFailure == WriteFailure::LogError) {
                int err = errno;
                log::error(err != 0 ? std::string("write: ") + std::strerror(err) : std::string("write failed"));
            }
            return false;
        });
}

void ignoreRanges(const httplib::Request& req) {
    // The library hands handlers a const view of its own, mutable request.
    const_cast<httplib::Request&>(req).ranges.clear();
}

}  // namespace sv
