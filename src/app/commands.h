// The entry point's command dispatch and its usage text.
#pragma once

#include <string>
#include <string_view>

namespace sv {

// The whole program: the interactive-session test, then one command word. Returns the exit
// status (0, also after a failed command; 1 after an unexpected failure).
int sorvantaMain(int argc, char** argv);

// The usage text for `message` and the program's path as invoked.
std::string usageText(std::string_view message, std::string_view program);
// Writes the usage text to standard error and ends the process with status 2.
[[noreturn]] void usage(std::string_view message, std::string_view program);

}  // namespace sv
