// UTF-8 and the UTF-16 of the Windows API, one into the other (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace sv {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace sv
