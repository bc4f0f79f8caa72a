// The text forms of a row's enumerations, shown on the page and written to exports.
#include "querylog/query_log_row.h"

#include "core/text.h"

namespace sv {
namespace {

// Each table is indexed by its enumeration's value, so the order must follow the enumeration:
// Verdict::Relayed is 2 and reads "relayed".
constexpr std::string_view kVerdicts[] = {"blocked", "cached", "relayed", "local", "error"};
constexpr std::string_view kReasonKinds[] = {"", "source", "list", "rule", "timeout", "failure"};
constexpr std::string_view kTransports[] = {"", "UDP", "TCP", "DoT", "DoH"};

template <class E, size_t N>
std::string_view textOf(const std::string_view (&texts)[N], E value) {
    // A value past the end of the table, such as 7 cast to Verdict, gives an empty text.
    size_t i = static_cast<size_t>(value);
    return i < N ? texts[i] : std::string_view{};
}

template <class E, size_t N>
std::optional<E> parseOf(const std::string_view (&texts)[N], std::string_view text) {
    // The text is lowercased first, so "BLOCKED" gives Verdict::Blocked. Empty entries are
    // skipped, so an empty text never parses as ReasonKind::None.
    const std::string lower = lowerAscii(text);
    for (size_t i = 0; i < N; ++i)
        if (!texts[i].empty() && texts[i] == lower) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view verdictText(Verdict v) { return textOf(kVerdicts, v); }
std::string_view reasonKindText(ReasonKind k) { return textOf(kReasonKinds, k); }
std::string_view transportText(Transport t) { return textOf(kTransports, t); }
// Protocol has no None member, so its value is shifted up by one into the transport table:
// Protocol::Tls is 2 and reads index 3, "DoT".
std::string_view protocolText(Protocol p) { return textOf(kTransports, static_cast<uint8_t>(p) + 1); }

std::optional<Verdict> parseVerdict(std::string_view text) { return parseOf<Verdict>(kVerdicts, text); }
std::optional<ReasonKind> parseReasonKind(std::string_view text) { return parseOf<ReasonKind>(kReasonKinds, text); }

}  // namespace sv
