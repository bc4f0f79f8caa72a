// The blocklist sources file: a signature line, then one tab-separated line per source: URL,
// last success, names, skipped, ETag, Last-Modified, last error, failing since (added later: a
// line without it is read as failing since its last success).
#include "state/blocklist_sources.h"

#include <algorithm>
#include <charconv>

#include "core/file.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {
namespace {

constexpr std::string_view kSignature = "sorvanta blocklist sources 1";
// Longer URLs are refused by validateSourceURL.
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxField = 512;

// Tabs and line ends would break the file's lines; outside texts (errors, validators) lose them.
std::string field(std::string_view s) {
    // Cuts the text to 512 bytes, then turns every control character and DEL into a blank. For
    // example, "a\tb" becomes "a b", so no value can add a field or a line.
    std::string out(s.substr(0, kMaxField));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// Parse failures are not checked. Empty or non-numeric text reads as 0, and "12x" reads as 12.
int64_t number(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// n tabs give n+1 fields, with empty ones kept: "a\t\tb" gives "a", "", "b". A line without tabs
// is one field.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    // A bracketed host needs a closing bracket and at least one character inside it. Its contents
    // are not checked further, so "[]" fails.
    if (host.front() == '[') return host.back() == ']' && host.size() > 2;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

BlocklistSource newSource(std::string_view url) {
    BlocklistSource s;
    s.url = std::string(url);
    return s;
}

}  // namespace

// Seconds since the Clock's epoch, the unit stored in lastSuccess and failingSince.
int64_t sourceTimeNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

void BlocklistSource::recordFailure(std::string error, int64_t now) {
    lastError = std::move(error);
    // Only the first of consecutive failures sets the time; later failures update just the
    // message, until recordSuccess resets it to 0.
    if (failingSince == 0) failingSince = now;
}

void BlocklistSource::recordSuccess(int64_t now) {
    lastError.clear();
    lastSuccess = now;
    failingSince = 0;
}

std::vector<std::string> splitSourceList(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    // Runs of separators count as one, so "a,, b\n" gives "a" and "b".
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !separator(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

Error validateSourceURL(std::string_view url) {
    const Error invalid("Error:  Invalid URL: use an http:// or https:// address");
    if (url.empty() || url.size() > kMaxURL) return invalid;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // Refuses blanks, control and non-ASCII bytes, and characters that would need quoting when
        // shown, such as quotes, angle brackets and backslashes.
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return invalid;
    }
    std::string lower = lowerAscii(url.substr(0, 8));
    size_t schemeEnd = startsWith(lower, "http://") ? 7 : startsWith(lower, "https://") ? 8 : 0;
    if (schemeEnd == 0) return invalid;
    std::string_view rest = url.substr(schemeEnd);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return invalid;  // no credentials in a shown URL
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return invalid;
        host = host.substr(0, colon);
    }
    if (!validHost(host)) return invalid;
    return {};
}

void BlocklistSources::initialize(std::string path, std::string_view configured) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    sources_.clear();
    Result<std::string> file = readFile(path_);
    // With no file yet, the configured list seeds the sources, skipping invalid URLs and repeats.
    // Nothing is saved until a later save.
    if (file.error.is(ErrorKind::NotFound)) {
        for (const std::string& url : splitSourceList(configured)) {
            if (Error e = validateSourceURL(url)) {
                log::warnf("BlocklistSources: skipping %s: not an http or https URL", field(url));
                continue;
            }
            bool listed = std::any_of(sources_.begin(), sources_.end(), [&](auto& s) { return s.url == url; });
            if (!listed) sources_.push_back(newSource(url));
        }
        return;
    }
    // Any other read failure, or a wrong first line, leaves the list empty and only logs the
    // problem.
    if (file.error) {
        log::errorf("Unable to load blocklist sources: %s", file.error);
        return;
    }
    std::string_view text = file.value;
    bool first = true;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line with no line end is consumed whole; a final line end does not produce an
        // empty line.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (first) {
            first = false;
            if (line != kSignature) {
                log::errorf("Unable to load blocklist sources: %s is not a blocklist sources file", path_);
                return;
            }
            continue;
        }
        auto f = splitTabs(line);
        // Lines with the wrong field count or an invalid URL are dropped one by one, without an
        // error.
        if ((f.size() != 7 && f.size() != 8) || validateSourceURL(f[0])) continue;
        BlocklistSource s{std::string(f[0]), number(f[1]), number(f[2]), number(f[3]),
                          std::string(f[4]), std::string(f[5]), std::string(f[6])};
        // A seven-field line with an error counts as failing since its last success. For example,
        // lastSuccess 500 with error "timeout" gives failingSince 500. A line with no error always
        // gets 0.
        if (f.size() == 8) s.failingSince = number(f[7]);
        else if (!s.lastError.empty()) s.failingSince = s.lastSuccess;
        if (s.lastError.empty()) s.failingSince = 0;
        sources_.push_back(std::move(s));
    }
}

std::vector<BlocklistSource> BlocklistSources::List() const {
    std::lock_guard lock(mu_);
    return sources_;
}

// The URL is validated before the lock is taken. Repeats are found by exact, case-sensitive
// comparison.
Error BlocklistSources::Add(std::string_view url) {
    if (Error e = validateSourceURL(url)) return e;
    std::lock_guard lock(mu_);
    bool listed = std::any_of(sources_.begin(), sources_.end(), [&](auto& s) { return s.url == url; });
    if (listed) return Error("Error:  This source is already listed");
    sources_.push_back(newSource(url));
    return saveLocked();
}

Error BlocklistSources::Remove(std::string_view url) {
    std::lock_guard lock(mu_);
    // The file is rewritten even when no source had that URL.
    std::erase_if(sources_, [&](auto& s) { return s.url == url; });
    return saveLocked();
}

// Updates memory only; Save writes the change. A URL not in the list is ignored.
void BlocklistSources::Record(const BlocklistSource& source) {
    std::lock_guard lock(mu_);
    for (auto& s : sources_) {
        if (s.url == source.url) s = source;
    }
}

Error BlocklistSources::Save() const {
    std::lock_guard lock(mu_);
    return saveLocked();
}

Error BlocklistSources::saveLocked() const { return writeFileAtomic(path_, encodeBlocklistSources(sources_)); }

// Always writes eight fields. Only the free-text fields pass through field(); numbers and
// validated URLs cannot hold tabs or line ends.
std::string encodeBlocklistSources(const std::vector<BlocklistSource>& sources) {
    std::string out(kSignature);
    out += '\n';
    for (const auto& s : sources) {
        out += s.url;
        for (const std::string& v : {std::to_string(s.lastSuccess), std::to_string(s.names), std::to_string(s.skipped),
                                     field(s.etag), field(s.lastModified), field(s.lastError),
                                     std::to_string(s.failingSince)}) {
            out += '\t';
            out += v;
        }
        out += '\n';
    }
    return out;
}

// Stricter than initialize: any malformed line fails the whole text. Empty text fails too, because
// no signature line was seen.
Result<std::vector<std::string>> sourceURLsOf(std::string_view text) {
    Result<std::vector<std::string>> r;
    bool first = true;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (first) {
            first = false;
            if (line != kSignature) {
                r.error = Error("not a blocklist sources file");
                return r;
            }
            continue;
        }
        auto f = splitTabs(line);
        if ((f.size() != 7 && f.size() != 8) || validateSourceURL(f[0])) {
            // At most the first 80 bytes of the bad line are quoted.
            r.error = Error("a line is not a valid source: " + field(line.substr(0, 80)));
            return r;
        }
        r.value.emplace_back(f[0]);
    }
    if (first) r.error = Error("not a blocklist sources file");
    return r;
}

Error BlocklistSources::ReplaceURLs(const std::vector<std::string>& urls) {
    std::lock_guard lock(mu_);
    std::vector<BlocklistSource> next;
    for (const std::string& url : urls) {
        // Invalid and repeated URLs are skipped. Known URLs keep their recorded state, and new
        // ones start with empty counters.
        if (validateSourceURL(url)) continue;
        if (std::any_of(next.begin(), next.end(), [&](auto& s) { return s.url == url; })) continue;
        auto known = std::find_if(sources_.begin(), sources_.end(), [&](auto& s) { return s.url == url; });
        next.push_back(known != sources_.end() ? *known : newSource(url));
    }
    if (path_.empty()) return Error("blocklist sources: no file");
    // The file is written before memory is replaced, so a failed write leaves the current list in
    // place.
    if (Error e = writeFileAtomic(path_, encodeBlocklistSources(next))) return e;
    sources_ = std::move(next);
    return {};
}

}  // namespace sv
