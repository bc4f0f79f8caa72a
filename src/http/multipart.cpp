// cpp-httplib reads multipart forms only as part of a request it parses itself, so the body is
// handed to its request reader as a request held in memory; no socket is involved.
#include "http/multipart.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace sv::http {

namespace {

class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(std::string input) : input_(std::move(input)) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        size = std::min(size, input_.size() - offset_);
        std::memcpy(ptr, input_.data() + offset_, size);
        offset_ += size;
        return static_cast<ssize_t>(size);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }  // the reply is not needed
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string input_;
    size_t offset_ = 0;
};

class MultipartReader : public httplib::Server {
public:
    MultipartReader() {
        Post(".*", [this](const httplib::Request& req, httplib::Response&) { parts_ = req.files; });
    }

    FormParts parse(std::string_view contentType, std::string_view body) {
        parts_.clear();
        std::string request = "POST / HTTP/1.1\r\nContent-Type: " + std::string(contentType) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        request.append(body);
        MemoryStream stream(std::move(request));
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
        FormParts out;
        for (auto& [name, part] : parts_)
            out.emplace(name, FormPart{part.name, std::move(part.content), part.filename, part.content_type});
        parts_.clear();
        return out;
    }

private:
    httplib::MultipartFormDataMap parts_;
};

}  // namespace

FormParts parseMultipart(std::string_view contentType, std::string_view body) {
    // A line break would end the header early and let the body be read as other headers.
    if (contentType.find_first_of("\r\n") != std::string_view::npos) return {};
    thread_local MultipartReader reader;
    return reader.parse(contentType, body);
}

}  // namespace sv::http
