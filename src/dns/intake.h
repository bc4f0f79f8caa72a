// What every listener does with a received message before the query handler sees it.
#pragma once

#include "dns/query_handler.h"
#include "dns/wire.h"

namespace sv::dns {

// Undecodable: FORMERR with the ID (0 without a whole header). A response (QR set): dropped.
// No question: SERVFAIL. Anything else goes to `handler`; with none registered the query gets
// SERVFAIL. Counts and records nothing itself.
void serveMessage(QueryHandler* handler, ResponseChannel& w, Bytes message);

}  // namespace sv::dns
