// The local names page: records, local zones, conditional forwarders, the two switches, the
// hosts import and the hosts files, with the forms that change them.
#include "http/message.h"

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/figures.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "core/log.h"
#include "core/text.h"
#include "localnames/local_names_store.h"

namespace sv {

namespace {

using localnames::Forwarder;
using localnames::LocalNamesStore;
using localnames::LocalRecord;

// Every change flashes and redirects back here.
constexpr std::string_view kLocalNamesPath = "/localnames";
constexpr std::string_view kUnavailable = "Error:  Local names are not available";
// Rows of records shown at once; a search narrows a longer list down.
constexpr size_t kShownRecords = 500;

// An empty query matches everything. The caller must pass the query already lowercased, since only
// the text is lowercased here.
bool matches(std::string_view text, const std::string& lowerQuery) {
    return lowerQuery.empty() || lowerAscii(text).find(lowerQuery) != std::string::npos;
}

// The form's value with surrounding blanks removed.
std::string field(const http::Request& req, std::string_view name) {
    // Used for every form field on this page, so stored names and data never carry surrounding
    // blanks.
    return std::string(trimFormSpace(formValue(req, name)));
}

// A text for a section that shows only when there is one.
void setText(PageRecord& r, const std::string& key, const std::string& value) {
    // An empty value is set as false so the template's test for the section fails and the section
    // hides.
    if (value.empty()) r.set(key, false);
    else r.set(key, value);
}

// Stops adding rows after kShownRecords but keeps counting every match. With 1200 matches: 500
// rows, Capped true, Shown 500 and Matching 1200, the counts written through comma.
PageRecord recordRows(const std::vector<LocalRecord>& records, const std::string& query, PageRecord& page) {
    PageRecord rows{PageRecord::type::list};
    std::string lowerQuery = lowerAscii(query);
    size_t matching = 0;
    for (const LocalRecord& rec : records) {
        std::string_view type = localnames::typeName(rec.type);
        // A record matches when its name, type name or data contains the query.
        if (!matches(rec.name, lowerQuery) && !matches(type, lowerQuery) && !matches(rec.data, lowerQuery)) continue;
        // The count is incremented before the cap test, so matches past the cap are still counted.
        if (++matching > kShownRecords) continue;
        PageRecord row;
        row.set("Name", rec.name);
        row.set("Type", std::string(type));
        row.set("TTL", std::to_string(rec.ttl));
        row.set("Data", rec.data);
        rows.push_back(row);
    }
    // These counters go on the page itself rather than on the returned rows, which is why the page
    // is passed in.
    page.set("Capped", matching > kShownRecords);
    page.set("Shown", comma(static_cast<int64_t>(std::min(matching, kShownRecords))));
    page.set("Matching", comma(static_cast<int64_t>(matching)));
    return rows;
}

void fillIndex(const LocalNamesStore* store, const http::Request& req, PageRecord& r) {
    // A missing "q" reads as empty, which matches everything below.
    std::string query(trimFormSpace(queryValue(req, "q").value_or("")));
    setText(r, "Query", query);
    r.set("Available", store != nullptr);
    // When the store is absent, only Query and Available are set.
    if (!store) return;
    setText(r, "Problem", store->problem());
    // One copy of the data is taken, so records, zones, forwarders and switches all come from the
    // same moment.
    localnames::LocalNamesData data = store->data();
    // RecordCount is the total, not reduced by the query.
    r.set("RecordCount", comma(static_cast<int64_t>(data.records.size())));
    r.set("Records", recordRows(data.records, query, r));
    std::vector<std::string> types;
    // Every record type is listed for the add form's type choice, regardless of the query.
    for (localnames::RecordType t : localnames::recordTypes()) types.emplace_back(localnames::typeName(t));
    r.set("Types", textList(types));
    std::string lowerQuery = lowerAscii(query);
    std::vector<std::string> zones;
    for (const std::string& zone : data.zones)
        if (matches(zone, lowerQuery)) zones.push_back(zone);
    r.set("Zones", textList(zones));
    PageRecord forwarders{PageRecord::type::list};
    for (const Forwarder& f : data.forwarders) {
        // A forwarder matches on its domain or its upstreams text.
        if (!matches(f.domain, lowerQuery) && !matches(f.upstreams, lowerQuery)) continue;
        PageRecord row;
        row.set("Domain", f.domain);
        row.set("Upstreams", f.upstreams);
        forwarders.push_back(row);
    }
    r.set("Forwarders", forwarders);
    // The two switches and the hosts files are shown unfiltered.
    r.set("AnswerPrivateReverse", data.answerPrivateReverse);
    r.set("PublishPtr", data.publishPtr);
    r.set("HostsDir", store->hostsDir());
    PageRecord files{PageRecord::type::list};
    for (const localnames::HostsFileInfo& f : store->hostsFiles()) {
        PageRecord row;
        row.set("Name", f.name);
        row.set("Records", comma(static_cast<int64_t>(f.records)));
        row.set("BadPairs", comma(static_cast<int64_t>(f.badPairs)));
        row.set("Problems", textList(f.problems));
        files.push_back(row);
    }
    r.set("HostsFiles", files);
}

// The outcome of a change as the flash shows it: the refusal's own text, or `done`.
std::string outcome(const Error& err, std::string_view done) {
    // Messages already starting with "Error:" count as refusals and are shown without logging. Any
    // other error is logged and given the "Error:" prefix.
    if (!err) return std::string(done);
    if (!startsWith(err.message(), "Error:")) {
        log::errorf("Local names: %s", err);
        return "Error:  " + err.message();
    }
    return err.message();
}

// The record a form names by its hidden fields (as listed), without checking it again.
LocalRecord listedRecord(const http::Request& req, std::string_view prefix) {
    // The prefix is "" for the listed record itself or "old_" for the one an update replaces.
    std::string p(prefix);
    // The TTL is passed empty: it is not among the hidden fields that name a listed record.
    Result<LocalRecord> r = localnames::makeRecord(field(req, p + "name"), field(req, p + "type"), "", field(req, p + "data"));
    return r.value;  // one that does not parse matches no listed record
}

using Change = std::string (*)(LocalNamesStore& store, const http::Request& req);

// With no store, every change flashes kUnavailable. Otherwise the change's own message is flashed.
// Either way the user lands back on the page.
void changeAndRedirect(const PageContext& pc, const http::Request& req, http::Response& res, Change change) {
    LocalNamesStore* store = pc.ctx.localNames;
    std::string message = store ? change(*store, req) : std::string(kUnavailable);
    flashAndRedirect(pc.store, res, req, message, kLocalNamesPath);
}

}  // namespace

void handleLocalNamesIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsLocalnamesIndexHTML,
               [&](PageRecord& r) { fillIndex(pc.ctx.localNames, req, r); });
}

void handleLocalRecordCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        Result<LocalRecord> r =
            localnames::makeRecord(field(req, "name"), field(req, "type"), field(req, "ttl"), field(req, "data"));
        // A record that fails to validate is never passed to addRecord.
        return outcome(r.error ? r.error : store.addRecord(r.value), "Local record added");
    });
}

void handleLocalRecordEdit(const PageContext& pc, const http::Request& req, http::Response& res) {
    LocalNamesStore* store = pc.ctx.localNames;
    LocalRecord wanted = listedRecord(req, "");
    std::optional<LocalRecord> found;
    if (store) {
        // Compares each stored record with the form's record using sameRecord; the last match is
        // kept.
        for (const LocalRecord& r : store->data().records)
            if (r.sameRecord(wanted)) found = r;
    }
    if (!found) return flashAndRedirect(pc.store, res, req, store ? "Error:  That record no longer exists" : kUnavailable,
                                        kLocalNamesPath);
    renderPage(pc, req, res, AssetsViewsLocalnamesEditHTML, [&](PageRecord& r) {
        PageRecord rec;
        rec.set("Name", found->name);
        rec.set("Type", std::string(localnames::typeName(found->type)));
        rec.set("TTL", std::to_string(found->ttl));
        rec.set("Data", found->data);
        // Lists every type, marking the record's current one as selected.
        PageRecord types{PageRecord::type::list};
        for (localnames::RecordType t : localnames::recordTypes()) {
            PageRecord option;
            option.set("Type", std::string(localnames::typeName(t)));
            option.set("Selected", t == found->type);
            types.push_back(option);
        }
        rec.set("Types", types);
        r.set("Record", rec);
        // The shared edit view is told there is no forwarder, so only the record form shows.
        r.set("Forwarder", false);
    });
}

void handleLocalRecordUpdate(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        Result<LocalRecord> r =
            localnames::makeRecord(field(req, "name"), field(req, "type"), field(req, "ttl"), field(req, "data"));
        // The new record is validated first. The old one is rebuilt from the "old_" fields, so the
        // store can find which record to replace.
        return outcome(r.error ? r.error : store.replaceRecord(listedRecord(req, "old_"), r.value), "Local record saved");
    });
}

void handleLocalRecordRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        return outcome(store.removeRecord(listedRecord(req, "")), "Local record removed");
    });
}

void handleLocalZoneCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        // Only zone creation validates through makeZone. Removal just lowercases the field.
        Result<std::string> zone = localnames::makeZone(field(req, "zone"));
        return outcome(zone.error ? zone.error : store.addZone(zone.value), "Local zone added");
    });
}

void handleLocalZoneRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        return outcome(store.removeZone(lowerAscii(field(req, "zone"))), "Local zone removed");
    });
}

void handleForwarderCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        // Validation here goes through the store itself, unlike makeRecord and makeZone.
        Result<Forwarder> f = store.makeForwarder(field(req, "domain"), field(req, "upstreams"));
        return outcome(f.error ? f.error : store.addForwarder(f.value), "Forwarder added");
    });
}

void handleForwarderEdit(const PageContext& pc, const http::Request& req, http::Response& res) {
    LocalNamesStore* store = pc.ctx.localNames;
    // The domain is lowercased and then compared exactly with the stored domains; the last match
    // is kept.
    std::string domain = lowerAscii(field(req, "domain"));
    std::optional<Forwarder> found;
    if (store) {
        for (const Forwarder& f : store->data().forwarders)
            if (f.domain == domain) found = f;
    }
    if (!found)
        return flashAndRedirect(pc.store, res, req, store ? "Error:  That forwarder no longer exists" : kUnavailable,
                                kLocalNamesPath);
    renderPage(pc, req, res, AssetsViewsLocalnamesEditHTML, [&](PageRecord& r) {
        PageRecord f;
        f.set("Domain", found->domain);
        f.set("Upstreams", found->upstreams);
        r.set("Forwarder", f);
        // The mirror of the record edit: only the forwarder form shows.
        r.set("Record", false);
    });
}

void handleForwarderUpdate(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        Result<Forwarder> f = store.makeForwarder(field(req, "domain"), field(req, "upstreams"));
        // The forwarder to replace is found by its lowercased old domain.
        return outcome(f.error ? f.error : store.replaceForwarder(lowerAscii(field(req, "old_domain")), f.value),
                       "Forwarder saved");
    });
}

void handleForwarderRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        return outcome(store.removeForwarder(lowerAscii(field(req, "domain"))), "Forwarder removed");
    });
}

void handleLocalNamesSettings(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        // A checked box is sent as "on", an unchecked one not at all.
        return outcome(store.setSwitches(formValue(req, "publish_ptr") == "on",
                                         formValue(req, "answer_private_reverse") == "on"),
                       "Local names settings saved");
    });
}

void handleLocalNamesImport(const PageContext& pc, const http::Request& req, http::Response& res) {
    changeAndRedirect(pc, req, res, [](LocalNamesStore& store, const http::Request& req) {
        Result<localnames::ImportSummary> r = store.importHosts(formValue(req, "hosts"));
        // An error is routed through outcome for its prefix and logging; the empty done text is
        // never shown.
        if (r.error) return outcome(r.error, "");
        // Adds the already-defined count only when it is nonzero. For 12 added and 3 already
        // defined: "Imported 12 records (3 were already defined)".
        std::string done = "Imported " + comma(static_cast<int64_t>(r.value.added)) + " records";
        if (r.value.alreadyDefined)
            done += " (" + comma(static_cast<int64_t>(r.value.alreadyDefined)) + " were already defined)";
        // A successful import bypasses outcome, since its message is built here.
        return done;
    });
}

}  // namespace sv
