#include "common/pkg/logs/parse/parse.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace norvak::logs::parse {
namespace {

const base::Error& errCannotBeParsed() {
  static const base::Error err = base::Error::New("can't be parsed");
  return err;
}

// The level tags of the logger's lines. A line of a logger without a program name carries
// the tag where the source would stand ("[<time>][W] message"); read as a source, it would
// lose the entry's level.
bool isLevelTag(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTags = {"P", "F", "E", "W", "D", "T"};
  for (std::string_view t : kTags) {
    if (s == t) return true;
  }
  return false;
}

}  // namespace

Parser::Parser()
    : format1(base::Regexp::MustCompile(R"(\[([^]]*)]\[([^]]*)] ?(.*))")),
      format2(base::Regexp::MustCompile(R"((\(\d+\) - )([^ ]*): (.*))")),
      format3(base::Regexp::MustCompile(R"re(time="(.*)" level=(.*) msg="(.*))re")) {}

Parser NewLogsParser() { return Parser(); }

base::Result<Parser::Parsed> Parser::parseLogLine1(std::string_view fallbackSource, std::string_view line) const {
  auto m = format1.FindStringSubmatch(line);
  if (m.empty()) return errCannotBeParsed();
  auto t = base::ParseRFC3339(m[1]);
  if (!t.ok()) return t.error();
  if (isLevelTag(m[2])) return Parsed{*t, std::string(fallbackSource), "[" + m[2] + "] " + m[3]};
  return Parsed{*t, std::string(base::TrimSpace(colorsStripper.Strip(m[2]))), m[3]};
}

base::Result<Parser::Parsed> Parser::parseLogLine2(std::string_view fallbackSource, std::string_view line) const {
  auto m = format2.FindStringSubmatch(line);
  if (m.empty()) return errCannotBeParsed();
  auto t = base::ParseRFC3339(m[2]);
  if (!t.ok()) return t.error();
  return Parsed{*t, std::string(fallbackSource), m[1] + m[3]};
}

base::Result<Parser::Parsed> Parser::parseLogLine3(std::string_view fallbackSource, std::string_view line) const {
  auto m = format3.FindStringSubmatch(line);
  if (m.empty()) return errCannotBeParsed();
  auto t = base::ParseRFC3339(m[1]);
  if (!t.ok()) return t.error();
  std::string msg = m[3];
  // The closing quote of msg="..." is dropped unless the message holds quotes of its own.
  if (std::count(msg.begin(), msg.end(), '"') == 1 && msg.back() == '"') {
    while (!msg.empty() && msg.back() == '"') msg.pop_back();
  }
  return Parsed{*t, std::string(fallbackSource), "[" + m[2] + "] " + msg};
}

Parser::Parsed Parser::parseAllFormats(base::Time fallbackTime, std::string_view fallbackSource,
                                       std::string_view line) const {
  for (auto form : {&Parser::parseLogLine1, &Parser::parseLogLine2, &Parser::parseLogLine3}) {
    auto parsed = (this->*form)(fallbackSource, line);
    if (parsed.ok()) return *std::move(parsed);
  }
  return Parsed{fallbackTime, std::string(fallbackSource), std::string(line)};
}

LogLine Parser::ParseLogLine(base::Time fallbackTime, std::string_view fallbackSource, std::string_view line) const {
  Parsed p = parseAllFormats(fallbackTime, fallbackSource, line);
  struct Rule {
    std::string_view tag;
    logger::Level level;
  };
  static constexpr std::array<Rule, 6> kRules = {{
      {"[E] ", logger::Level::Error},
      {"[error] ", logger::Level::Error},
      {"[W] ", logger::Level::Warn},
      {"[warning] ", logger::Level::Warn},
      {"[info] ", logger::Level::Info},
      {"[I] ", logger::Level::Info},
  }};
  LogLine out{p.time, logger::Level::Info, std::move(p.source), std::move(p.message)};
  for (const Rule& r : kRules) {
    size_t at = out.message.find(r.tag);
    if (at != std::string::npos) {
      out.level = r.level;
      out.message.erase(at, r.tag.size());
      break;
    }
  }
  return out;
}

}  // namespace norvak::logs::parse
