// How long operations report what they do: log lines and raw output, both into the
// environment's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvak::worktable::progress {

class Logger {
 public:
  virtual ~Logger() = default;
  // A text, with a line break added unless it ends with one.
  [[nodiscard]] virtual base::Error Log(std::string_view text) = 0;
  // Raw output, unchanged; the count of bytes taken.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;

  // Any other value as one line of compact JSON.
  template <typename T>
  [[nodiscard]] base::Error LogValue(const T& value) {
    auto json = base::json::Marshal(value);
    if (!json) return json.error();
    return Log(*json + "\n");
  }
};

// Keeps what is logged, in order: for output that is shown once the operation is over.
class MemoryLogger : public Logger {
 public:
  base::Error Log(std::string_view text) override;
  base::Result<size_t> Write(std::string_view bytes) override;
  std::string lines;
};

// The text as a log line: unchanged when it ends with a line break, else with one added.
std::string Line(std::string_view text);

}  // namespace norvak::worktable::progress
