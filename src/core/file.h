// File helpers: whole-file reads, status checks and crash-safe replacement of data files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

// The whole file. Errors read "open <path>: ..." (NotFound when it does not exist).
Result<std::string> readFile(const std::string& path);

// The file-system status check that the data files start with: no error when something exists
// at the path; "stat <path>: ..." otherwise (NotFound when missing).
Error statPath(const std::string& path);
bool isDirectory(const std::string& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash or a full disk never leaves a truncated file: on any failure the old file
// stays whole and the temporary file is removed. `mode` applies to a newly created file.
Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Leaves only the file's owner able to read or write it (mode 0600; on Windows an ACL granting
// the owner alone full access, no inherited entries).
Error restrictToOwner(const std::string& path);

// The file's last modification time; false when it cannot be read.
bool modifiedTime(const std::string& path, std::chrono::system_clock::time_point& out);

}  // namespace sv
