// The engine's leveled logger with dotted scopes. All loggers of a tree share one writer and
// write one line per message in one call; an absent logger accepts every call and writes
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "sync/pkg/stream/io.h"

namespace norvak::sync::logging {

enum Level : uint32_t {
  LevelDisabled = 0,
  LevelError = 1,
  LevelWarn = 2,
  LevelInfo = 3,
  LevelDebug = 4,
  LevelTrace = 5,
};

std::string String(Level l);
char Abbreviation(Level l);
std::optional<Level> AbbreviationToLevel(char letter);

class Logger {
 public:
  // The absent logger.
  Logger() = default;
  static Logger New(Level level, std::shared_ptr<stream::Writer> writer);

  bool Absent() const { return state_ == nullptr; }
  Level GetLevel() const;
  const std::string& Scope() const;
  // A logger with the scope extended by name; absent (after a warning) for a name that is
  // not letters, digits and underscores.
  Logger Sublogger(std::string_view name) const;

  template <typename... Args>
  void Error(const Args&... a) const { Plain(LevelError, a...); }
  template <typename... Args>
  void Warn(const Args&... a) const { Plain(LevelWarn, a...); }
  template <typename... Args>
  void Info(const Args&... a) const { Plain(LevelInfo, a...); }
  template <typename... Args>
  void Debug(const Args&... a) const { Plain(LevelDebug, a...); }
  template <typename... Args>
  void Trace(const Args&... a) const { Plain(LevelTrace, a...); }
  template <typename... Args>
  void Errorf(std::string_view f, const Args&... a) const { Formatted(LevelError, f, a...); }
  template <typename... Args>
  void Warnf(std::string_view f, const Args&... a) const { Formatted(LevelWarn, f, a...); }
  template <typename... Args>
  void Infof(std::string_view f, const Args&... a) const { Formatted(LevelInfo, f, a...); }
  template <typename... Args>
  void Debugf(std::string_view f, const Args&... a) const { Formatted(LevelDebug, f, a...); }
  template <typename... Args>
  void Tracef(std::string_view f, const Args&... a) const { Formatted(LevelTrace, f, a...); }

  // A writer that takes another engine process's output: its log lines are re-emitted under
  // this logger's scope, other lines are logged at the given level.
  std::unique_ptr<stream::Writer> Writer(Level level) const;

  // Writes one message (which ends in a newline) at the level, with the current time.
  void Write(Level level, std::string message) const;

 private:
  struct State {
    Level level;
    std::string scope;
    std::shared_ptr<stream::Writer> writer;
  };
  explicit Logger(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  bool Admits(Level l) const { return state_ && state_->level >= l; }
  template <typename... Args>
  void Plain(Level l, const Args&... a) const {
    if (Admits(l)) Write(l, base::Sprintln(a...));
  }
  template <typename... Args>
  void Formatted(Level l, std::string_view f, const Args&... a) const {
    if (Admits(l)) Write(l, base::Sprintf(f, a...) + "\n");
  }
  void Emit(std::string line) const;
  std::shared_ptr<const State> state_;
};

// Escape becomes "^[" and carriage return "\r", so that a line cannot drive a terminal.
std::string NeutralizeControlCharacters(std::string_view text);

}  // namespace norvak::sync::logging
