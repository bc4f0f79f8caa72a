// The OpenAPI document, merged from its parts in the embedded asset table.
#include "admin/api.h"

#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {
namespace {

using Doc = nlohmann::ordered_json;

constexpr std::string_view kPartsFolder = "/assets/api/openapi/";

// Objects merge key by key; anything else given twice must be the same.
void merge(Doc& into, const Doc& part, const std::string& where, const std::string& partName) {
    for (auto it = part.begin(); it != part.end(); ++it) {
        std::string at = where + "/" + it.key();
        if (!into.contains(it.key())) {
            into[it.key()] = it.value();
        } else if (into[it.key()].is_object() && it->is_object()) {
            merge(into[it.key()], it.value(), at, partName);
        } else if (into[it.key()] != it.value()) {
            log::errorf("OpenAPI part %s redefines %s", partName, at);
        }
    }
}

std::string build() {
    Doc doc = Doc::object();
    for (const AssetEntry* entry : assetTable()) {
        if (!startsWith(entry->name, kPartsFolder) || !endsWith(entry->name, ".json")) continue;
        Doc part = Doc::parse(assetToString(entry->data), nullptr, false);
        if (part.is_discarded() || !part.is_object()) {
            log::errorf("OpenAPI part %s is not a JSON object", std::string(entry->name));
            continue;
        }
        merge(doc, part, "", std::string(entry->name));
    }
    return doc.dump(2) + "\n";
}

}  // namespace

const std::string& openApiDocument() {
    // Made of build-time constants only, so one copy serves every web admin of the process.
    static const std::string document = build();
    return document;
}

}  // namespace sv
