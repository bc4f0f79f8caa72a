// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sv::testing {

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place and creates the directory readable only by its owner. A
    // test cannot run without the directory, so failure aborts.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sorvanta-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights are restored on the top directory first, so a test that made it read-only
        // still lets remove_all delete its contents. Both calls report through ec, so the
        // destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is disabled so only one object ever removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `content` to `name` (relative to the directory), creating parent directories.
    std::string write(const std::string& name, const std::string& content) const {
        std::string full = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }

private:
    std::string path_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Bytes are read unchanged. A missing file leaves the stream failed, and the result is an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace sv::testing
