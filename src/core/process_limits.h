// Process resources that differ by platform.
#pragma once

namespace sv {

// Raises the open-file soft limit to the hard limit, so the HTTP servers' connection bounds fit
// (Linux gives 1024 by default; the block server alone may hold 768 connections). Where the
// platform has no such limit, nothing.
void raiseOpenFileLimit();

// The cores this process may run on: its CPU affinity (taskset, a container's cpuset), not every
// core of the machine, so a server pinned to one core starts one worker, not two that take turns.
unsigned usableCores();

}  // namespace sv
