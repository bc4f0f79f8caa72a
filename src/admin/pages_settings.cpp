// The settings and profile forms.
#include "http/message.h"

#include <charconv>
#include <optional>

#include "activity/history.h"
#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "config/config.h"
#include "core/text.h"
#include "localnames/local_names_store.h"
#include "state/profile.h"
#include "state/settings.h"

namespace sv {

namespace {

// The form's switches in the order they are applied.
struct Switch {
    // The name read from the posted form; a checkbox the form leaves out reads as off.
    const char* formName;
    // The atomic in Settings that the update sets and the edit page reads.
    std::atomic<bool> Settings::*field;
    // The key under which the edit page receives the switch's current value.
    const char* recordName;
};

constexpr Switch kSwitches[] = {
    {"sorvanta_server_enabled", &Settings::FilteringEnabled, "SorvantaServerEnabled"},
    {"block_server_enabled", &Settings::BlockServerEnabled, "BlockServerEnabled"},
    {"cache_server_enabled", &Settings::CacheServerEnabled, "CacheServerEnabled"},
    {"traverse_blocklist_subdomains", &Settings::TraverseBlocklistSubdomains, "TraverseBlocklistSubdomains"},
    {"traverse_custom_blocklist_subdomains", &Settings::TraverseCustomBlocklistSubdomains,
     "TraverseCustomBlocklistSubdomains"},
    {"traverse_external_blocklist_subdomains", &Settings::TraverseExternalBlocklistSubdomains,
     "TraverseExternalBlocklistSubdomains"},
    {"traverse_exceptions_subdomains", &Settings::TraverseExceptionsSubdomains, "TraverseExceptionsSubdomains"},
    {"traverse_external_exceptions_subdomains", &Settings::TraverseExternalExceptionsSubdomains,
     "TraverseExternalExceptionsSubdomains"},
    {"show_request_querystring", &Settings::ShowRequestQuerystring, "ShowRequestQuerystring"},
    {"enable_blocklist", &Settings::EnableBlocklist, "EnableBlocklist"},
};

// Upper bound on the history limit; a larger value is refused with its own flash.
constexpr int64_t kMaxHistoryLimit = 1000;

// An optional sign and decimal digits only, within the 64-bit range.
std::optional<int64_t> parseLimit(std::string_view text) {
    // The sign is stripped by hand, and the digit loop rejects text such as "12a" before
    // from_chars runs. A bare sign or empty text gives nullopt.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // A negative magnitude may reach 2^63, so "-9223372036854775808" fits. "-5" is computed as 0 -
    // 5 in unsigned arithmetic and converts back to -5.
    constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
    if (!negative && magnitude > maxPositive) return std::nullopt;
    if (negative && magnitude > maxPositive + 1) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Applies the limit when it is acceptable; gives the flash text.
std::string_view applyHistoryLimit(const AdminContext& c, std::string_view submitted) {
    // The stored value and the histories change only when the parsed limit differs. The settings
    // are saved either way, which also saves the switches the caller set. A refused limit returns
    // before that save.
    std::optional<int64_t> limit = parseLimit(submitted);
    if (!limit) return "Error:  Invalid History Limit";
    if (*limit > kMaxHistoryLimit) return "Error:  History Limit must not exceed 1000";
    if (*limit != c.settings.HistoryLimit.load()) {
        {
            auto lock = c.settings.Lock();
            c.settings.HistoryLimit = *limit;
        }
        // Called after the lock is released, with the new limit.
        setHistoryLimit(c.histories, *limit);
    }
    // A non-empty Error from Save counts as failure.
    if (c.settings.Save()) return "Error:  Unable to save settings";
    return "Settings saved";
}

// "Answer private reverse lookups locally" lives with the local names (localnames.json), which
// are saved only when it changes. A form without the switch (one from before it was shown)
// leaves it as it is.
Error applyPrivateReverse(const AdminContext& c, const http::Request& req) {
    if (!c.localNames || formValue(req, "private_reverse_shown") != "1") return {};
    // Only "on" turns the switch on; any other value, or no value, turns it off.
    bool on = formValue(req, "answer_private_reverse") == "on";
    // When the value is unchanged, nothing is written.
    if (c.localNames->data().answerPrivateReverse == on) return {};
    return c.localNames->setAnswerPrivateReverse(on);
}

}  // namespace

void handleSettingsEdit(const PageContext& pc, const http::Request& req, http::Response& res) {
    Settings& settings = pc.ctx.settings;
    renderPage(pc, req, res, AssetsViewsSettingsEditHTML, [&](PageRecord& r) {
        PageRecord fields;
        {
            // The switches and the limit are read under the read lock, so the page shows values
            // taken together.
            auto lock = settings.RLock();
            for (const Switch& s : kSwitches) fields.set(s.recordName, (settings.*s.field).load());
            fields.set("HistoryLimit", std::to_string(settings.HistoryLimit.load()));
        }
        r.set("Settings", fields);
        // The local names section appears only when local names exist.
        if (pc.ctx.localNames) {
            PageRecord local;
            local.set("RelayNameServer", pc.ctx.config.relayNameServer());
            local.set("AnswerPrivateReverse", pc.ctx.localNames->data().answerPrivateReverse);
            r.set("LocalNames", local);
        }
    });
}

void handleSettingsUpdate(const PageContext& pc, const http::Request& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    bool values[std::size(kSwitches)];
    // Form values are read before the lock is taken, so the lock covers only the stores.
    for (size_t i = 0; i < std::size(kSwitches); ++i) values[i] = formValue(req, kSwitches[i].formName) == "on";
    // The switches are live at once, even when the limit below is refused.
    {
        auto lock = c.settings.Lock();
        for (size_t i = 0; i < std::size(kSwitches); ++i) (c.settings.*kSwitches[i].field) = values[i];
    }
    // The limit's flash text comes first; an error from the private reverse switch replaces it.
    std::string message(applyHistoryLimit(c, formValue(req, "history_limit")));
    if (Error e = applyPrivateReverse(c, req)) {
        message = e.message();
        // The "Error:  " prefix is added when missing, matching the other error flashes.
        if (!startsWith(message, "Error:")) message = "Error:  " + message;
    }
    flashAndRedirect(pc.store, res, req, message, "/settings/edit");
}

void handleProfileEdit(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsProfileEditHTML, [](PageRecord&) {});
}

void handleProfileUpdate(const PageContext& pc, const http::Request& req, http::Response& res) {
    Profile& profile = pc.ctx.profile;
    // Both fields are trimmed before the comparison, so surrounding spaces neither cause a
    // mismatch nor become part of the password.
    std::string password(trimFormSpace(formValue(req, "password")));
    std::string confirm(trimFormSpace(formValue(req, "confirm_password")));
    if (password.empty()) return flashAndRedirect(pc.store, res, req, "Error:  Password cannot be blank", "/profile/edit");
    if (password != confirm)
        return flashAndRedirect(pc.store, res, req, "Error:  confirm password does not match", "/profile/edit");
    // An error from SetPassword stops the chain, so Save runs only after the password is set.
    // Either error gives the same flash.
    if (profile.SetPassword(password) || profile.Save())
        return flashAndRedirect(pc.store, res, req, "Error:  Unable to save profile", "/profile/edit");
    // Success returns to the root page, while each failure returns to the profile form.
    flashAndRedirect(pc.store, res, req, "Profile saved", "/");
}

}  // namespace sv
