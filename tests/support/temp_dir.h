// A private temporary directory for one test, removed with everything in it, and small file
// helpers for the tests' fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sv::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string operator/(std::string_view name) const { return file(name); }
    // Writes `bytes` to `name`, creating the parent directories; the file's path.
    std::string write(std::string_view name, std::string_view bytes) const;

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string readAll(const std::string& path);
// Replaces the file's content with `bytes`.
void writeAll(const std::string& path, std::string_view bytes);
bool exists(const std::string& path);
// The names in `dir`, sorted.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace sv::testing
