// How long operations report what they do: log lines and raw output, both into the
// environment's log.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/store/store.h"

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

// Values streamed to an HTTP client as they come, and a failure as the stream's last word.
class Progress {
 public:
  virtual ~Progress() = default;
  [[nodiscard]] virtual base::Error Error(const base::Error& err) = 0;
  // The value's JSON form.
  [[nodiscard]] virtual base::Error SendJSON(std::string_view json) = 0;
  template <typename T>
  [[nodiscard]] base::Error Send(const T& value) {
    auto json = base::json::Marshal(value);
    if (!json) return json.error();
    return SendJSON(*json);
  }
};

// Keeps what is logged, in order: for output that is shown once the operation is over.
class MemoryLogger : public Logger {
 public:
  base::Error Log(std::string_view text) override;
  base::Result<size_t> Write(std::string_view bytes) override;
  std::string lines;
};

// An environment's log file in the store: each text or write one line in one write, appended.
class fileLogger : public Logger {
 public:
  explicit fileLogger(std::shared_ptr<store::LogWriter> file) : file_(std::move(file)) {}
  base::Error Log(std::string_view text) override;
  // The bytes as one line; their count, or 0 with the error.
  base::Result<size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<store::LogWriter> file_;
};

// The environment's log file opened through the store, and the function that closes it when
// the operation is over.
base::Result<std::pair<std::unique_ptr<Logger>, std::function<base::Error()>>> NewFileLogger(
    store::Store& s, const devenvs::DevEnv& env);

// The text as a log line: unchanged when it ends with a line break, else with one added.
std::string Line(std::string_view text);

}  // namespace norvak::worktable::progress
