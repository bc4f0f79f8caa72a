// UTF-8 <-> UTF-16 conversion and Windows error texts for the Windows backends.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/wide_text.h"

namespace sv::platform::win {

using sv::narrow;
using sv::wide;

// The system's message for `code` ("Access is denied."), without the trailing line break.
std::string errorText(DWORD code);
// An Error carrying errorText(code); NotFound for missing files, paths and services.
Error errorFrom(DWORD code);
inline Error lastError() { return errorFrom(::GetLastError()); }

}  // namespace sv::platform::win
