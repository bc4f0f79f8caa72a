// multipart/form-data parsing: the boundary from the content type, then the delimiter lines,
// each part's headers and its content, every step checked against the end of the body.
#include "http/multipart.h"

#include <boost/beast/core/string.hpp>

#include <optional>
#include <string>

#include "core/text.h"

namespace sv::http {

namespace {

using boost::beast::iequals;

constexpr std::string_view kCrlf = "\r\n";

// The value of the parameter `name` in a header value such as
// `form-data; name="a"; filename="b.txt"` (what comes before the first ";" is not a parameter).
// A value is a quoted string, taken as it stands up to the next quote, or a token up to the
// next ";". Nothing when the parameter is absent or the value is broken (an open quote).
std::optional<std::string_view> parameter(std::string_view value, std::string_view name) {
    size_t at = value.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = value.substr(at + 1);
        size_t eq = rest.find('=');
        size_t semi = rest.find(';');
        if (eq == std::string_view::npos || semi < eq) {  // a parameter without a value
            at = semi == std::string_view::npos ? semi : at + 1 + semi;
            continue;
        }
        std::string_view key = trimSpace(rest.substr(0, eq));
        std::string_view raw = trimSpace(rest.substr(eq + 1));
        std::string_view found;
        size_t end;
        if (!raw.empty() && raw.front() == '"') {
            size_t close = raw.find('"', 1);
            if (close == std::string_view::npos) return std::nullopt;
            found = raw.substr(1, close - 1);
            end = raw.find(';', close);
        } else {
            end = raw.find(';');
            found = trimSpace(raw.substr(0, end));
        }
        if (iequals(key, name)) return found;
        if (end == std::string_view::npos) break;
        at = static_cast<size_t>(raw.data() - value.data()) + end;
    }
    return std::nullopt;
}

// A delimiter line: CRLF, "--", the boundary, then "--" for the last one, or blanks and CRLF.
// The first one needs no CRLF before it: whatever comes before it is a preamble.
struct Delimiter {
    size_t start;  // where the content before it ends
    size_t next;   // the first byte after the line
    bool last;
};

std::optional<Delimiter> findDelimiter(std::string_view body, std::string_view dashBoundary, size_t from, bool first) {
    for (size_t at = from; (at = body.find(dashBoundary, at)) != std::string_view::npos; ++at) {
        size_t start = at;
        if (!first) {
            if (at < from + kCrlf.size() || body.substr(at - kCrlf.size(), kCrlf.size()) != kCrlf) continue;
            start = at - kCrlf.size();
        }
        size_t after = at + dashBoundary.size();
        if (body.substr(after, 2) == "--") return Delimiter{start, after + 2, true};
        while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
        if (body.substr(after, kCrlf.size()) == kCrlf) return Delimiter{start, after + kCrlf.size(), false};
    }
    return std::nullopt;
}

// The part between two delimiters: header lines, a blank line, the content. False when the
// blank line is missing.
bool readPart(std::string_view text, FormPart& part) {
    size_t headersEnd;
    if (text.substr(0, kCrlf.size()) == kCrlf) {
        headersEnd = 0;  // no headers
    } else {
        size_t blank = text.find("\r\n\r\n");
        if (blank == std::string_view::npos) return false;
        headersEnd = blank + kCrlf.size();
    }
    std::string_view headers = text.substr(0, headersEnd);
    part.content.assign(text.substr(headersEnd + kCrlf.size()));
    while (!headers.empty()) {
        size_t eol = headers.find(kCrlf);
        std::string_view line = headers.substr(0, eol);
        headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + kCrlf.size());
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trimSpace(line.substr(0, colon));
        std::string_view value = trimSpace(line.substr(colon + 1));
        if (iequals(name, "Content-Type")) {
            part.contentType.assign(value);
        } else if (iequals(name, "Content-Disposition") && iequals(trimSpace(value.substr(0, value.find(';'))), "form-data")) {
            part.name.assign(parameter(value, "name").value_or(""));
            part.filename.assign(parameter(value, "filename").value_or(""));
        }
    }
    return true;
}

}  // namespace

FormParts parseMultipart(std::string_view contentType, std::string_view body) {
    std::optional<std::string_view> boundary = parameter(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > kMaxMultipartBoundary) return {};
    const std::string dashBoundary = "--" + std::string(*boundary);

    // What comes before the first delimiter (a preamble) and after the last (an epilogue) is
    // not part of the form.
    std::optional<Delimiter> delimiter = findDelimiter(body, dashBoundary, 0, true);
    FormParts parts;
    while (delimiter && !delimiter->last) {
        std::optional<Delimiter> following = findDelimiter(body, dashBoundary, delimiter->next, false);
        if (!following || parts.size() == kMaxMultipartParts) return {};
        FormPart part;
        if (!readPart(body.substr(delimiter->next, following->start - delimiter->next), part)) return {};
        std::string name = part.name;
        parts.emplace(std::move(name), std::move(part));
        delimiter = following;
    }
    if (!delimiter) return {};
    return parts;
}

}  // namespace sv::http
