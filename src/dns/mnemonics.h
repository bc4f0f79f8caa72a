// Mnemonic tables of operation codes, response codes, classes and record types, shared by the
// log rendering and the answer cache key. A number without an entry has no mnemonic.
#pragma once

#include <cstdint>
#include <string_view>

namespace sv::dns {

// The mnemonic, or "" when the table has no entry.
std::string_view opcodeName(uint8_t opcode);
std::string_view rcodeName(uint16_t rcode);
std::string_view className(uint16_t cls);
std::string_view typeName(uint16_t type);

// Presentation forms: the mnemonic, or "CLASS<n>" / "TYPE<n>". `buf` holds at least 16 bytes.
std::string_view classText(uint16_t cls, char* buf);
std::string_view typeText(uint16_t type, char* buf);

}  // namespace sv::dns
