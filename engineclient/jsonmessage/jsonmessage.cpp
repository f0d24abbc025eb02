#include "engineclient/jsonmessage/jsonmessage.h"

#include <map>

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/units/units.h"

namespace norvak::engineclient::jsonmessage {

namespace {

// The width of the terminal behind fd; 200 when it cannot be told.
int TerminalWidth(uintptr_t fd) {
  winsize ws{};
  if (::ioctl(static_cast<int>(fd), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 200;
  return ws.ws_col;
}

std::string RightAligned8(const std::string& s) { return base::Sprintf("%8v", s); }

}  // namespace

std::string FormatLocalNanoFixed(int64_t secs, int64_t frac) {
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  ::localtime_r(&tt, &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    long off = local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    zone = base::Sprintf("%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
  }
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09d%s", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec, frac, zone);
}

int JSONProgress::width() const { return winSize != 0 ? winSize : TerminalWidth(terminalFd); }

int JSONProgress::halfPercent() const {
  // Limited before the conversion: a Current far off (negative, or far above Total) gives an empty
  // or a full bar rather than a failure.
  double ratio = std::clamp(static_cast<double>(Current) / static_cast<double>(Total) * 100, 0.0, 100.0);
  return static_cast<int>(ratio) / 2;
}

bool JSONProgress::showsTimeLeft(int width, int halfPercent) const {
  return Current > 0 && Start > 0 && halfPercent < 50 && width > 50;
}

bool JSONProgress::Empty() const {
  if (Current <= 0 && Total <= 0) return true;
  if (Total <= 0 || !HideCounts) return false;
  const int w = width();
  return w <= 110 && !showsTimeLeft(w, halfPercent());
}

std::string JSONProgress::String() const {
  if (Current <= 0 && Total <= 0) return "";
  if (Total <= 0) {
    if (Units.empty()) return RightAligned8(units::HumanSize(static_cast<double>(Current)));
    return base::Sprintf("%d %s", Current, Units);
  }
  int width = this->width();
  int percentage = halfPercent();

  std::string bar;
  if (width > 110) {
    bar = base::Concat({"[", std::string(static_cast<size_t>(percentage), '=')});
    bar.append(">").append(static_cast<size_t>(50 - percentage), ' ').append("] ");
  }

  std::string counts;
  if (!HideCounts) {
    if (Units.empty()) {
      std::string current = units::HumanSize(static_cast<double>(Current));
      counts = Current > Total ? RightAligned8(current)
                               : RightAligned8(current) + "/" + units::HumanSize(static_cast<double>(Total));
    } else {
      counts = Current > Total ? base::Sprintf("%d %s", Current, Units)
                               : base::Sprintf("%d/%d %s", Current, Total, Units);
    }
  }

  std::string time_left;
  if (showsTimeLeft(width, percentage)) {
    base::Time now = nowFunc ? nowFunc() : base::Now();
    // Wide arithmetic, and a cap at the longest duration: an engine's numbers must not overflow it.
    __int128 elapsed = static_cast<__int128>(base::UnixNano(now)) - static_cast<__int128>(Start) * 1000000000;
    __int128 per_entry = elapsed / Current;
    __int128 remaining = Total - Current;
    constexpr __int128 kMaxNanos = INT64_MAX;
    __int128 left;
    if (per_entry != 0 && remaining > kMaxNanos / (per_entry < 0 ? -per_entry : per_entry)) {
      left = per_entry < 0 ? -kMaxNanos : kMaxNanos;
    } else {
      left = remaining * per_entry;
    }
    // Nearest whole second, halves away from zero.
    __int128 secs = left / 1000000000;
    __int128 rest = left % 1000000000;
    if (rest >= 500000000) secs++;
    if (rest <= -500000000) secs--;
    constexpr __int128 kMaxSecs = INT64_MAX / 1000000000;
    secs = std::clamp<__int128>(secs, -kMaxSecs, kMaxSecs);
    time_left = base::Concat({" ", base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(secs)))});
  }
  return bar + counts + time_left;
}

base::Error JSONMessage::Display(std::ostream& out, bool is_terminal) const {
  if (Error) return base::Error(std::make_shared<jsonError>(*Error));
  std::string_view endl;
  if (is_terminal && Stream.empty() && Progress) {
    // Erase the line and return to its start, so that this line replaces the previous one.
    out << "\x1b[2K\r";
    endl = "\r";
  } else if (Progress && !Progress->Empty()) {
    return {};  // a plain writer shows no progress updates
  }
  if (TimeNano != 0) {
    int64_t secs = TimeNano / 1000000000, nanos = TimeNano % 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      secs--;
    }
    out << FormatLocalNanoFixed(secs, nanos) << ' ';
  } else if (Time != 0) {
    out << FormatLocalNanoFixed(Time, 0) << ' ';
  }
  if (!ID.empty()) out << ID << ": ";
  if (!From.empty()) out << "(from " << From << ") ";
  if (Progress && is_terminal) {
    out << Status << ' ' << Progress->String() << endl;
  } else if (!ProgressMessage.empty()) {
    out << Status << ' ' << ProgressMessage << endl;
  } else if (!Stream.empty()) {
    out << Stream << endl;
  } else {
    out << Status << endl << '\n';
  }
  return {};
}

base::Error DisplayJSONMessagesStream(const Source& in, std::ostream& out, uintptr_t terminalFd, bool isTerminal,
                                      const std::function<void(const JSONMessage&)>& aux) {
  base::json::Decoder dec(in);
  // The line of each ID, counted from the top of the block of progress lines.
  std::map<std::string, int> ids;
  for (;;) {
    JSONMessage jm;
    if (base::Error err = dec.Decode(jm)) {
      if (base::Is(err, base::ErrEOF)) return {};
      return err;
    }
    if (!jm.Aux.bytes.empty() && jm.Aux.bytes != "null") {
      if (aux) aux(jm);
      continue;
    }
    if (jm.Progress) jm.Progress->terminalFd = terminalFd;
    int diff = 0;
    if (!jm.ID.empty() && (jm.Progress || !jm.ProgressMessage.empty())) {
      auto [it, added] = ids.try_emplace(jm.ID, static_cast<int>(ids.size()));
      // A new ID gets a line of its own at the bottom.
      if (added && isTerminal) out << "\n";
      diff = static_cast<int>(ids.size()) - it->second;
      if (isTerminal) out << "\x1b[" << diff << "A";
    } else {
      // A line without a progress ID starts a new block below the current one.
      ids.clear();
    }
    base::Error err = jm.Display(out, isTerminal);
    if (!jm.ID.empty() && isTerminal) out << "\x1b[" << diff << "B";
    out.flush();
    if (err) return err;
  }
}

}  // namespace norvak::engineclient::jsonmessage
