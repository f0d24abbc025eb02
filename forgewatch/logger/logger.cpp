/*
 * Builds the two process-wide loggers and turns each entry into one line of text. Log writes
 * letter-tagged lines to standard error and FrameworkLog writes key=value lines to standard
 * output; both are made on first use and take their time stamp from stampOf. Configure parses a
 * level name once and sets both loggers from it, the framework's by way of FrameworkLevel.
 */
#include "forgewatch/logger/logger.h"

#include <ctime>
#include <variant>

#include "base/no_destructor.h"
#include "common/pkg/logger/writer.h"

namespace norvak::forgewatch::logger {

namespace {

// Info has no case of its own: it and any level not listed come out as I.
char levelLetter(norvak::logger::Level l) {
  using L = norvak::logger::Level;
  switch (l) {
    case L::Panic: return 'P';
    case L::Fatal: return 'F';
    case L::Error: return 'E';
    case L::Warn: return 'W';
    case L::Debug: return 'D';
    case L::Trace: return 'T';
    default: return 'I';
  }
}

std::shared_ptr<norvak::logger::Logger> makeLogger() {
  auto l = std::make_shared<norvak::logger::Logger>();
  l->SetOutput(norvak::logger::Stderr());
  l->SetFormatter(std::make_shared<lineFormatter>());
  l->SetLevel(norvak::logger::Level::Info);
  return l;
}

std::shared_ptr<norvak::logger::Logger> makeFrameworkLogger() {
  auto l = std::make_shared<norvak::logger::Logger>();
  l->SetOutput(norvak::logger::Stdout());
  l->SetFormatter(std::make_shared<textFormatter>());
  l->SetLevel(norvak::logger::Level::Info);
  return l;
}

// "2025-03-21 13:26:59", in UTC as the process log's lines.
std::string stampOf(base::Time time) {
  const int64_t ns = base::UnixNano(time);
  // Integer division cuts toward zero, so a time before 1970 with a fraction needs one second
  // less: -1500000000 ns divides to -1 with a negative remainder and becomes -2. Without this step
  // such a stamp would be a second late.
  const int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A four-digit year gives 19 characters, so the stamp and its terminator fit.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return stamp;
}

const char* levelName(norvak::logger::Level l) {
  using L = norvak::logger::Level;
  switch (l) {
    case L::Panic: return "panic";
    case L::Fatal: return "fatal";
    case L::Error: return "error";
    case L::Warn: return "warning";
    case L::Debug: return "debug";
    case L::Trace: return "trace";
    default: return "info";
  }
}

// A value that a reader splitting at blanks and "=" could misread goes in Go's quoted form.
void appendValue(std::string& out, std::string_view v) {
  // One character outside the plain set quotes the whole value: a/b stays bare, while "a b" gets
  // quotes. Bytes of non-ASCII text are outside the set too. An empty value passes the loop and
  // adds nothing, not even quotes.
  for (char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) {
      out += base::Sprintf("%q", std::string(v));
      return;
    }
  }
  out += v;
}

// The branch is picked at compile time for each type the field can hold; whatever is not listed
// goes through Sprint. The result is unquoted, and appendValue decides on quotes afterwards, so an
// absent value ends up as "<nil>" in quotes, since < is not plain.
std::string fieldText(const norvak::logger::FieldValue& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return v.Message();
        } else if constexpr (std::is_same_v<T, norvak::logger::FieldValue::Text>) {
          return v.text;
        } else {
          return base::Sprint(v);
        }
      },
      f.value());
}

}  // namespace

base::Result<std::string> textFormatter::Format(const norvak::logger::Entry& entry) {
  std::string line = "time=\"" + stampOf(entry.time) + "\" level=";
  line += levelName(entry.level);
  line += " msg=";
  appendValue(line, entry.message);
  for (const auto& [k, v] : entry.data) {
    line += ' ';
    // The key goes out as it is; only values pass through appendValue.
    line += k;
    line += '=';
    appendValue(line, fieldText(v));
  }
  line += '\n';
  return line;
}

norvak::logger::Level FrameworkLevel(norvak::logger::Level program) {
  using L = norvak::logger::Level;
  switch (program) {
    case L::Warn:
    case L::Info:
    case L::Debug: return program;
    case L::Panic: return L::Error;
    default: return L::Info;
  }
}

const norvak::logger::ComponentLogger& FrameworkLog() {
  // A local static is initialised once even when threads race to the first call, and NoDestructor
  // keeps it alive through program exit, so late log calls still find it.
  static const base::NoDestructor<norvak::logger::ComponentLogger> log(makeFrameworkLogger());
  return *log;
}

base::Result<std::string> lineFormatter::Format(const norvak::logger::Entry& entry) {
  const std::string stamp = stampOf(entry.time);
  std::string line;
  // The parts around the message take 25 characters: 19 for the stamp, 5 for the bracketed tag
  // with its blanks, 1 for the line feed. The reserve covers them in one allocation.
  line.reserve(entry.message.size() + 26);
  line += stamp;
  line += " [";
  line += levelLetter(entry.level);
  line += "] ";
  line += entry.message;
  line += '\n';
  return line;
}

const norvak::logger::ComponentLogger& Log() {
  static const base::NoDestructor<norvak::logger::ComponentLogger> log(makeLogger());
  return *log;
}

base::Result<norvak::logger::Level> ParseLevel(std::string_view level) {
  std::string low(level);
  // Only ASCII letters are folded, so the locale has no say in which names match.
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using L = norvak::logger::Level;
  if (low.empty() || low == "info") return L::Info;
  if (low == "panic") return L::Panic;
  if (low == "fatal") return L::Fatal;
  if (low == "error") return L::Error;
  if (low == "warn" || low == "warning") return L::Warn;
  if (low == "debug") return L::Debug;
  if (low == "trace") return L::Trace;
  return base::Error::New("not a valid log level: \"" + std::string(level) + "\"");
}

base::Error Configure(std::string_view level) {
  auto l = ParseLevel(level);
  if (!l.ok()) return l.error();
  // Reached only once the name has parsed, so a bad name leaves both loggers as they were.
  Log().logger().SetLevel(*l);
  FrameworkLog().logger().SetLevel(FrameworkLevel(*l));
  return {};
}

}  // namespace norvak::forgewatch::logger
