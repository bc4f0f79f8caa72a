// Text renderings of DNS messages for the trace log and the cache page.
#pragma once

#include <string>

#include "dns/wire.h"

namespace sv::dns {

// One line (the OPT form adds its own line breaks) showing every header flag by name and
// every section: msg[Id = 4660, Response = false, ..., Extra = [[...]]].
std::string formatMsg(Bytes wire);
std::string formatMsg(const MessageView& m);

// Presentation form of one record: owner, TTL, class, type and data separated by TABs, or the
// OPT pseudo-section for an OPT record.
void appendRecordText(std::string& out, const MessageView& m, const RecordView& rr);
// ";" name TAB class TAB blank type.
void appendQuestionText(std::string& out, const MessageView& m, const RecordView& q);

}  // namespace sv::dns
