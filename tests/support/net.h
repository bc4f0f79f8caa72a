// Loopback ports and outside commands for the tests that drive real programs.
#pragma once

#include <string>

namespace sv::testing {

// A loopback port on which both TCP and UDP can bind right now (and nothing listens); -1 when
// none was found.
int freePort();

// Runs a command line made only of the test's own fixed words and numbers; its standard output.
std::string runCommand(const std::string& command);

}  // namespace sv::testing
