// Reading and writing the local names file with nlohmann-json.
#include "localnames/local_names_file.h"

#include <nlohmann/json.hpp>

namespace sv::localnames {
namespace {

using json = nlohmann::json;

// Quotes a value as one JSON string with no indentation. With the replace handler, invalid UTF-8
// bytes are substituted instead of making dump throw.
std::string jsonText(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

// A field that must be a text when present; numbers are taken in their text form (a TTL).
bool textField(const json& object, const char* key, std::string& out) {
    // A missing or null key counts as present and empty. Only unsigned numbers are converted, so
    // "ttl": 300 becomes "300", while -1, 1.5, booleans, lists and objects fail.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.clear();
        return true;
    }
    if (it->is_string()) out = it->get<std::string>();
    else if (it->is_number_unsigned()) out = std::to_string(it->get<uint64_t>());
    else return false;
    return true;
}

// Numbers entries from 1 for people, so index 2 reads "record 3".
std::string entryName(const char* kind, size_t index) { return std::string(kind) + " " + std::to_string(index + 1); }

// Strips the "Error:  " prefix (two spaces) that refusals carry, so a problem reads "record 3:
// <reason>". rfind at 0 is a starts-with test.
std::string withoutPrefix(const std::string& message) {
    constexpr std::string_view prefix = "Error:  ";
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace

// Written by hand rather than by dumping a json value, so each forwarder and each record stays on
// one line and the keys keep this order, with "format" first.
std::string encodeLocalNames(const LocalNamesData& data) {
    std::string out = "{\n";
    out += "  \"format\": " + jsonText(kFileFormat) + ",\n";
    out += std::string("  \"publishPtr\": ") + (data.publishPtr ? "true" : "false") + ",\n";
    out += std::string("  \"answerPrivateReverse\": ") + (data.answerPrivateReverse ? "true" : "false") + ",\n";
    out += "  \"zones\": [";
    for (size_t i = 0; i < data.zones.size(); ++i) out += (i ? ", " : "") + jsonText(data.zones[i]);
    out += "],\n  \"forwarders\": [";
    for (size_t i = 0; i < data.forwarders.size(); ++i) {
        const Forwarder& f = data.forwarders[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"domain\": " + jsonText(f.domain) + ", \"upstreams\": " + jsonText(f.upstreams) + "}";
    }
    // An empty list closes on its own line as "[]". A full one puts the closing bracket on a line
    // of its own.
    out += data.forwarders.empty() ? "],\n" : "\n  ],\n";
    out += "  \"records\": [";
    for (size_t i = 0; i < data.records.size(); ++i) {
        const LocalRecord& r = data.records[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"name\": " + jsonText(r.name) + ", \"type\": " + jsonText(typeName(r.type)) +
               ", \"ttl\": " + std::to_string(r.ttl) + ", \"data\": " + jsonText(r.data) + "}";
    }
    out += data.records.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

// Two try blocks keep the two failures apart. A parse failure is "not valid JSON". Any exception
// while walking the parsed document discards everything read so far.
DecodedLocalNames decodeLocalNames(std::string_view text, const UpstreamCheck& check) {
    DecodedLocalNames out;
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        out.fatal = Error(std::string("not valid JSON: ") + e.what());
        return out;
    }
    try {
        // A missing "format" compares as the empty text and is refused, so any other JSON object
        // is not taken as this file.
        if (!doc.is_object() || doc.value("format", std::string()) != kFileFormat) {
            out.fatal = Error("not a local names file (its \"format\" is not \"" + std::string(kFileFormat) + "\")");
            return out;
        }
        // Each entry that parses is offered to this one check after every entry before it, in the
        // order zones, forwarders, records.
        ConsistencyCheck consistency;
        // An absent switch keeps the default of LocalNamesData. A non-boolean one is reported and
        // also keeps the default.
        auto flag = [&](const char* key, bool& field) {
            auto it = doc.find(key);
            if (it == doc.end()) return;
            if (it->is_boolean()) field = it->get<bool>();
            else out.problems.push_back(std::string(key) + ": not true or false");
        };
        flag("publishPtr", out.data.publishPtr);
        flag("answerPrivateReverse", out.data.answerPrivateReverse);
        // An absent list is not a problem. A key that holds something other than a list is
        // reported and skipped whole.
        auto list = [&](const char* key) -> const json* {
            auto it = doc.find(key);
            if (it == doc.end()) return nullptr;
            if (it->is_array()) return &*it;
            out.problems.push_back(std::string(key) + ": not a list");
            return nullptr;
        };
        if (const json* zones = list("zones")) {
            for (size_t i = 0; i < zones->size(); ++i) {
                const json& z = (*zones)[i];
                // A non-text zone gets a refusal in the same "Error:  " form as makeZone's, so
                // withoutPrefix treats both alike.
                Result<std::string> zone = z.is_string() ? makeZone(z.get<std::string>())
                                                         : Result<std::string>{{}, Error("Error:  not a text")};
                Error e = zone.error ? zone.error : consistency.addZone(zone.value);
                if (e) out.problems.push_back(entryName("zone", i) + ": " + withoutPrefix(e.message()));
                else out.data.zones.push_back(std::move(zone.value));
            }
        }
        if (const json* forwarders = list("forwarders")) {
            for (size_t i = 0; i < forwarders->size(); ++i) {
                const json& f = (*forwarders)[i];
                std::string domain, upstreams;
                Result<Forwarder> forwarder;
                // A non-object entry, or a field of the wrong kind, makes one refusal for that
                // entry. makeForwarder is not called for it.
                if (!f.is_object() || !textField(f, "domain", domain) || !textField(f, "upstreams", upstreams))
                    forwarder.error = Error("Error:  not a forwarder (domain and upstreams)");
                else forwarder = makeForwarder(domain, upstreams, check);
                Error e = forwarder.error ? forwarder.error : consistency.addForwarder(forwarder.value);
                if (e) out.problems.push_back(entryName("forwarder", i) + ": " + withoutPrefix(e.message()));
                else out.data.forwarders.push_back(std::move(forwarder.value));
            }
        }
        if (const json* records = list("records")) {
            out.data.records.reserve(records->size());
            for (size_t i = 0; i < records->size(); ++i) {
                const json& r = (*records)[i];
                std::string name, type, ttl, data;
                Result<LocalRecord> record;
                if (!r.is_object() || !textField(r, "name", name) || !textField(r, "type", type) ||
                    !textField(r, "ttl", ttl) || !textField(r, "data", data))
                    record.error = Error("Error:  not a record (name, type, ttl and data)");
                else record = makeRecord(name, type, ttl, data);
                Error e = record.error ? record.error : consistency.add(record.value);
                if (e) out.problems.push_back(entryName("record", i) + ": " + withoutPrefix(e.message()));
                else out.data.records.push_back(std::move(record.value));
            }
        }
    } catch (const std::exception& e) {
        // Partial data and problems are cleared, so a fatal error never comes back together with
        // half the entries.
        out.data = {};
        out.problems.clear();
        out.fatal = Error(std::string("unreadable: ") + e.what());
    }
    return out;
}

}  // namespace sv::localnames
