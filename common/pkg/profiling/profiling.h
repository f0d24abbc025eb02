// CPU profiles written to a file, driven by the backend's profiling routes (which never
// start and stop profiles concurrently).
#pragma once

#include <string_view>

#include "base/error.h"

namespace norvak::profiling {

// Ends a running profile (completing and closing its file), then profiles the process's CPU
// use into the file at path (created or truncated, 0666).
base::Error Start(std::string_view path);
// Completes the profile and closes its file; "profiling not started" when none runs.
base::Error Stop();

}  // namespace norvak::profiling
