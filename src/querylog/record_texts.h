// Mnemonics of the DNS numbers a query-log row carries (type, class, response code), for exports
// and filters. The query log sits below the DNS service, so it keeps its own short table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

// "A", "AAAA", ...; "TYPE<n>" for a type without a mnemonic.
std::string typeMnemonic(uint16_t type);
// "IN", "CH", "HS", ...; "CLASS<n>" otherwise.
std::string classMnemonic(uint16_t cls);
// "NOERROR", "NXDOMAIN", ...; "RCODE<n>" otherwise.
std::string rcodeMnemonic(uint16_t rcode);
// A type from its mnemonic (any case), "TYPE<n>" or a plain number; nothing for anything else.
std::optional<uint16_t> parseQueryType(std::string_view text);

}  // namespace sv
