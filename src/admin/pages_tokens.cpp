// The API tokens page: the tokens with when each was last used, a form to make one (its secret
// is shown once, in the answer to the form, never in a cookie or a redirect) and revoking.
#include <chrono>

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "core/log.h"
#include "core/text.h"
#include "http/message.h"
#include "state/api_tokens.h"

namespace sv {
namespace {

// The redirect target for every outcome of create and revoke.
constexpr std::string_view kTokensPath = "/tokens";

std::string shownTime(int64_t seconds) {
    // 0 shows as "never"; any other value is taken as seconds since the clock's epoch.
    return seconds == 0 ? std::string("never") : formatDisplayTime(TimePoint(std::chrono::seconds(seconds)));
}

// Made is null for the plain page. When it is set, its secret and name are added to this one
// render.
void renderTokens(const PageContext& pc, const http::Request& req, http::Response& res, const NewApiToken* made) {
    renderPage(pc, req, res, AssetsViewsTokensIndexHTML, [&](PageRecord& r) {
        PageRecord rows{PageRecord::type::list};
        // Without a token store the table is empty.
        if (pc.ctx.tokens) {
            for (const ApiToken& t : pc.ctx.tokens->List()) {
                PageRecord row;
                row.set("Name", t.name);
                row.set("Scope", std::string(scopeName(t.scope)));
                row.set("ID", t.id);
                row.set("Created", shownTime(t.created));
                row.set("LastUsed", shownTime(t.lastUsed));
                rows.push_back(row);
            }
        }
        r.set("Tokens", rows);
        if (made) {
            r.set("NewSecret", made->secret);
            r.set("NewName", made->token.name);
        }
    });
}

int64_t nowSeconds() {
    // Seconds since Clock's epoch, the unit shownTime reads back.
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void handleTokensIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderTokens(pc, req, res, nullptr);
}

void handleTokensCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    if (!pc.ctx.tokens) return flashAndRedirect(pc.store, res, req, "Error:  API tokens are not available", kTokensPath);
    std::optional<TokenScope> scope = parseScope(formValue(req, "scope"));
    // A missing or unknown scope is refused before any token is made.
    if (!scope) return flashAndRedirect(pc.store, res, req, "Error:  Choose the token's scope: read-only or full", kTokensPath);
    Result<NewApiToken> made = pc.ctx.tokens->Create(formValue(req, "name"), *scope, nowSeconds());
    // The store's error text is flashed unchanged.
    if (made.error) return flashAndRedirect(pc.store, res, req, made.error.message(), kTokensPath);
    // The log line gives the token's name, id and scope but not its secret.
    log::infof("API token \"%s\" (%s, %s) created", made.value.token.name, made.value.token.id,
               std::string(scopeName(made.value.token.scope)));
    // Shown in this answer only; neither the browser's history nor a proxy keeps it.
    renderTokens(pc, req, res, &made.value);
    res.addHeader("Cache-Control", "no-store");
}

void handleTokensRevoke(const PageContext& pc, const http::Request& req, http::Response& res) {
    if (!pc.ctx.tokens) return flashAndRedirect(pc.store, res, req, "Error:  API tokens are not available", kTokensPath);
    // The id is trimmed before Revoke. A Revoke error is flashed unchanged and nothing is logged.
    std::string id(trimFormSpace(formValue(req, "id")));
    if (Error e = pc.ctx.tokens->Revoke(id)) return flashAndRedirect(pc.store, res, req, e.message(), kTokensPath);
    log::infof("API token %s revoked", id);
    flashAndRedirect(pc.store, res, req, "Token revoked", kTokensPath);
}

}  // namespace sv
