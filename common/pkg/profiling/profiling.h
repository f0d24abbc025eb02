// CPU profiles written to a file between a start and a stop, and the process's other profiles
// on demand, for the backend's profiling routes. Start and Stop are serialised.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::profiling {

// Ends a running profile (completing and closing its file), then profiles the process's CPU
// use into the file at path (created or truncated, for its user alone).
base::Error Start(std::string_view path);
// Completes the profile and closes its file; "profiling not started" when none runs.
base::Error Stop();

// A CPU profile of the whole process over `duration` (shorter when ctx ends first); fails while
// another CPU profile is being taken.
base::Result<std::string> CPUProfileFor(const base::Context& ctx, base::Duration duration);
// The allocator's figures: memory in use ("inuse_space"), mapped directly ("mmap_space") and held
// free ("free_space"), in bytes.
base::Result<std::string> HeapProfile();
// The memory the allocator has taken from the system ("alloc_space", bytes).
base::Result<std::string> AllocsProfile();
// A profile of the given sample type without samples (what the process does not record).
base::Result<std::string> EmptyProfile(const std::string& type, const std::string& unit);

}  // namespace norvak::profiling
