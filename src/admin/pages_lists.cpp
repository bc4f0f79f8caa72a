// The domain check, the exceptions and custom blocklist pages with their forms, and the manual
// blocklist update.
#include "http/message.h"

#include <algorithm>

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "admin/reply.h"
#include "assets/assets.h"
#include "core/log.h"
#include "core/text.h"
#include "lists/lists.h"

namespace sv {

namespace {

// The same flash is used for an empty domain and for one that Add rejects.
constexpr std::string_view kInvalidDomain = "Error:  Invalid Domain Format";

// One hand-kept list and the texts and paths of its pages.
struct EditableList {
    // A reference into the context's lists, so an EditableList must not outlive the AdminContext
    // it was built from.
    Store& store;
    std::string_view indexPath;
    std::string_view newPath;
    std::string_view created;
    std::string_view removed;
    std::string_view saveFailed;
};

// Built fresh for each request; the same create/remove code serves both lists through it.
EditableList exceptionsList(const AdminContext& c) {
    return {c.lists.exceptions, "/exceptions", "/exceptions/new", "Exception created successfully",
            "Exception removed successfully", "Error:  Unable to save exceptions"};
}

EditableList customBlocklist(const AdminContext& c) {
    return {c.lists.customBlocklist, "/blocklist/custom", "/blocklist/custom/new",
            "Custom blocklist domain created successfully", "Domain removed from custom blocklist",
            "Error:  Unable to save custom blocklist"};
}

std::string submittedDomain(const http::Request& req) {
    // Lowercases first, then trims, so " Example.COM " becomes "example.com".
    return std::string(trimFormSpace(lowerAscii(formValue(req, "domain"))));
}

// The change is live either way; a file that could not be written is said so instead of
// claiming success.
std::string_view savedOr(const EditableList& list, std::string_view success) {
    // Save writes the whole store; its failure is logged and replaces the success text.
    if (Error err = list.store.Save()) {
        log::error("Saving ", list.store.filename(), ": ", err.message());
        return list.saveFailed;
    }
    return success;
}

void createIn(const EditableList& list, const PageContext& pc, const http::Request& req, http::Response& res) {
    std::string domain = submittedDomain(req);
    // An empty domain returns to the list, while one rejected by Add returns to the new-entry form
    // so the user can try again.
    if (domain.empty()) return flashAndRedirect(pc.store, res, req, kInvalidDomain, list.indexPath);
    // Add reports an error when the domain does not match domainRegex.
    if (list.store.Add(domain, domainRegex)) return flashAndRedirect(pc.store, res, req, kInvalidDomain, list.newPath);
    flashAndRedirect(pc.store, res, req, savedOr(list, list.created), list.indexPath);
}

void removeFrom(const EditableList& list, const PageContext& pc, const http::Request& req, http::Response& res) {
    // The result of Remove is ignored, so removing a domain that is not listed still saves and
    // reports the removal.
    list.store.Remove(submittedDomain(req));
    flashAndRedirect(pc.store, res, req, savedOr(list, list.removed), list.indexPath);
}

PageRecord sortedDomains(const Store& store) {
    std::vector<std::string> domains = store.ItemsArray();
    // Sorted byte-wise. Entries are added lowercased, so this reads alphabetically.
    std::sort(domains.begin(), domains.end());
    return textList(domains);
}

// Removes U+0020 only: tabs and other blanks stay part of what was asked.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

void handleDomainCheck(const PageContext& pc, const http::Request& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    std::optional<std::string> d = queryValue(req, "d");
    // An absent or empty "d" means nothing was asked, and the page shows no result for it.
    bool submitted = d && !d->empty();
    // Only spaces are trimmed, so a value of just spaces counts as submitted but checks the empty
    // domain.
    std::string domain = submitted ? std::string(trimBlanks(*d)) : std::string();
    renderPage(pc, req, res, AssetsViewsDomainCheckIndexHTML, [&](PageRecord& r) {
        r.set("DomainSubmitted", submitted);
        r.set("Domain", domain);
        // Each list is checked on its own so the page can show which ones hold the domain, and
        // Result gives the overall verdict.
        r.set("BlocklistFound", blocklistDomainBlocked(c.lists, c.settings, domain));
        r.set("CustomBlocklistFound", customBlocklistDomainBlocked(c.lists, c.settings, domain));
        r.set("ExternalBlocklistFound", externalBlocklistDomainBlocked(c.lists, c.settings, domain));
        r.set("ExceptionsFound", exceptionsFound(c.lists, c.settings, domain));
        r.set("ExternalExceptionsFound", externalExceptionsFound(c.lists, c.settings, domain));
        r.set("Result", domainBlocked(c.lists, c.settings, domain));
    });
}

void handleExceptionsIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsExceptionsIndexHTML,
               [&](PageRecord& r) { r.set("Exceptions", sortedDomains(pc.ctx.lists.exceptions)); });
}

void handleExceptionsNew(const PageContext& pc, const http::Request& req, http::Response& res) {
    // The form needs no data, so the filler sets nothing.
    renderPage(pc, req, res, AssetsViewsExceptionsNewHTML, [](PageRecord&) {});
}

void handleExceptionsCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    createIn(exceptionsList(pc.ctx), pc, req, res);
}

void handleExceptionsRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    removeFrom(exceptionsList(pc.ctx), pc, req, res);
}

void handleCustomBlocklistIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsCustomblocklistIndexHTML,
               [&](PageRecord& r) { r.set("CustomBlocklist", sortedDomains(pc.ctx.lists.customBlocklist)); });
}

void handleCustomBlocklistNew(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsCustomblocklistNewHTML, [](PageRecord&) {});
}

void handleCustomBlocklistCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    createIn(customBlocklist(pc.ctx), pc, req, res);
}

void handleCustomBlocklistRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    removeFrom(customBlocklist(pc.ctx), pc, req, res);
}

void handleUpdateBlocklist(const PageContext& pc, const http::Request&, http::Response& res) {
    // The run goes on by itself; its outcome shows later on the about page and the dashboard.
    if (pc.ctx.updateBlocklist) pc.ctx.updateBlocklist();
    redirectTo(res, "/");
}

}  // namespace sv
