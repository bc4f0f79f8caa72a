// Windows command-line quoting.
#include "service/command_line.h"

namespace sv::service {

std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);

    std::string out;
    out.reserve(arg.size() + 2);
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are escapes: double them, then escape the quote itself.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = quoteWindowsArgument(program);
    for (const std::string& a : arguments) line.append(" ").append(quoteWindowsArgument(a));
    return line;
}

}  // namespace sv::service
