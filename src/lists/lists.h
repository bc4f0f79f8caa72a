// The five domain lists of the filter, their start-up loading, and the blocking decision.
//
// A name is blocked when the downloaded blocklist, the custom blocklist or the external
// blocklist holds it (or a parent name, where traversal is on for that list), unless the
// exceptions or the external exceptions hold it in the same sense.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collections/store.h"
#include "core/error.h"
#include "state/settings.h"

namespace sv {

struct Paths;

struct Lists {
    Store blocklist;
    Store customBlocklist;
    Store externalBlocklist;
    Store exceptions;
    Store externalExceptions;
};

// Set-up, each logging its "Loading ..." line and, on success, "<name> = %s" at trace.
Error initializeCustomBlocklist(Lists& lists, const std::string& path);
Error initializeExternalBlocklist(Lists& lists, const std::string& externalDir);
Error initializeExceptions(Lists& lists, const std::string& path);
Error initializeExternalExceptions(Lists& lists, const std::string& externalDir);
// Loads "blocklist.dat", or runs `forcedUpdate` to completion when the file does not exist or
// cannot be loaded (a damaged file is first kept aside with keepDamagedFile, and its load
// error is returned).
Error initializeBlocklist(Lists& lists, const std::string& path, const std::function<void()>& forcedUpdate);

// Single look-ups: exact membership, or each parent of at least two labels with traversal on.
bool blocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain);
bool customBlocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain);
bool externalBlocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain);
bool exceptionsFound(const Lists& lists, const Settings& settings, std::string_view domain);
bool externalExceptionsFound(const Lists& lists, const Settings& settings, std::string_view domain);

bool domainBlocked(const Lists& lists, const Settings& settings, std::string_view domain);

// The same decision, telling which list blocks the name: the first of the downloaded, custom and
// external blocklists that holds it; None when no list blocks it or an exception list holds it.
enum class BlockingList : uint8_t { None, Blocklist, CustomBlocklist, ExternalBlocklist };
BlockingList blockingList(const Lists& lists, const Settings& settings, std::string_view domain);
// "Blocklist", "Custom Blocklist", "External Blocklist" (as the dashboard names them); "" for None.
std::string_view blockingListName(BlockingList list);

}  // namespace sv
