// The JSON API's answers: JSON bodies and the error form {"error": {"code", "message"}}, whose
// codes are stable for scripts to branch on.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace sv::http {
struct Response;
}

namespace sv {

struct ApiRequest;
namespace follow {
class Follower;
}
namespace backup {
struct RestoreReport;
}

using Json = nlohmann::json;

void sendJson(http::Response& res, int status, const Json& body);
// 204: done, nothing to say.
void sendNoContent(http::Response& res);
void sendError(http::Response& res, int status, std::string_view code, std::string_view message);

// The request's JSON object; otherwise the error is answered (415 when the body is not declared
// application/json, 400 when it does not parse, 422 when it is not an object) and nothing is
// returned.
std::optional<Json> jsonBody(const ApiRequest& req, http::Response& res);

// A refusal of the pages' kind ("Error:  ..."), answered with its status and code: 409
// "conflict" for what is already there, 404 "not_found" for what is gone, 422 "invalid" for the
// rest; failures to save are 500 "save_failed".
void sendRefusal(http::Response& res, const Error& refusal);
// The refusal's text without the pages' "Error:  " head.
std::string plainMessage(const Error& e);

// Whom this server follows and how the pulls went (the summary and GET /api/v1/follow).
Json followStatusJson(const follow::Follower* follower);

// What the API and the Backup page say of a restore, and the name a downloaded backup gets.
Json restoreReportJson(const backup::RestoreReport& report);
std::string backupFileName(TimePoint now);

// Seconds since the epoch, or null.
Json timeJson(std::optional<int64_t> seconds);

}  // namespace sv
