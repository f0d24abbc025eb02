#include "sync/pkg/logging/logger.h"

#include <re2/re2.h>

#include <chrono>
#include <ctime>

#include "base/panic.h"
#include "sync/pkg/stream/stream.h"

namespace norvak::sync::logging {

namespace {

constexpr std::string_view kLetters = "_EWIDT";

const RE2& LinePrefix() {
  static const RE2* re = new RE2(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[([_EWIDT])\] )");
  return *re;
}

bool ValidScopeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof(buf) - n, ".%06lld", static_cast<long long>(micros));
  return buf;
}

}  // namespace

std::string String(Level l) {
  static const char* names[] = {"disabled", "error", "warn", "info", "debug", "trace"};
  return l <= LevelTrace ? names[l] : "unknown";
}

char Abbreviation(Level l) { return l <= LevelTrace ? kLetters[l] : '?'; }

std::optional<Level> AbbreviationToLevel(char letter) {
  auto pos = kLetters.find(letter);
  if (pos == std::string_view::npos) return std::nullopt;
  return static_cast<Level>(pos);
}

std::string NeutralizeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x1b') out += "^[";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

Logger Logger::New(Level level, std::shared_ptr<stream::Writer> writer) {
  return Logger(std::make_shared<const State>(State{level, "", std::move(writer)}));
}

Level Logger::GetLevel() const { return state_ ? state_->level : LevelDisabled; }

const std::string& Logger::Scope() const {
  static const std::string empty;
  return state_ ? state_->scope : empty;
}

Logger Logger::Sublogger(std::string_view name) const {
  if (!state_) return {};
  if (!ValidScopeName(name)) {
    Warn("attempt to create sublogger with invalid name");
    return {};
  }
  std::string scope = state_->scope.empty() ? std::string(name) : state_->scope + "." + std::string(name);
  return Logger(std::make_shared<const State>(State{state_->level, std::move(scope), state_->writer}));
}

void Logger::Emit(std::string line) const {
  std::string neutral = NeutralizeControlCharacters(line);
  state_->writer->Write(neutral).err.IgnoreError();  // logging never fails towards the caller
}

void Logger::Write(Level level, std::string message) const {
  if (!state_) return;
  // One message is one line: anything after a carriage return or a first newline is cut.
  if (auto cr = message.find('\r'); cr != std::string::npos) message = message.substr(0, cr) + "...\n";
  auto nl = message.find('\n');
  if (nl == std::string::npos) base::ThrowPanic("no newline character found in formatted message");
  if (nl != message.size() - 1) message = message.substr(0, nl) + "...\n";
  std::string line = Now() + " [" + Abbreviation(level) + "] ";
  if (!state_->scope.empty()) line += "[" + state_->scope + "] ";
  Emit(line + message);
}

std::unique_ptr<stream::Writer> Logger::Writer(Level level) const {
  auto processor = std::make_unique<stream::LineProcessor>();
  Logger self = *this;
  processor->Callback = [self, level](std::string_view line) {
    if (self.Absent()) return;
    re2::StringPiece letter;
    if (RE2::PartialMatch(line, LinePrefix(), &letter)) {
      auto incoming = AbbreviationToLevel(letter.empty() ? '?' : letter[0]);
      if (!incoming) {
        self.Warn("<invalid incoming log line level>");
        return;
      }
      if (self.GetLevel() < *incoming) return;
      // The prefix is a fixed 31 bytes: the time, a blank, the bracketed letter and a blank.
      constexpr size_t kPrefix = 26 + 5;
      std::string out;
      if (self.Scope().empty()) out = std::string(line) + "\n";
      else out = std::string(line.substr(0, kPrefix)) + "[" + self.Scope() + "] " + std::string(line.substr(kPrefix)) + "\n";
      self.Emit(std::move(out));
      return;
    }
    if (self.GetLevel() >= level) self.Write(level, std::string(line) + "\n");
  };
  return processor;
}

}  // namespace norvak::sync::logging
