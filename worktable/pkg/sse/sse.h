// Server-sent events on an HTTP answer: each message one "data:" line of JSON, flushed at once.
#pragma once

#include <memory>

#include "common/pkg/ipc/http_server.h"
#include "worktable/pkg/progress/progress.h"

namespace norvak::worktable::sse {

// Sets the answer's headers; the status line and the headers leave with the first message.
std::unique_ptr<progress::Progress> NewStream(ipc::HTTPContext& c);

}  // namespace norvak::worktable::sse
