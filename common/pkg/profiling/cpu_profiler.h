// The process-wide CPU sampling profiler: SIGPROF every 10 ms of the process's CPU time
// (ITIMER_PROF) captures the interrupted thread's stack into a buffer allocated at start;
// the samples are symbolised and written in the pprof format when profiling stops.
#pragma once

#include "base/error.h"

namespace norvak::profiling {

// Starts sampling for a profile to be written to fd (not owned). Fails when a profile is
// already being taken.
base::Error StartCPUProfile(int fd);
// Stops sampling and writes the profile; does nothing when no profile is being taken.
base::Error StopCPUProfile();

}  // namespace norvak::profiling
