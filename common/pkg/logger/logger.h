// The process logger and component loggers.
//
// One process logger writes every entry to standard error and, redacted and with stacks,
// to the program's log file in the host log folder. Each package derives a component
// logger from it once, at start-up:
//
//   const logger::ComponentLogger log = logger::Component("paths");
//   log.Infof("using %s", dir);
//   log.WithError(err).Warn("cannot read settings");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/logger/writer.h"

namespace norvak::logger {

// Lower is more severe.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// The value of an entry field. Strings, booleans, numbers and errors keep their kind (the
// line formatter looks at "component", "error" and "bold"); any other value is kept as
// its default text form.
class FieldValue {
 public:
  // A value of another kind, already printed.
  struct Text {
    std::string text;
  };
  using Value = std::variant<std::monostate, std::string, bool, int64_t, uint64_t, double, base::Error, Text>;

  FieldValue() = default;
  template <typename T>
  FieldValue(const T& v) : value_(Convert(v)) {}  // NOLINT: implicit on purpose

  const std::string* AsString() const { return std::get_if<std::string>(&value_); }
  const bool* AsBool() const { return std::get_if<bool>(&value_); }
  const base::Error* AsError() const { return std::get_if<base::Error>(&value_); }
  const Value& value() const { return value_; }

 private:
  template <typename T>
  static Value Convert(const T& v) {
    if constexpr (std::is_same_v<T, base::Error>) {
      return v;
    } else if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else {
      return Text{base::Sprint(v)};
    }
  }

  Value value_;
};

using Fields = std::map<std::string, FieldValue, std::less<>>;

// One log entry.
struct Entry {
  Level level = Level::Info;
  base::Time time;
  std::string message;
  Fields data;
};

// Turns an entry into the bytes of its line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual base::Result<std::string> Format(const Entry& entry) = 0;
  // Appends the line to out, whose room a caller may reuse from line to line.
  virtual base::Error FormatTo(const Entry& entry, std::string& out) {
    auto line = Format(entry);
    if (!line.ok()) return line.error();
    out += *line;
    return {};
  }
};

// Receives the entries of some levels besides the logger's own output.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() = 0;
  virtual base::Error Fire(const Entry& entry) = 0;
};

class ComponentLogger;
struct componentFields;

// The structured logging facility's logger: level, formatter and output, hooks per level,
// exit function. Settings may change while other threads log.
class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(std::memory_order_relaxed); }

  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> out);
  // Replaces the output by what wrap makes of the current one, in one change, so that no
  // concurrent SetOutput falls between reading and replacing it.
  void WrapOutput(const std::function<std::shared_ptr<Writer>(std::shared_ptr<Writer>)>& wrap);
  std::shared_ptr<Formatter> GetFormatter() const;
  std::shared_ptr<Writer> GetOutput() const;
  void AddHook(std::shared_ptr<Hook> hook);
  // What a fatal entry calls after it is written (default: std::exit).
  void SetExitFunc(std::function<void(int)> exit);
  void Exit(int code);

  // Hands the entry to the hooks of its level, then writes it to the output. A panic entry
  // then throws base::Panic; a fatal entry's exit is up to the caller (the Fatal methods call Exit(1)).
  void Write(const Entry& entry);

 private:
  friend class ComponentLogger;
  struct settings;
  // Writes the line of a component logger's entry straight to the file when the file hook is
  // all there is to the entry's level (the output dropping the entry or writing that same
  // line), without making the entry; false when the entry must go through Write. With hold,
  // the line waits for the thread's next one (ComponentLogger::InfofHeld).
  bool writeDirect(Level level, base::Time t, std::span<const std::string_view> message, const componentFields& fields,
                   bool hold);
  // Publishes a changed copy of the settings.
  template <typename F>
  void Publish(F&& change);

  std::atomic<int> level_;
  std::mutex outMu_;      // serialises writing to the output
  mutable std::mutex m_;  // serialises changes; guards the members below
  std::atomic<const settings*> settings_{nullptr};
  // Every settings ever published: a write may still read an older one.
  std::vector<std::unique_ptr<const settings>> published_;
  std::function<void(int)> exit_;
};

// A logger with fixed fields: a cheap value, copied freely. Each printing operation comes
// in three forms: plain (Go's Sprint of the arguments), formatted (Go's Sprintf) and "ln"
// (Go's Sprintln without the final line feed). Fatal ends the process with exit code 1;
// Panic throws base::Panic after the entry is written.
class ComponentLogger {
 public:
  explicit ComponentLogger(std::shared_ptr<Logger> logger, Fields fields = {});

  Logger& logger() const { return *logger_; }
  const Fields& fields() const;

  ComponentLogger WithField(std::string key, FieldValue value) const;
  ComponentLogger WithFields(const Fields& fields) const;
  ComponentLogger WithError(base::Error err) const;
  ComponentLogger WithTime(base::Time t) const;

  // A writer whose lines become entries at info level (Writer) or at the given level; its
  // task ends when the writer is destroyed.
  std::shared_ptr<logger::Writer> Writer() const;
  std::shared_ptr<logger::Writer> WriterLevel(Level level) const;

  template <typename... A>
  void Log(Level level, const A&... args) const {
    if (!logger_->IsLevelEnabled(level)) return;
    // A lone text is the message itself: copied into reused room rather than made anew.
    if constexpr (sizeof...(A) == 1 && (base::detail::kPlainText<A> && ...)) {
      EmitText(level, plainText(args...));
    } else {
      Emit(level, base::Sprint(args...));
    }
  }
  template <typename... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (logger_->IsLevelEnabled(level)) Emit(level, base::Sprintf(format, args...));
  }
  // Infof for a line that may wait up to kHoldBound for the next line this thread writes to the
  // same file, so that both reach it in one write: a request's arrival line and its answer cost
  // one system call where the answer comes at once, and writers queue on the file's lock half as
  // often. A line still held at the bound is written alone, and any other line of this thread
  // takes the held one first, so the thread's lines keep their order. What a kill -9 may lose is
  // only a line younger than the bound. Lines that go any other way than the direct one (a hook
  // besides the file's, an output of its own form) are never held.
  template <typename... A>
  void InfofHeld(std::string_view format, const A&... args) const {
    if (!logger_->IsLevelEnabled(Level::Info)) return;
    std::string message = base::Sprintf(format, args...);
    emit(Level::Info, &message, {}, true);
  }
  static constexpr std::chrono::microseconds kHoldBound{500};
  // An info line whose message is the parts one after the other, of time t (unless this logger
  // has a time of its own), written where it goes without being put together first: the lines
  // of every request cost no formatting. With hold, it waits as InfofHeld's.
  void InfoParts(base::Time t, std::initializer_list<std::string_view> parts, bool hold = false) const;

  template <typename... A>
  void Logln(Level level, const A&... args) const {
    if (logger_->IsLevelEnabled(level)) Emit(level, TrimLineFeed(base::Sprintln(args...)));
  }

#define NORVAK_LOGGER_LEVEL_METHODS(Name, level)                  \
  template <typename... A>                                        \
  void Name(const A&... args) const {                             \
    Log(level, args...);                                          \
    AfterLog(level);                                              \
  }                                                               \
  template <typename... A>                                        \
  void Name##f(std::string_view format, const A&... args) const { \
    Logf(level, format, args...);                                 \
    AfterLog(level);                                              \
  }                                                               \
  template <typename... A>                                        \
  void Name##ln(const A&... args) const {                         \
    Logln(level, args...);                                        \
    AfterLog(level);                                              \
  }
  NORVAK_LOGGER_LEVEL_METHODS(Trace, Level::Trace)
  NORVAK_LOGGER_LEVEL_METHODS(Debug, Level::Debug)
  NORVAK_LOGGER_LEVEL_METHODS(Info, Level::Info)
  NORVAK_LOGGER_LEVEL_METHODS(Print, Level::Info)
  NORVAK_LOGGER_LEVEL_METHODS(Warn, Level::Warn)
  NORVAK_LOGGER_LEVEL_METHODS(Warning, Level::Warn)
  NORVAK_LOGGER_LEVEL_METHODS(Error, Level::Error)
  NORVAK_LOGGER_LEVEL_METHODS(Fatal, Level::Fatal)
  NORVAK_LOGGER_LEVEL_METHODS(Panic, Level::Panic)
#undef NORVAK_LOGGER_LEVEL_METHODS

 private:
  static std::string TrimLineFeed(std::string s);
  template <typename A>
  static std::string_view plainText(const A& a) {
    if constexpr (std::is_pointer_v<A>) {
      return a ? std::string_view(a) : std::string_view();
    } else {
      return std::string_view(a);
    }
  }
  void Emit(Level level, std::string message) const;
  void EmitText(Level level, std::string_view message) const;
  // Writes the entry with message (owned, else text) and this logger's fields.
  void emit(Level level, std::string* owned, std::string_view text, bool hold = false) const;
  // The same at time t; direct: the file's own way may still be tried.
  void emitAt(Level level, base::Time t, std::string* owned, std::string_view text, bool hold, bool direct) const;
  void AfterLog(Level level) const {
    if (level == Level::Fatal) logger_->Exit(1);
  }

  std::shared_ptr<Logger> logger_;
  // Never changed once made (a derived logger gets fields of its own), so that the entry room
  // of a thread can tell by their address that it holds them already, and what lines make of
  // them is made once.
  std::shared_ptr<const componentFields> fields_;
  std::optional<base::Time> time_;
};

// A new logger like the process logger: standard error and the program's log file.
std::shared_ptr<Logger> Make();

// The process logger (made once, at first use).
std::shared_ptr<Logger> ProcessLogger();

// The process logger with the field "component" set to name.
ComponentLogger Component(std::string_view name);

// A new logger whose entries go only to the rotating file name + ".log" in folder (empty:
// the host log folder); its lines carry no program name.
ComponentLogger MakeFileOnly(std::string_view folder, std::string_view name);

// The product's local per-user folder: LOCALAPPDATA (or DEVHOME/Local when DEVHOME is set)
// joined with "Norvak".
base::Result<std::string> appLocalData();
// The host log folder: appLocalData joined with "log" and "host".
base::Result<std::string> hostLogDir();

// True when err reports use of a closed file or connection.
bool IsClosed(const base::Error& err);

// Logs "ignored error: %v" at warning level unless err is empty or a "closed" error.
void MaybeWarn(const ComponentLogger& log, const base::Error& err);

// Closes c (anything with an Error-returning Close, or a pointer to one) and MaybeWarns the result.
template <typename C>
void Close(const ComponentLogger& log, C&& c) {
  if constexpr (requires { c->Close(); }) {
    MaybeWarn(log, c->Close());
  } else {
    MaybeWarn(log, c.Close());
  }
}

}  // namespace norvak::logger
