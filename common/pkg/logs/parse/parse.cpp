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

// The groups of format1's first match, found without the pattern, for a line of valid UTF-8
// without a line feed: there its classes and "." mean plain bytes other than "]" (and the
// line feed), which no multi-byte character holds. Leftmost first: the first "[" whose
// bracket closes right before another "[", which closes too. False when no "[" does.
bool matchOwnForm(std::string_view line, std::string_view* time, std::string_view* source,
                  std::string_view* message) {
  size_t close = 0;  // the first "]" after the "[" being tried, once found
  for (size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    if (close <= open) close = line.find(']', open + 1);
    if (close == std::string_view::npos) return false;  // no later "[" closes either
    if (close + 1 >= line.size() || line[close + 1] != '[') continue;
    const size_t second = line.find(']', close + 2);
    if (second == std::string_view::npos) return false;
    *time = line.substr(open + 1, close - open - 1);
    *source = line.substr(close + 2, second - close - 2);
    size_t rest = second + 1;
    if (rest < line.size() && line[rest] == ' ') rest++;
    *message = line.substr(rest);
    return true;
  }
  return false;
}

}  // namespace

Parser::Parser()
    : format1(base::Regexp::MustCompile(R"(\[([^]]*)]\[([^]]*)] ?(.*))")),
      format2(base::Regexp::MustCompile(R"((\(\d+\) - )([^ ]*): (.*))")),
      format3(base::Regexp::MustCompile(R"re(time="(.*)" level=(.*) msg="(.*))re")) {}

Parser NewLogsParser() { return Parser(); }

Parser NewPatternOnlyParser() {
  Parser p;
  p.byPattern_ = true;
  p.colorsStripper = colors::Stripper(true);
  return p;
}

base::Result<Parser::Parsed> Parser::parseLogLine1(std::string_view fallbackSource, std::string_view line) const {
  // Every line the VM copies passes here, most of them in this form: the pattern is the
  // reference, run only where the plain scan cannot stand for it.
  std::string_view time, source, message;
  if (!byPattern_ && line.find('\n') == std::string_view::npos && base::ValidUTF8(line)) {
    if (!matchOwnForm(line, &time, &source, &message)) return errCannotBeParsed();
    return ownForm(fallbackSource, time, source, message);
  }
  return parseLogLine1ByPattern(fallbackSource, line);
}

base::Result<Parser::Parsed> Parser::parseLogLine1ByPattern(std::string_view fallbackSource,
                                                            std::string_view line) const {
  auto m = format1.FindStringSubmatch(line);
  if (m.empty()) return errCannotBeParsed();
  return ownForm(fallbackSource, m[1], m[2], m[3]);
}

base::Result<Parser::Parsed> Parser::ownForm(std::string_view fallbackSource, std::string_view time,
                                             std::string_view source, std::string_view message) const {
  auto t = base::ParseRFC3339(time);
  if (!t.ok()) return t.error();
  if (isLevelTag(source)) return Parsed{*t, std::string(fallbackSource), "[" + std::string(source) + "] " + std::string(message)};
  return Parsed{*t, std::string(base::TrimSpace(colorsStripper.Strip(source))), std::string(message)};
}

base::Result<Parser::Parsed> Parser::parseLogLine2(std::string_view fallbackSource, std::string_view line) const {
  // Text the pattern needs in every match: without it the pattern cannot match.
  if (!byPattern_ && line.find(") - ") == std::string_view::npos) return errCannotBeParsed();
  auto m = format2.FindStringSubmatch(line);
  if (m.empty()) return errCannotBeParsed();
  auto t = base::ParseRFC3339(m[2]);
  if (!t.ok()) return t.error();
  return Parsed{*t, std::string(fallbackSource), m[1] + m[3]};
}

base::Result<Parser::Parsed> Parser::parseLogLine3(std::string_view fallbackSource, std::string_view line) const {
  if (!byPattern_ && line.find("time=\"") == std::string_view::npos) return errCannotBeParsed();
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
