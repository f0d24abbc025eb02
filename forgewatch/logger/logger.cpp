#include "forgewatch/logger/logger.h"

#include <ctime>

#include "base/no_destructor.h"
#include "common/pkg/logger/writer.h"

namespace norvak::forgewatch::logger {

namespace {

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

}  // namespace

base::Result<std::string> lineFormatter::Format(const norvak::logger::Entry& entry) {
  const int64_t ns = base::UnixNano(entry.time);
  const int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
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
  Log().logger().SetLevel(*l);
  return {};
}

}  // namespace norvak::forgewatch::logger
