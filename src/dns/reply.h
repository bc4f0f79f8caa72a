// Answers the server makes itself, written in place into a fixed buffer: the reply to a query
// (header and first question), the blocked answer, and the header-only FORMERR.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dns/wire.h"

namespace sv::dns {

// Room for any answer built here: header, one uncompressed question, one A record.
inline constexpr size_t kMaxOwnAnswer = kHeaderSize + kMaxNameWire + 4 + 2 + 10 + 4;

using IPv4 = std::array<uint8_t, 4>;

// A reply to the query: its ID and RD, QR set, OPCODE 0, the given RCODE and RA, and the
// query's first question alone (none when it has none). Returns the length written.
size_t writeReply(const MessageView& query, uint8_t rcode, bool ra, uint8_t* out);

// The blocked answer that points at this machine: a NOERROR reply with RA and one A record for
// the question's name, class IN, TTL 0, whatever type was asked; without an address the record
// has no data.
size_t writeAddressAnswer(const MessageView& query, const std::optional<IPv4>& address, uint8_t* out);

// Header-only FORMERR for a message that cannot be decoded: its ID, or 0 without a header.
size_t writeFormErr(Bytes message, uint8_t* out);

inline void setId(uint8_t* message, uint16_t id) { put16(message, id); }

}  // namespace sv::dns
