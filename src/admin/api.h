// The JSON API under /api/v1/: what the admin pages do, for scripts, dashboards and a follower.
//
// Road of one request: the web admin's dispatcher hands every path under /api/v1/ to the API
// handler (api_router.cpp). The OpenAPI document (/api/v1/openapi.json) is served without
// credentials; every other request is authenticated first: a token as "Authorization: Bearer"
// (api_tokens), or the admin password as Basic, checked as the pages check it. Failed attempts of
// both kinds go through the pages' guess back-off. Then the route table kApiRoutes picks the
// handler by method and path pattern ("{name}" matches one path segment), unknown paths get
// 404 and known paths with another method 405. A route that writes refuses a read-only token
// (403) and, while this server follows a primary, everyone (409) but the follow setting itself;
// a write authenticated by the password (which browsers send by themselves) must also come from
// the same origin, as the pages' forms must. The handler, in one of the api_*.cpp files, is a
// plain function from request to response; errors are JSON {"error": {"code", "message"}} with
// a stable code. Every request is logged as the pages are, and an exception escaping a handler
// becomes a logged 500.
//
// A feature adds its endpoints with lines in kApiRoutes and its part of the OpenAPI document,
// a file in assets/api/openapi/; the contract test (tests/admin/api_contract.mjs) calls every
// endpoint and checks each answer against the document.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/server.h"
#include "state/api_tokens.h"

namespace sv::http {
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

struct PageContext;
struct LoginChecks;

enum class ApiAccess {
    Read,           // any token
    Write,          // a full token or the password; refused on a follower
    FollowSetting,  // a write that a follower still takes: whom it follows
};

struct ApiRequest {
    const http::Request& http;
    std::map<std::string, std::string> params;  // the path pattern's {name} segments, percent-decoded
    TokenScope scope = TokenScope::Full;
    bool byToken = false;  // false: the admin password
};

using ApiHandler = void (*)(const PageContext& pc, const ApiRequest& req, http::Response& res);

struct ApiRoute {
    std::string_view method;
    std::string_view pattern;
    ApiHandler handler;
    ApiAccess access;
};

// The handler of every path under /api/v1/ (the web admin's dispatcher hands them over).
http::Handler apiHandler(const PageContext& pages, LoginChecks checks);

// The route table, for the dispatcher and the tests.
std::span<const ApiRoute> apiRoutes();

inline constexpr std::string_view kApiPrefix = "/api/v1/";
inline constexpr std::string_view kOpenApiPath = "/api/v1/openapi.json";

// Whether `path` matches `pattern`; the {name} segments go to `params`.
bool matchApiPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params);

// The OpenAPI document: the parts in assets/api/openapi/ merged in name order; the first part
// holds the head. Built once; an error names a part that does not merge.
const std::string& openApiDocument();

}  // namespace sv
