// A private temporary directory per test, with small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace sv::testing {

// Owns a new directory for its lifetime. Copying is deleted so that two objects never remove the
// same tree.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the template lives in a writable
        // string. Failure aborts, since no test can run without its directory.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Only joins the names, so it also gives paths for files not yet written or never created.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

    std::string write(std::string_view name, std::string_view bytes) const {
        std::string p = file(name);
        // trunc replaces any earlier contents, so rewriting a name leaves exactly the new bytes.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::string path_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // Streaming the whole buffer reads every byte, zero bytes included, since the file is opened
    // in binary.
    s << in.rdbuf();
    return s.str();
}

// Bytes from a list of values 0..255.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Values 128 to 255 become the char with the same low eight bits, so 0xFF is the byte 0xFF.
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace sv::testing
