// Passes a child program's output on to a writer and keeps the messages that the child logged at
// fatal or error level.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/logger/writer.h"

namespace norvak::errorfilteringwriter {

class ErrorFilteringWriter : public logger::Writer {
 public:
  // Ends the writer; what reads from it sees the end of its input.
  virtual base::Error Close() = 0;
  // The messages found so far, one per line; empty when there are none.
  virtual std::string Error() = 0;
};

// The error of one chunk of output: the text after its first "[F]", else after its first
// "[E]"; none when it has neither.
base::Error FilterLogLevelErrors(std::string_view chunk);

std::shared_ptr<ErrorFilteringWriter> New(std::shared_ptr<logger::Writer> writer,
                                          std::function<base::Error(std::string_view)> filterError);

}  // namespace norvak::errorfilteringwriter
