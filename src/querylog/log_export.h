// The export forms of query-log rows: CSV (with a header line) and JSON lines.
#pragma once

#include <cstdint>
#include <string>

#include "querylog/log_search.h"

namespace sv {

// "2024-03-07T09:05:03.123456Z".
std::string isoTime(int64_t micros);
// An address as text: dotted IPv4 or IPv6 ("" for none).
std::string addressText(const ClientIp& address);

void appendCsvHeader(std::string& out);
void appendCsv(std::string& out, const QueryLogEntry& row);
void appendJsonLine(std::string& out, const QueryLogEntry& row);
// One row as the JSON object of a JSON line (without the line's end); `withId` adds its key
// ("id"), the paging cursor.
void appendJsonRow(std::string& out, const QueryLogEntry& row, bool withId);

}  // namespace sv
