// A minimal HTTP/1.1 client over a plain loopback socket: sends the request bytes exactly as
// written (odd paths, any method, no automatic headers) and reads every response the server
// writes until it closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace svtest {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool has(std::string_view name) const {
        for (const auto& h : headers)
            if (equalsIgnoreCase(h.first, name)) return true;
        return false;
    }
    std::string header(std::string_view name) const {
        for (const auto& h : headers)
            if (equalsIgnoreCase(h.first, name)) return h.second;
        return {};
    }
    static bool equalsIgnoreCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

// Connects to 127.0.0.1:port; -1 on failure. Reads give up after `timeoutSeconds`.
inline int connectLoopback(int port, int timeoutSeconds = 10) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string readAll(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Splits a byte stream into responses; bodies by Content-Length (none for 304 and HEAD).
inline std::vector<RawResponse> parseResponses(std::string_view data, bool head = false) {
    std::vector<RawResponse> out;
    while (!data.empty()) {
        auto end = data.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        std::string_view head_ = data.substr(0, end);
        data.remove_prefix(end + 4);
        RawResponse r;
        auto lineEnd = head_.find("\r\n");
        std::string_view statusLine = head_.substr(0, lineEnd);
        if (statusLine.size() >= 12) r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
        while (lineEnd != std::string_view::npos) {
            head_.remove_prefix(lineEnd + 2);
            lineEnd = head_.find("\r\n");
            std::string_view line = head_.substr(0, lineEnd);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        size_t length = r.has("Content-Length") ? std::strtoul(r.header("Content-Length").c_str(), nullptr, 10) : 0;
        if (head || r.status == 304) length = 0;
        length = std::min(length, data.size());
        r.body = std::string(data.substr(0, length));
        data.remove_prefix(length);
        out.push_back(std::move(r));
    }
    return out;
}

// Sends `request` as is and returns every response read until the server closes.
inline std::vector<RawResponse> exchange(int port, std::string_view request, bool head = false) {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data = readAll(fd);
    ::close(fd);
    return parseResponses(data, head);
}

// Reads exactly one response (headers, then Content-Length bytes) from an open connection, so
// that the next request can follow on the same connection.
inline RawResponse readOneResponse(int fd) {
    std::string data;
    char c;
    while (data.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) data += c;
    auto parsed = parseResponses(data);
    if (parsed.empty()) return {};
    RawResponse r = parsed.front();
    size_t length = r.has("Content-Length") ? std::strtoul(r.header("Content-Length").c_str(), nullptr, 10) : 0;
    while (r.body.size() < length && ::recv(fd, &c, 1, 0) == 1) r.body += c;
    return r;
}

// One request with "Connection: close"; `extra` holds further header lines, each ending in \r\n.
inline RawResponse request(int port, std::string_view method, std::string_view target,
                           std::string_view extra = "Host: ads.test\r\n") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(extra) +
                      "Connection: close\r\n\r\n";
    auto responses = exchange(port, req, method == "HEAD");
    return responses.empty() ? RawResponse{} : responses.front();
}

}  // namespace svtest
