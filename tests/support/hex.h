// Byte strings written as hex in tests, and shown as hex in failure messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace sv::testing {

// "0E 0C 00" -> bytes; characters other than hex digits are ignored.
std::string hex(std::string_view text);
// Bytes -> "0E 0C 00".
std::string toHex(std::string_view bytes);
// Bytes from a list of values 0..255.
std::string bytes(std::initializer_list<int> values);

}  // namespace sv::testing
