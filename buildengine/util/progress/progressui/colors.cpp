/*
 * Works out the terminal settings of the progress display from environment variables, read through
 * a function that the caller supplies. Default colors are set first, then the user's list of
 * key=color entries replaces those it names. A color is looked up by name or converted from three
 * RGB numbers, and ends up as an escape sequence in the settings. A faulty entry is logged and
 * skipped while the others still apply.
 */
#include <charconv>

#include <fmt/format.h>

#include "base/csv.h"
#include "base/strings.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/progress/progressui/progressui.h"

namespace norvak::buildengine::util::progress::progressui {

namespace {

// Built on first use and never freed, so it stays valid even while other static objects are
// destroyed. The names are in lower case, and lookups must be too.
const std::map<std::string, int>& termColorMap() {
  static const auto* m = new std::map<std::string, int>{
      {"default", 39},       {"black", 30},       {"red", 31},          {"green", 32},       {"yellow", 33},
      {"blue", 34},          {"magenta", 35},     {"cyan", 36},         {"white", 37},       {"light-black", 90},
      {"light-red", 91},     {"light-green", 92}, {"light-yellow", 93}, {"light-blue", 94},  {"light-magenta", 95},
      {"light-cyan", 96},    {"light-white", 97},
  };
  return *m;
}

std::string sgr(int code) { return fmt::format("\x1b[{}m", code); }

void warn(const std::string& msg, const base::Error& err = {}) {
  auto l = engineutil::L();
  if (err) l = l.WithError(err);
  l.Warn(msg);
}

}  // namespace

namespace {

// An optional sign and decimal digits, nothing else.
std::optional<long long> decimal(const std::string& s) {
  size_t from = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Rejects both an empty string and a lone sign, which also makes reading the first character
  // below valid.
  if (from == s.size()) return std::nullopt;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  long long v = 0;
  // from_chars understands a minus but not a plus, so a leading plus is skipped. A number too
  // large for the type is reported as an error and gives nothing.
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::string> readRGB(const std::string& value) {
  auto fields = base::ReadCSVRecord(value, ',');
  if (!fields.ok()) {
    warn(fmt::format("Could not parse value {} as valid comma-separated RGB color. Ignoring.", value), fields.error());
    return std::nullopt;
  }
  if (fields->size() != 3) {
    warn(fmt::format("Could not parse value {} as valid RGB color. Ignoring.", value),
         base::Error::New("A valid RGB color must have three fields"));
    return std::nullopt;
  }
  std::string joined = base::Join(*fields, ",");
  int rgb[3];
  for (int i = 0; i < 3; ++i) {
    auto v = decimal((*fields)[i]);
    if (!v) {
      warn("A field in CRAFTMILL_COLORS appears to contain an RGB value that is not an integer: " + joined);
      return std::nullopt;
    }
    // Checked before the number is narrowed to int; the range also keeps the palette arithmetic
    // below within its bounds.
    if (*v < 0 || *v > 255) {
      warn("A field in CRAFTMILL_COLORS appears to contain an RGB value that is not within the valid range of 0-255: " +
           joined);
      return std::nullopt;
    }
    rgb[i] = static_cast<int>(*v);
  }
  // Maps the color to the 6x6x6 cube of the 256-color palette, which starts at index 16. Dividing
  // by 43 turns 0-255 into steps 0-5, so 255,128,0 gives 5, 2 and 0, and 16 + 180 + 12 + 0 = 208.
  return fmt::format("\x1b[38;5;{}m", 16 + 36 * (rgb[0] / 43) + 6 * (rgb[1] / 43) + rgb[2] / 43);
}

// Expects the key in lower case, as its caller passes it.
void parseKeys(termSettings& s, const std::string& key, std::string color) {
  if (key == "run") {
    s.colorRun = std::move(color);
  } else if (key == "cancel") {
    s.colorCancel = std::move(color);
  } else if (key == "error") {
    s.colorError = std::move(color);
  } else if (key == "warning") {
    s.colorWarning = std::move(color);
  } else {
    warn("Unknown key found in CRAFTMILL_COLORS (expected: run, cancel, error, or warning): " + key);
  }
}

}  // namespace

// Takes entries such as "run=blue:error=255,0,0". If the list as a whole cannot be parsed, the
// settings stay as they were; if a key occurs twice, the later valid entry wins.
void setUserDefinedTermColors(termSettings& s, std::string_view value) {
  auto fields = base::ReadCSVRecord(value, ':');
  if (!fields.ok()) {
    warn("Could not parse CRAFTMILL_COLORS. Falling back to defaults.", fields.error());
    return;
  }
  for (const auto& field : *fields) {
    // Requires exactly one equals sign. "run=" passes this test, but its empty value is then
    // neither a name nor a triple and is reported as unknown.
    auto eq = field.find('=');
    if (eq == std::string::npos || field.find('=', eq + 1) != std::string::npos) {
      warn("Could not parse CRAFTMILL_COLORS component: " + field,
           base::Error::New("A valid entry must have exactly two fields"));
      continue;
    }
    std::string key = base::ToLower(field.substr(0, eq));
    std::string value = field.substr(eq + 1);
    auto named = termColorMap().find(base::ToLower(value));
    if (named != termColorMap().end()) {
      parseKeys(s, key, sgr(named->second));
    } else if (value.find(',') != std::string::npos) {
      if (auto c = readRGB(value)) parseKeys(s, key, *c);
    } else {
      warn(fmt::format("Unknown color value found in CRAFTMILL_COLORS: {}={}", key, value),
           base::Error::New("Colors must be a name from the pre-defined list or a valid 3-part RGB value"));
    }
  }
}

termSettings readTermSettings(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  termSettings s;
  // An empty NO_COLOR counts as unset.
  if (auto nc = getenv("NO_COLOR"); nc && !nc->empty()) return s;
  s.colorRun = sgr(36);
  s.colorCancel = sgr(33);
  s.colorWarning = sgr(33);
  s.colorError = sgr(31);
  if (auto c = getenv("CRAFTMILL_COLORS")) setUserDefinedTermColors(s, *c);
  if (auto lines = getenv("CRAFTMILL_TTY_LOG_LINES"); lines && !lines->empty()) {
    auto v = decimal(*lines);
    // Anything that is not a number from 1 to 1000000 leaves the initial height as it was, without
    // a warning. The upper limit also keeps the conversion to int exact.
    if (v && *v > 0 && *v <= 1000000) s.termHeightInitial = static_cast<int>(*v);
  }
  return s;
}

}  // namespace norvak::buildengine::util::progress::progressui
