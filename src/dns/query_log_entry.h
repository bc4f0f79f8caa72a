// The query log's row of one answered query: filled on the stack from what the handler knows
// when the answer goes out, and handed to the log without allocating or waiting.
#pragma once

#include <string_view>

#include "activity/client_address.h"
#include "dns/query_handler.h"
#include "querylog/query_log_row.h"

namespace sv {

class QueryLog;

// How the query ended, in the query log's words.
struct LoggedVerdict {
    Verdict verdict;
    ReasonKind reasonKind;
    std::string_view reason;
};

// Fills `row`: the answer time is now, the name is `name` (empty when not known).
void fillQueryLogRow(const LoggedVerdict& verdict, std::string_view name, const ClientAddress& client,
                     const AnsweredQuery& answered, QueryLogRow& row);

// Fills a row and hands it to `log` (a full ring drops it and counts it).
void logAnsweredQuery(QueryLog& log, const LoggedVerdict& verdict, std::string_view name, const ClientAddress& client,
                      const AnsweredQuery& answered);

}  // namespace sv
