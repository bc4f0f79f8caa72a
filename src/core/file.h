// File helpers: whole-file reads, status checks and crash-safe replacement of data files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv {

// The whole file. Errors read "open <path>: ..." (NotFound when it does not exist).
Result<std::string> readFile(const std::string& path);

// A file open for reading, closed when this goes. Large files are read in pieces, never held
// whole.
using PieceHandler = std::function<Error(std::string_view piece)>;
class InputFile {
public:
    // Errors read "open <path>: ..." (NotFound when it does not exist).
    static Result<InputFile> open(const std::string& path);

    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();

    // The size in bytes when it was opened (0 when unknown).
    uint64_t size() const { return size_; }
    // Hands the rest of the file to `onPiece` in pieces of up to 64 KiB, in order. Stops at the
    // first error of the read ("read <path>: ...") or of `onPiece` and returns it; `onPiece`
    // returning Error::eof() ends the reading early with no error.
    Error readInPieces(const PieceHandler& onPiece);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// Opens the file and reads it in pieces (InputFile::readInPieces).
Error readFileInPieces(const std::string& path, const PieceHandler& onPiece);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes; errors read
// "write <path>: ...".
Error writeAll(int fd, std::string_view bytes, const std::string& path);

// The file-system status check that the data files start with: no error when something exists
// at the path; "stat <path>: ..." otherwise (NotFound when missing).
Error statPath(const std::string& path);
bool isDirectory(const std::string& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a crash or a full disk never leaves a truncated file: on any failure the old file
// stays whole and the temporary file is removed. `mode` applies to a newly created file.
Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Renames `from` over `to` (same file system), replacing a file that is there; the replacement is
// atomic where the system offers it. Errors read "rename <to>: ...".
Error replaceFile(const std::string& from, const std::string& to);

// Moves a data file that could not be loaded out of the way of the next save, to
// "<path>.damaged-<UTC time>" (with "-2", "-3", ... when that name is taken), and logs a warning
// with the path, the reason and where the file is kept. Returns the new path, or the error
// when the file cannot be moved (also logged).
Result<std::string> keepDamagedFile(const std::string& path, const Error& reason);

// The names in `dir` without "." and "..", sorted in byte order.
Result<std::vector<std::string>> listDirectory(const std::string& dir);

// Removes the temporary files that writeFileAtomic leaves when the process dies mid-save:
// "<name>.tmp-XXXXXX" in `dir` for each of `names`, and nothing else. Returns their paths.
std::vector<std::string> removeStaleTempFiles(const std::string& dir, const std::vector<std::string>& names);

// The same with the bytes made in pieces (a file larger than one should hold in memory):
// `produce` calls `write` for each piece; an error of either leaves the old file whole.
using FileWriter = std::function<Error(std::string_view bytes)>;
Error writeFileAtomic(const std::string& path, const std::function<Error(const FileWriter& write)>& produce,
                      unsigned mode = 0666);

// Leaves only the file's owner able to read or write it (mode 0600; on Windows an ACL granting
// the owner alone full access, no inherited entries).
Error restrictToOwner(const std::string& path);

// The file's last modification time; false when it cannot be read.
bool modifiedTime(const std::string& path, std::chrono::system_clock::time_point& out);

}  // namespace sv
