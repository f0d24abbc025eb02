/*
 * Asks the wsl command about the default distribution and interprets its output. For the running
 * check, the raw bytes go through DecodeListing and then ListsDefault, as the listing is UTF-16;
 * the shell query uses its output undecoded.
 */
#include "worktable/pkg/wsl/wsl.h"

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/shellout/shellout.h"

namespace norvak::worktable::wsl {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("wsl");
  return l;
}

// The two-character break is tested first, as the "\n" test alone would leave the "\r" behind.
std::string_view dropOneLineBreak(std::string_view s) {
  if (base::HasSuffix(s, "\r\n")) return s.substr(0, s.size() - 2);
  if (base::HasSuffix(s, "\n")) return s.substr(0, s.size() - 1);
  return s;
}

}  // namespace

std::string DecodeListing(std::string_view raw) {
  bool big = false;
  if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFE && uint8_t(raw[1]) == 0xFF) {
    big = true;
    raw.remove_prefix(2);
  } else if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE) {
    raw.remove_prefix(2);
  }
  auto unit = [&](size_t i) -> char32_t {
    uint8_t a = uint8_t(raw[i]), b = uint8_t(raw[i + 1]);
    return big ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  std::string out;
  size_t i = 0;
  for (; i + 1 < raw.size(); i += 2) {
    char32_t u = unit(i);
    // A pair needs four bytes, hence the i + 3 bound. For example D83D and DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and i moves on by four in all.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < raw.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Only the unpaired surrogate is replaced; the unit after it is decoded on its own in the next
    // round.
    base::AppendRune(out, (u >= 0xD800 && u < 0xE000) ? char32_t(0xFFFD) : u);
  }
  if (i < raw.size()) base::AppendRune(out, 0xFFFD);
  return out;
}

bool ListsDefault(std::string_view listing) {
  for (const auto& line : base::Split(listing, "\r\n")) {
    if (base::Contains(line, " (Default)")) return true;
  }
  return false;
}

bool IsDefaultWSLDistroRunning(const base::Context& ctx) {
  auto out = shellout::ExecWithContextInDir(ctx, "", "wsl", {"-l", "--running"});
  if (!out) {
    log().Warnf("unable to list running wsl distros: %s", out.error());
    return false;
  }
  return ListsDefault(DecodeListing(*out));
}

base::Result<std::string> GetDefaultDistroShell(const base::Context& ctx) {
  // $SHELL is plain text in this program, left for the shell inside the distribution to expand.
  auto out = shellout::ExecWithContextInDir(ctx, "", "wsl", {"echo", "$SHELL"});
  if (!out) return out.error();
  return std::string(dropOneLineBreak(*out));
}

}  // namespace norvak::worktable::wsl
