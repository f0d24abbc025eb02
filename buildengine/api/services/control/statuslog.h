// The stored progress log of a finished build: the build's progress messages in order, each as
// one frame of a 32-bit little-endian length and the encoded message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>

#include "base/error.h"
#include "base/result.h"
#include "buildengine/api/services/control/control.pb.h"

namespace norvak::buildengine::api::services::control {

using tavro::craftmill::v1::StatusResponse;

// The largest frame a reader accepts and a writer produces. The length comes from the blob, so
// without a bound a damaged or hostile blob could make the reader allocate up to 4 GiB.
inline constexpr uint32_t kMaxStatusFrame = 16u << 20;

class StatusLogReader {
 public:
  explicit StatusLogReader(std::istream& in) : in_(in) {}
  // The next message: true with msg filled, false at the clean end of the log (after a whole
  // frame), or an error for a log cut short, a frame over kMaxStatusFrame or a message that does
  // not decode. After an error the reader stays failed.
  base::Result<bool> Next(StatusResponse& msg);

 private:
  std::istream& in_;
  size_t frame_ = 0;
  base::Error failed_;
};

// Hands every message of the log to consume in order; stops at the first error (of the log or
// of consume), messages handed out before it staying delivered.
base::Error ReadStatusLog(std::istream& in, const std::function<base::Error(StatusResponse&)>& consume);

class StatusLogWriter {
 public:
  explicit StatusLogWriter(std::ostream& out) : out_(out) {}
  // Appends one frame; a message whose encoding exceeds kMaxStatusFrame is refused, since no
  // reader would take it back.
  base::Error Write(const StatusResponse& msg);

 private:
  std::ostream& out_;
};

}  // namespace norvak::buildengine::api::services::control
