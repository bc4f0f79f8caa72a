// assetgen: turns the web files into the C++ source of the embedded asset table.
//
//   assetgen --source OUT.cpp --header OUT.h [--raw SYMBOL=FILE]... NAME=FILE...
//
// Every NAME=FILE becomes one table entry: the file compressed as one gzip member at the highest
// level, the MD5 of the compressed bytes as its digest, and the content type its extension
// calls for. Entries under "/assets/views/" also get a named constant (AssetsViewsSiteIndexHTML).
// A --raw file is embedded uncompressed behind a function SYMBOL() returning its bytes.
// Output is deterministic, so unchanged inputs give unchanged digests.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Input {
    std::string name;  // URL path, or the symbol of a raw file
    std::string path;
};

struct Entry {
    std::string name;
    std::string data;  // gzip member
    std::string digest;
    std::string contentType;
    std::string constant;  // named constant for templates, else empty
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string readInput(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string why = std::strerror(errno);
        std::string message = "cannot read " + path + ": " + why;
        if (path.find("node_modules") != std::string::npos)
            message += "\n  the web libraries are not installed: run scripts/install-deps.sh (it runs npm ci)";
        fail(message);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string gzip(const std::string& bytes) {
    z_stream z{};
    // windowBits 15 + 16: a gzip wrapper (header without name or time, so output is reproducible).
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2 failed");
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) fail("deflate did not finish");
    return out;
}

std::string md5Hex(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), sum, &len, EVP_md5(), nullptr) != 1) fail("MD5 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[sum[i] >> 4];
        out += hex[sum[i] & 15];
    }
    return out;
}

// The content type of a table entry, by extension. The odd ones (SVG sent as "image/png",
// "application/js", the icon without a type) are what browsers of the admin pages have always
// been given.
std::string contentTypeFor(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},          {".js", "application/js"},
        {".css", "text/css"},            {".eot", "font/eot"},
        {".svg", "image/png"},           {".ttf", "font/ttf"},
        {".woff", "application/font-woff"}, {".woff2", "application/font-woff"},
        {".ico", ""},                    {".png", "image/png"},
        {".json", "application/json"},
    };
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        fail("no extension: " + name);
    auto it = types.find(name.substr(dot));
    if (it == types.end()) fail("no content type known for " + name);
    return it->second;
}

// "/assets/views/layouts/application.html" -> "AssetsViewsLayoutsApplicationHTML": every part
// between separators capitalised, the extension in capitals, the separators dropped.
std::string constantFor(const std::string& name) {
    auto dot = name.rfind('.');
    std::string stem = name.substr(0, dot);
    std::string ext = name.substr(dot + 1);
    std::string out;
    bool startOfPart = true;
    for (char c : stem) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            startOfPart = true;
            continue;
        }
        out += startOfPart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        startOfPart = false;
    }
    for (char c : ext) {
        if (!std::isalnum(static_cast<unsigned char>(c))) fail("odd extension: " + name);
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) fail("no identifier for " + name);
    return out;
}

// Bytes as adjacent string literals of hexadecimal escapes, 24 bytes a line.
void writeBytes(std::ostream& out, std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    if (bytes.empty()) {
        out << "    \"\"";
        return;
    }
    for (size_t i = 0; i < bytes.size(); i += 24) {
        out << "    \"";
        for (size_t j = i; j < std::min(bytes.size(), i + 24); ++j) {
            auto b = static_cast<unsigned char>(bytes[j]);
            out << "\\x" << hex[b >> 4] << hex[b & 15];
        }
        out << "\"";
        if (i + 24 < bytes.size()) out << "\n";
    }
}

void writeIfChanged(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (old == text) return;  // keeps dependants from rebuilding for nothing
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) fail("cannot write " + path);
}

Input splitArgument(const std::string& arg) {
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) fail("expected NAME=FILE, got " + arg);
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::string headerText(const std::vector<Entry>& entries) {
    std::ostringstream h;
    h << "// Generated by assetgen: the page templates of the asset table, by name. Do not edit.\n"
         "#pragma once\n\n"
         "#include \"assets/asset_entry.h\"\n\n"
         "namespace sv {\n\n";
    for (const auto& e : entries)
        if (!e.constant.empty()) h << "extern const AssetEntry " << e.constant << ";  // " << e.name << "\n";
    h << "\n}  // namespace sv\n";
    return h.str();
}

std::string sourceText(const std::vector<Entry>& entries, const std::vector<Input>& raws,
                       const std::vector<std::string>& rawBytes) {
    std::ostringstream s;
    s << "// Generated by assetgen from assets/ and node_modules/. Do not edit.\n"
         "#include \"assets/assets.h\"\n\n"
         "namespace sv {\n"
         "namespace {\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        s << "// " << entries[i].name << "\n";
        s << "constexpr char data" << i << "[] =\n";
        writeBytes(s, entries[i].data);
        s << ";\n\n";
    }
    for (size_t i = 0; i < raws.size(); ++i) {
        s << "constexpr char raw" << i << "[] =\n";
        writeBytes(s, rawBytes[i]);
        s << ";\n\n";
    }
    s << "#define SV_ASSET(i, name, size, digest, type) \\\n"
         "    AssetEntry { name, std::string_view(data##i, size), digest, type }\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].constant.empty()) {
            s << "constexpr AssetEntry entry" << i << " = ";
        } else {
            s << "}  // namespace\n"
              << "constinit const AssetEntry " << entries[i].constant << " = ";
        }
        s << "SV_ASSET(" << i << ", \"" << entries[i].name << "\", " << entries[i].data.size() << ", \""
          << entries[i].digest << "\", \"" << entries[i].contentType << "\");\n";
        if (!entries[i].constant.empty()) s << "namespace {\n";
    }
    s << "\n#undef SV_ASSET\n\n"
         "// Sorted by name, byte order, for binary search.\n"
         "constexpr const AssetEntry* table[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        s << "    &" << (entries[i].constant.empty() ? "entry" + std::to_string(i) : entries[i].constant)
          << ",\n";
    if (entries.empty()) s << "    nullptr,\n";
    s << "};\n\n"
         "}  // namespace\n\n"
         "std::span<const AssetEntry* const> assetTable() {\n"
         "    return std::span<const AssetEntry* const>(table, "
      << entries.size()
      << ");\n"
         "}\n\n";
    for (size_t i = 0; i < raws.size(); ++i)
        s << "std::string_view " << raws[i].name << "() {\n    return std::string_view(raw" << i << ", "
          << rawBytes[i].size() << ");\n}\n\n";
    s << "}  // namespace sv\n";
    return s.str();
}

int run(int argc, char** argv) {
    std::string sourcePath, headerPath;
    std::vector<Input> inputs, raws;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--source") sourcePath = value();
        else if (arg == "--header") headerPath = value();
        else if (arg == "--raw") raws.push_back(splitArgument(value()));
        else inputs.push_back(splitArgument(arg));
    }
    if (sourcePath.empty() || headerPath.empty())
        fail("usage: assetgen --source OUT.cpp --header OUT.h [--raw SYMBOL=FILE]... NAME=FILE...");

    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
    std::vector<Entry> entries;
    std::set<std::string> constants;
    for (const auto& in : inputs) {
        if (!entries.empty() && entries.back().name == in.name) fail("duplicate entry " + in.name);
        if (in.name.rfind("/assets/", 0) != 0) fail("entry name must begin with /assets/: " + in.name);
        Entry e;
        e.name = in.name;
        e.data = gzip(readInput(in.path));
        e.digest = md5Hex(e.data);
        e.contentType = contentTypeFor(in.name);
        if (in.name.rfind("/assets/views/", 0) == 0) {
            e.constant = constantFor(in.name);
            if (!constants.insert(e.constant).second) fail("two templates named " + e.constant);
        }
        for (char c : e.name)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) fail("odd character in " + e.name);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> rawBytes;
    for (const auto& r : raws) rawBytes.push_back(readInput(r.path));

    writeIfChanged(headerPath, headerText(entries));
    writeIfChanged(sourcePath, sourceText(entries, raws, rawBytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "assetgen: %s\n", e.what());
        return 1;
    }
}
