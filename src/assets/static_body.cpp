// Constant response bodies, sent from where they are stored.
#include "assets/static_body.h"

namespace sv {

void sendStaticBody(http::Response& res, std::string_view contentType, std::string_view body) {
    res.headers.erase("Content-Type");
    res.addHeader("Content-Type", contentType);
    res.body.clear();
    res.staticBody = body;
}

}  // namespace sv
