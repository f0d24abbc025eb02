/*
 * Parses kernel log records and thins out their texts. ParseKmsg keeps no state; KmsgFilter
 * carries its count of dropped messages from call to call without a lock, so texts must come in
 * log order, one call at a time.
 */
#include "osmason/pkg/init/kmsg.h"

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::osmason::init {

std::optional<KmsgRecord> ParseKmsg(std::string_view line, base::Time boot) {
  auto semi = line.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  auto fields = base::Split(line.substr(0, semi), ",");
  if (fields.size() < 3) return std::nullopt;
  KmsgRecord r;
  char* end = nullptr;
  long pri = std::strtol(fields[0].c_str(), &end, 10);
  if (*end) return std::nullopt;
  // The low three bits are the level, the higher ones the facility: 30 gives 6.
  r.priority = static_cast<int>(pri & 7);
  r.seq = std::strtoull(fields[1].c_str(), &end, 10);
  if (*end) return std::nullopt;
  uint64_t usec = std::strtoull(fields[2].c_str(), &end, 10);
  if (*end) return std::nullopt;
  // Microseconds since boot become nanoseconds: 5000000 adds five seconds.
  r.time = base::FromUnixNano(base::UnixNano(boot) + static_cast<int64_t>(usec) * 1000);
  std::string_view text = line.substr(semi + 1);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  r.text = std::string(text);
  return r;
}

std::vector<std::string> KmsgFilter::Lines(const std::string& text) {
  static base::NoDestructor<base::Regexp> noise(
      base::Regexp::MustCompile("(entered .* state|entered .* mode|left .* mode|renamed from)"));
  if (noise->MatchString(text)) {
    suppressed_++;
    return {};
  }
  std::vector<std::string> out;
  // The count goes out ahead of the kept line, then starts again at zero.
  if (suppressed_ > 0) out.push_back(base::Sprintf("... %d messages dropped ...", suppressed_));
  suppressed_ = 0;
  out.emplace_back(base::TrimSpace(text));
  return out;
}

}  // namespace norvak::osmason::init
