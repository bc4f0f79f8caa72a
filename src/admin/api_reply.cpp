// JSON answers and errors of the API.
#include "admin/api_reply.h"

#include "admin/api.h"
#include "core/text.h"
#include "http/message.h"

namespace sv {

// Drops any earlier Content-Type before setContent sets it again. The replace error handler turns
// invalid UTF-8 in strings into replacement characters instead of throwing; an indent of -1 gives
// compact output.
void sendJson(http::Response& res, int status, const Json& body) {
    res.status = status;
    res.headers.erase("Content-Type");
    res.addHeader("Cache-Control", "no-store");
    res.setContent(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendNoContent(http::Response& res) {
    res.status = 204;
    res.addHeader("Cache-Control", "no-store");
    // The body is cleared because a 204 carries none; any Content-Type already set is left in
    // place.
    res.body.clear();
}

void sendError(http::Response& res, int status, std::string_view code, std::string_view message) {
    sendJson(res, status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// Checks run in order: media type, then parse, then object, and each failure sends its own answer.
// Parsing with exceptions off gives a discarded value instead of throwing.
std::optional<Json> jsonBody(const ApiRequest& req, http::Response& res) {
    std::string type = lowerAscii(req.http.headerValue("Content-Type"));
    std::string_view media = trimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media != "application/json") {
        sendError(res, 415, "unsupported_media_type", "Send the body as application/json");
        return std::nullopt;
    }
    Json body = Json::parse(req.http.body, nullptr, false);
    if (body.is_discarded()) {
        sendError(res, 400, "invalid_json", "The body is not valid JSON");
        return std::nullopt;
    }
    if (!body.is_object()) {
        sendError(res, 422, "invalid", "The body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// Strips a leading "Error:" and the blanks after it, so "Error:  Zone exists" becomes "Zone
// exists"; other texts pass through unchanged.
std::string plainMessage(const Error& e) {
    std::string_view text = e.message();
    if (startsWith(text, "Error:")) text = trimSpace(text.substr(6));
    return std::string(text);
}

// The status is chosen by the order of the tests below, and the first match wins: a NotFound kind
// or "no longer exists" gives 404, then "already" and the two clash phrases give 409, then save or
// availability failures give 500. A text holding both "already" and "Unable to save" gets 409.
void sendRefusal(http::Response& res, const Error& refusal) {
    std::string text = plainMessage(refusal);
    auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
    if (refusal.is(ErrorKind::NotFound) || has("no longer exists")) return sendError(res, 404, "not_found", text);
    if (has("already") || has("both a local zone") || has("cannot stand beside")) return sendError(res, 409, "conflict", text);
    if (has("Unable to save") || has("not available")) return sendError(res, 500, "save_failed", text);
    sendError(res, 422, "invalid", text);
}

// An absent value becomes JSON null rather than 0.
Json timeJson(std::optional<int64_t> seconds) { return seconds ? Json(*seconds) : Json(nullptr); }

}  // namespace sv
