// Answers built in place.
#include "dns/reply.h"

#include <cstring>

namespace sv::dns {

size_t writeReply(const MessageView& query, uint8_t rcode, bool ra, uint8_t* out) {
    // QR is 0x8000, RD is copied as 0x0100, RA is 0x0080 and RCODE fills the low four bits;
    // OPCODE, AA and TC stay zero. An RD query answered with RCODE 3 and RA gives 0x8183.
    uint16_t flags = 0x8000 | (query.header.rd() ? 0x0100 : 0) | (ra ? 0x0080 : 0) | (rcode & 0xF);
    put16(out, query.header.id);
    put16(out + 2, flags);
    put16(out + 4, query.hasQuestion ? 1 : 0);
    put16(out + 6, 0);
    put16(out + 8, 0);
    put16(out + 10, 0);
    size_t n = kHeaderSize;
    if (query.hasQuestion) {
        n += copyName(query.wire, query.question.start, out + n);
        put16(out + n, query.question.type);
        put16(out + n + 2, query.question.cls);
        n += 4;
    }
    return n;
}

size_t writeAddressAnswer(const MessageView& query, const std::optional<IPv4>& address, uint8_t* out) {
    size_t n = writeReply(query, kRcodeNoError, true, out);
    if (!query.hasQuestion) return n;
    // ANCOUNT becomes 1, replacing the zero writeReply wrote; without a question no record is
    // added.
    put16(out + 6, 1);
    put16(out + n, 0xC000 | kHeaderSize);  // the owner is the question's name, right after the header
    put16(out + n + 2, kTypeA);
    put16(out + n + 4, kClassIN);
    std::memset(out + n + 6, 0, 4);  // TTL 0
    // RDLENGTH is 4 with an address and 0 without, so the record ends right after this field.
    put16(out + n + 10, address ? 4 : 0);
    n += 12;
    if (address) {
        std::memcpy(out + n, address->data(), 4);
        n += 4;
    }
    return n;
}

size_t writeFormErr(Bytes message, uint8_t* out) {
    std::memset(out, 0, kHeaderSize);
    // The ID is copied only from a full header; shorter input keeps ID 0, and all counts stay
    // zero.
    if (message.size() >= kHeaderSize) std::memcpy(out, message.data(), 2);
    put16(out + 2, 0x8000 | kRcodeFormErr);
    return kHeaderSize;
}

}  // namespace sv::dns
