// The process's table of file descriptors.
#pragma once

namespace norvak::platform {

// Grows the process's descriptor table to hold n descriptors (at most the soft limit), for a
// process to call at its start while it has one thread. Once several threads share the table,
// each growth (past 64, 128, 256, ... descriptors) waits for an RCU grace period, tens of
// milliseconds on a busy machine, and every thread that opens a descriptor meanwhile waits
// with it: a server taking its first connections stalled whole at each step.
void ReserveFileDescriptors(int n);

}  // namespace norvak::platform
