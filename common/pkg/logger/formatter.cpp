#include "common/pkg/logger/formatter.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/pkg/logger/stacks.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::logger {
namespace {

constexpr size_t kLabelWidth = 22;
constexpr std::string_view kStackMarker = "[[STACK]]";
constexpr std::string_view kReset = "\x1b[0m";

struct Colours {
  std::string_view red, green, boldRed, boldGreen;
};

// Colours only when standard output is a terminal; decided once at start-up.
const Colours& colours() {
  static const Colours c =
      isatty(STDOUT_FILENO) ? Colours{"\x1b[31m", "\x1b[32m", "\x1b[37;41;1m", "\x1b[37;42;1m"} : Colours{};
  return c;
}

std::string_view tag(Level level) {
  switch (level) {
    case Level::Panic:
      return "[P]";
    case Level::Fatal:
      return "[F]";
    case Level::Error:
      return "[E]";
    case Level::Warn:
      return "[W]";
    case Level::Info:
      return "";
    case Level::Debug:
      return "[D]";
    case Level::Trace:
      return "[T]";
  }
  return "";
}

// An entry has a few fields: looked through in order, by length first, they are found with a
// comparison of text only for the one of the name's length.
const FieldValue* field(const Entry& entry, std::string_view name) {
  if (entry.data.size() > 8) {
    auto it = entry.data.find(name);
    return it == entry.data.end() ? nullptr : &it->second;
  }
  for (const auto& [key, value] : entry.data) {
    if (key.size() == name.size() && key == name) return &value;
  }
  return nullptr;
}

// Writes v (below 10^9) as nine digits, leading zeros included. Two digits at a time and the
// two halves apart: a division per digit made one chain of nine dependent divisions, the
// costliest part of the time.
void writeNineDigits(char* p, uint32_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const uint32_t high = v / 100000;  // four digits
  const uint32_t low = v % 100000;   // five digits
  std::memcpy(p, kPairs + 2 * (high / 100), 2);
  std::memcpy(p + 2, kPairs + 2 * (high % 100), 2);
  p[4] = static_cast<char>('0' + low / 10000);
  std::memcpy(p + 5, kPairs + 2 * (low / 100 % 100), 2);
  std::memcpy(p + 7, kPairs + 2 * (low % 100), 2);
}

// Both layouts end in ".<nine digits>Z": the text of a whole second is made once per second,
// layout and thread, and only the fraction is written per line (the full formatting costs more
// than the rest of a line). A slot per layout: a line that goes to the console and to the file
// is written in both, and one shared slot was made anew twice for every line.
// The text is kept in place, with nothing to destroy, so that a thread reaches its cache without
// the check of a thread-local's construction.
void appendCachedSecond(std::string& out, base::Time t, std::string (*layout)(base::Time)) {
  struct Cache {
    std::string (*layout)(base::Time);
    base::Time second;
    size_t size;
    char text[40];
  };
  thread_local constinit Cache caches[2] = {};
  Cache& cache = caches[layout == base::FormatRFC3339NanoFixed ? 0 : 1];
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  if (cache.layout != layout || cache.second != second) {
    const std::string text = layout(second);
    if (text.size() < 11 || text.size() > sizeof cache.text) {
      cache.layout = nullptr;
      out += layout(t);
      return;
    }
    cache.layout = layout;
    cache.second = second;
    cache.size = text.size();
    std::memcpy(cache.text, text.data(), text.size());
  }
  out.append(cache.text, cache.size);
  writeNineDigits(out.data() + out.size() - 10, static_cast<uint32_t>((t - second).count()));
}

std::string withCachedSecond(base::Time t, std::string (*layout)(base::Time)) {
  std::string out;
  appendCachedSecond(out, t, layout);
  return out;
}

}  // namespace

std::string FileTimeLayout(base::Time t) { return withCachedSecond(t, base::FormatRFC3339NanoFixed); }
std::string ConsoleTimeLayout(base::Time t) { return withCachedSecond(t, base::FormatClockNanoFixed); }

namespace {

// The entry's time in the formatter's layout, written in place for the two common layouts.
void appendTime(std::string& b, base::Time t, TimeLayout layout) {
  if (layout == FileTimeLayout) {
    appendCachedSecond(b, t, base::FormatRFC3339NanoFixed);
  } else if (layout == ConsoleTimeLayout) {
    appendCachedSecond(b, t, base::FormatClockNanoFixed);
  } else {
    b += layout(t);
  }
}

}  // namespace

std::string desktopFormatter::Bytes(const Entry& entry) const {
  std::string b;
  b.reserve(entry.message.size() + 60);
  Append(b, entry);
  return b;
}

void desktopFormatter::Append(std::string& b, const Entry& entry) const {
  b += '[';
  appendTime(b, entry.time, dataFormat_);
  b += ']';

  if (!name_.empty()) {
    const FieldValue* component = field(entry, "component");
    const std::string* componentName = component ? component->AsString() : nullptr;
    b += '[';
    if (!tty_) {
      b += name_;
      if (componentName) {
        b += '.';
        b += *componentName;
      }
    } else {
      std::string label = name_;
      if (componentName) {
        label += '.';
        label += *componentName;
      }
      if (label.size() < kLabelWidth) label.resize(kLabelWidth, ' ');
      const FieldValue* bold = field(entry, "bold");
      const bool isBold = bold && bold->AsBool() && *bold->AsBool();
      const bool severe = entry.level <= Level::Error;
      std::string_view colour =
          severe ? (isBold ? colours().boldRed : colours().red) : (isBold ? colours().boldGreen : colours().green);
      b += colour;
      b += label;
      if (!colour.empty()) b += kReset;
    }
    b += ']';
  }
  b += tag(entry.level);
  b += ' ';

  if (tty_) {
    b += entry.message;
    b += "\r\n";
    return;
  }

  // Every text of a file line is redacted, error texts included: they often quote the URL
  // or path that failed.
  if (const FieldValue* f = field(entry, "error"); f && f->AsError() && *f->AsError()) {
    const base::Error& err = *f->AsError();
    obfuscate::AppendObfuscated(b, entry.message);
    if (const StackCarrier* carrier = FindStackCarrier(err)) {
      b += '\n';
      b += sanitizeTracedStack(carrier->Frames(), SourceRoot());
    } else {
      b += ": ";
      obfuscate::AppendObfuscated(b, err.Message());
      b += '\n';
    }
    return;
  }

  std::string_view message = entry.message;
  size_t marker = message.find(kStackMarker);
  const size_t textStart = b.size();
  obfuscate::AppendObfuscated(b, message.substr(0, marker));
  if (b.size() == textStart || b.back() != '\n') b += '\n';
  if (marker != std::string_view::npos) {
    b += sanitizeStackFromMarker(message.substr(marker + kStackMarker.size()), SourceRoot());
  } else if (entry.level <= Level::Fatal) {
    b += relevantStack(SourceRoot());
  }
}

}  // namespace norvak::logger
