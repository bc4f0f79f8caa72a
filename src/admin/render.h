// Rendering an admin page: the layout "application" with the view as its "body", filled from a
// page record whose Flash comes from the browser's cookie.
#pragma once

#include <functional>
#include <kainjow/mustache.hpp>
#include <string>
#include <vector>

#include "assets/asset_entry.h"

namespace sv::http {
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

class CookieStore;
struct PageContext;

using PageRecord = kainjow::mustache::data;

// A list of texts for a view to iterate over, in the given order.
PageRecord textList(const std::vector<std::string>& items);

enum class RenderFailure { Ignore, Log };

// Decompresses and parses the layout and `view` anew, takes the pending flash (a cookie failure
// answers 500 and nothing is rendered), lets `fill` gather the record and writes the page as
// 200 "text/html; charset=utf-8". Values are HTML-escaped, quotes included, so they are safe in
// element text and in quoted attribute values alike.
void renderPage(const CookieStore& store, const http::Request& req, http::Response& res, const AssetEntry& view,
                const std::function<void(PageRecord&)>& fill, RenderFailure onFailure = RenderFailure::Ignore);

// The same, with what the layout shows on every page of this server: the notice that it follows
// a primary (read-only pages).
void renderPage(const PageContext& pc, const http::Request& req, http::Response& res, const AssetEntry& view,
                const std::function<void(PageRecord&)>& fill, RenderFailure onFailure = RenderFailure::Ignore);

// The escaping used for every value.
std::string escapeHTML(const std::string& text);

}  // namespace sv
