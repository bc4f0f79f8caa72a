// Line classification of published blocklists and the name normalisation they share.
#include "collections/list_format.h"

#include <arpa/inet.h>

#include "core/text.h"

namespace sv {
namespace {

// Only lowercase letters, digits, '-' and '_' pass, so callers lower the text first. A label of 1
// to 63 bytes may not start or end with '-'.
bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Text after '%' is dropped before trying IPv4 and then IPv6. Text longer than 64 bytes is
// rejected without parsing.
bool isIPAddress(std::string_view text) {
    if (text.size() > 64) return false;
    std::string s(text);
    auto pct = s.find('%');  // fe80::1%lo0 in some hosts files
    if (pct != std::string::npos) s.resize(pct);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Calls f with each run of non-blank bytes, so leading, trailing or repeated blanks yield no empty
// field.
template <class F>
void forEachField(std::string_view line, F&& f) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) f(line.substr(start, i - start));
    }
}

// Modifiers of "||name^$..." after which the rule still blocks the whole name.
bool wholeNameModifiers(std::string_view mods) {
    // An empty list passes, and so does "important,doc"; "important,third-party" fails at its
    // second modifier.
    while (!mods.empty()) {
        size_t comma = mods.find(',');
        std::string_view m = trimSpace(mods.substr(0, comma));
        if (m != "important" && m != "all" && m != "document" && m != "doc") return false;
        if (comma == std::string_view::npos) break;
        mods.remove_prefix(comma + 1);
    }
    return true;
}

// The name of a pure domain rule "||name^" (with "|" after "^" or whole-name modifiers), or ""
// when the rule means something else.
std::string_view adblockDomainRule(std::string_view rule) {
    // The caller has checked the "||" prefix. "||ads.example^$important" gives "ads.example",
    // while "||ads.example^third" and "||example.com/x^" give "" because of the text after '^' and
    // the '/'.
    rule.remove_prefix(2);
    size_t caret = rule.find('^');
    if (caret == std::string_view::npos) return {};
    std::string_view name = rule.substr(0, caret);
    std::string_view rest = rule.substr(caret + 1);
    if (!rest.empty() && rest.front() == '|') rest.remove_prefix(1);
    if (!rest.empty()) {
        if (rest.front() != '$' || !wholeNameModifiers(rest.substr(1))) return {};
    }
    if (name.find_first_of("/*:?&=") != std::string_view::npos) return {};
    return name;
}

}  // namespace

std::string normalizeName(std::string_view text) {
    std::string n = lowerAscii(text);
    // Only one trailing dot is dropped, so "x.com.." keeps an empty last label and fails.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty() || n.size() > 253) return {};
    size_t labels = 0;
    std::string_view last;
    for (size_t start = 0;;) {
        size_t dot = n.find('.', start);
        std::string_view label =
            std::string_view(n).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!validLabel(label)) return {};
        ++labels;
        last = label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A top-level label of digits only is an address, not a name.
    bool digitsOnly = last.find_first_not_of("0123456789") == std::string_view::npos;
    if (labels < 2 || digitsOnly) return {};
    if (n == "localhost.localdomain" || n == "localhost4.localdomain4" || n == "localhost6.localdomain6" ||
        endsWith(n, ".localhost") || endsWith(n, ".localdomain") || endsWith(n, ".local"))
        return {};
    return n;
}

// Matches more than normalizeName's local check does: any name starting with "localhost" or "ip6-"
// also counts, as do the bare words "broadcasthost" and "local".
bool ListReader::isLocalName(std::string_view text) {
    std::string n = lowerAscii(text);
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n == "localhost" || endsWith(n, ".localhost") || endsWith(n, ".localdomain") || endsWith(n, ".local") ||
           startsWith(n, "localhost") || startsWith(n, "ip6-") || n == "broadcasthost" || n == "local";
}

void ListReader::classify(std::string_view line) {
    line = trimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == '!' || line.front() == '[') {
        ++counts_.comments;
        return;
    }
    // "@@" exception rules and lines holding the "##"-style markers count as rules and yield no
    // name.
    if (line.starts_with("@@") || line.find("##") != std::string_view::npos ||
        line.find("#@#") != std::string_view::npos || line.find("#?#") != std::string_view::npos ||
        line.find("#$#") != std::string_view::npos) {
        ++counts_.rules;
        return;
    }
    if (line.starts_with("||")) {
        std::string_view name = adblockDomainRule(line);
        if (name.empty()) {
            ++counts_.rules;
        } else {
            // The name is kept as written; nothing normalises it here.
            candidates_.emplace_back(name);
        }
        return;
    }
    // Cuts off an inline '#' comment. The line cannot become empty here, since it does not start
    // with '#'.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = trimSpace(line.substr(0, hash));
    if (line.front() == '|' || line.find_first_of("/^$*") != std::string_view::npos) {
        ++counts_.rules;  // URL and pattern rules of adblock lists
        return;
    }
    size_t fields = 0;
    bool hosts = false;
    forEachField(line, [&](std::string_view f) {
        if (fields++ == 0) {
            hosts = isIPAddress(f);
            if (!hosts) candidates_.emplace_back(f);
        } else if (hosts) {
            candidates_.emplace_back(f);
        }
    });
    // Several words without a leading address count as invalid, and so does an address on its own.
    if (!hosts && fields > 1) {
        candidates_.clear();
        ++counts_.invalid;  // several words that are not a hosts line
    } else if (hosts && fields == 1) {
        ++counts_.invalid;  // an address alone
    }
}

}  // namespace sv
