// The request telemetry of an API server: every request adds one to the counter "request" and
// has its handler's time recorded in the histogram "request_duration" (whole milliseconds), both
// with the path as received and the method. The server span around each request is the IPC
// server's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/pkg/ipc/server.h"

namespace norvak::telemetry::middleware {

ipc::InterceptorFunc Middleware(const std::string& service);

// Elapsed time as recorded: whole milliseconds, truncated.
int64_t ElapsedMillis(std::chrono::nanoseconds elapsed);

}  // namespace norvak::telemetry::middleware
