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
const FieldValue* field(const Fields& fields, std::string_view name) {
  if (fields.size() > 8) {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
  for (const auto& [key, value] : fields) {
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
struct secondText {
  std::string (*layout)(base::Time);
  base::Time second;
  size_t size;
  char text[40];
};

// The cache of layout holding the text of t's second, made anew when t is in another second;
// null when that text is not of the cached kind.
const secondText* cachedSecond(base::Time t, std::string (*layout)(base::Time)) {
  thread_local constinit secondText caches[2] = {};
  secondText& cache = caches[layout == base::FormatRFC3339NanoFixed ? 0 : 1];
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  if (cache.layout != layout || cache.second != second) [[unlikely]] {
    const std::string text = layout(second);
    if (text.size() < 11 || text.size() > sizeof cache.text) {
      cache.layout = nullptr;
      return nullptr;
    }
    cache.layout = layout;
    cache.second = second;
    cache.size = text.size();
    std::memcpy(cache.text, text.data(), text.size());
  }
  return &cache;
}

// Writes t's fraction into the cached second's text that ends at end (its nine digits stand
// before the closing "Z").
void writeFraction(char* end, const secondText& cache, base::Time t) {
  writeNineDigits(end - 10, static_cast<uint32_t>((t - cache.second).count()));
}

// Writes the cached second's text and t's fraction at p; gives the end.
char* writeTime(char* p, const secondText& cache, base::Time t) {
  std::memcpy(p, cache.text, cache.size);
  p += cache.size;
  writeFraction(p, cache, t);
  return p;
}

void appendCachedSecond(std::string& out, base::Time t, std::string (*layout)(base::Time)) {
  const secondText* cache = cachedSecond(t, layout);
  if (!cache) {
    out += layout(t);
    return;
  }
  out.append(cache->text, cache->size);
  writeFraction(out.data() + out.size(), *cache, t);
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

// The file form's bracket of the program and the component: "[name.component]", "[name]"
// without a component, nothing without a name.
void appendFileLabel(std::string& b, const std::string& name, const Fields& fields) {
  if (name.empty()) return;
  const FieldValue* component = field(fields, "component");
  const std::string* componentName = component ? component->AsString() : nullptr;
  b += '[';
  b += name;
  if (componentName) {
    b += '.';
    b += *componentName;
  }
  b += ']';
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

  if (!tty_) {
    appendFileLabel(b, name_, entry.data);
  } else if (!name_.empty()) {
    const FieldValue* component = field(entry.data, "component");
    const std::string* componentName = component ? component->AsString() : nullptr;
    std::string label = name_;
    if (componentName) {
      label += '.';
      label += *componentName;
    }
    if (label.size() < kLabelWidth) label.resize(kLabelWidth, ' ');
    const FieldValue* bold = field(entry.data, "bold");
    const bool isBold = bold && bold->AsBool() && *bold->AsBool();
    const bool severe = entry.level <= Level::Error;
    std::string_view colour =
        severe ? (isBold ? colours().boldRed : colours().red) : (isBold ? colours().boldGreen : colours().green);
    b += '[';
    b += colour;
    b += label;
    if (!colour.empty()) b += kReset;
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
  if (HoldsError(entry.data)) {
    const base::Error& err = *field(entry.data, "error")->AsError();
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

std::string desktopFormatter::FileLabel(const Fields& fields) const {
  std::string label;
  appendFileLabel(label, name_, fields);
  return label;
}

bool desktopFormatter::HoldsError(const Fields& fields) {
  const FieldValue* f = field(fields, "error");
  return f && f->AsError() && *f->AsError();
}

// Append's file form for the common entry, written in place: its label made once per logger,
// and no step that can grow the room between the parts. The message is redacted where it lies:
// a text to redact is rare.
size_t desktopFormatter::PlainFileLine(std::string& room, Level level, base::Time t, std::string_view label,
                                       std::span<const std::string_view> message) const {
  if (tty_ || dataFormat_ != FileTimeLayout || level <= Level::Fatal) return 0;
  const secondText* time = cachedSecond(t, base::FormatRFC3339NanoFixed);
  if (!time) return 0;
  size_t messageSize = 0;
  for (std::string_view part : message) messageSize += part.size();
  const std::string_view levelTag = tag(level);
  const size_t head = 1 + time->size + 1 + label.size() + levelTag.size() + 1;
  if (room.size() < head + messageSize + 1) room.resize(head + messageSize + 1);
  char* p = room.data();
  // An empty view may have no storage at all, which memcpy may not be handed.
  auto put = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  *p++ = '[';
  p = writeTime(p, *time, t);
  *p++ = ']';
  put(label);
  put(levelTag);
  *p++ = ' ';
  for (std::string_view part : message) put(part);
  std::string_view text(room.data() + head, messageSize);
  if (text.find(kStackMarker) != std::string_view::npos) return 0;
  if (obfuscate::MayChange(text)) [[unlikely]] {
    const std::string redacted = obfuscate::ObfuscateString(text);
    if (room.size() < head + redacted.size() + 1) room.resize(head + redacted.size() + 1);
    std::memcpy(room.data() + head, redacted.data(), redacted.size());
    text = std::string_view(room.data() + head, redacted.size());
  }
  size_t size = head + text.size();
  if (text.empty() || text.back() != '\n') room[size++] = '\n';
  return size;
}

}  // namespace norvak::logger
