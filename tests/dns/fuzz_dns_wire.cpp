// libFuzzer entry point for the DNS message layer: every received datagram or stream message
// (a client's query or an upstream's answer) goes through parseMessage first, then through the
// readers, the self-made answers and the trace rendering below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/format_msg.h"
#include "dns/reply.h"
#include "dns/wire.h"

namespace {

using namespace sv::dns;

// Every record of every section, read the way the query path and the cache page read them.
void walkSections(const MessageView& m) {
    char text[kMaxNameText];
    uint8_t name[kMaxNameWire];
    for (int section = 0; section < 4; ++section) {
        SectionIterator it(m, section);
        RecordView rr;
        while (it.next(rr)) {
            if (checkName(m.wire, rr.start) == 0) std::abort();  // parseMessage vouched for it
            std::string_view shown = nameText(m.wire, rr.start, text);
            if (shown.empty() || shown.size() > kMaxNameText) std::abort();
            size_t length = copyName(m.wire, rr.start, name);
            if (length == 0 || length > kMaxNameWire) std::abort();
            if (!namesEqual(m.wire, rr.start, m.wire, rr.start)) std::abort();
            if (m.hasQuestion) (void)namesEqual(m.wire, m.question.start, m.wire, rr.start);
            if (rr.end > m.end || rr.rdata + rr.rdlength > rr.end) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes wire(data, size);
    uint8_t out[kMaxOwnAnswer];
    MessageView m;
    if (parseMessage(wire, m) != ParseResult::Ok) {
        (void)writeFormErr(wire, out);
        // A name anywhere in the bytes: the checker must stay inside them on its own.
        if (size > 0) (void)checkName(wire, data[0] % size);
        return 0;
    }
    if (m.end > size) std::abort();
    walkSections(m);
    // The answers made from a query must fit the fixed buffer and parse again.
    auto reparses = [&](size_t n) {
        MessageView again;
        return n <= sizeof out && parseMessage(Bytes(out, n), again) == ParseResult::Ok;
    };
    if (!reparses(writeReply(m, kRcodeServFail, true, out))) std::abort();
    if (!reparses(writeAddressAnswer(m, IPv4{127, 0, 0, 1}, out))) std::abort();
    if (!reparses(writeAddressAnswer(m, std::nullopt, out))) std::abort();
    (void)formatMsg(m);
    return 0;
}
