// Running a helper program (systemctl) as a child process with an argument vector, no shell.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace sv::service {

struct ProgramOutput {
    int exitStatus = 0;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH when it holds no "/") with the arguments argv[1..], standard
// input from /dev/null, and collects both output streams. The error is set only when the
// program could not be run at all ("run <program>: <reason>").
Result<ProgramOutput> runProgram(const std::vector<std::string>& argv);

}  // namespace sv::service
