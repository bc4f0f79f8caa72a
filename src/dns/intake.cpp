// The listeners' decode rules.
#include "dns/intake.h"

#include "dns/reply.h"

namespace sv::dns {

void serveMessage(QueryHandler* handler, ResponseChannel& w, Bytes message) {
    // One stack buffer holds whichever reply is built below, whether FORMERR or SERVFAIL.
    uint8_t reply[kMaxOwnAnswer];
    MessageView m;
    if (parseMessage(message, m) != ParseResult::Ok) {
        w.writeMsg(Bytes(reply, writeFormErr(message, reply)));
        return;
    }
    // A message with QR set gets no reply at all.
    if (m.header.qr()) return;
    if (!m.hasQuestion || !handler) {
        w.writeMsg(Bytes(reply, writeReply(m, kRcodeServFail, false, reply)));
        return;
    }
    handler->dnsHandler(w, m);
}

}  // namespace sv::dns
