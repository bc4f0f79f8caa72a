// Windows command lines: quoting by the rules Windows programs split their command line with
// (CommandLineToArgvW and the C runtime).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sv::service {

// `arg` unchanged when it is non-empty and holds no blank, tab, line break or double quote;
// otherwise in double quotes, with every quote escaped and the backslashes before a quote or
// before the closing quote doubled, so that the program receives `arg` exactly.
std::string quoteWindowsArgument(std::string_view arg);

// `program` and `arguments`, each quoted where needed, separated by one blank: the command line
// the service manager starts the service with.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace sv::service
