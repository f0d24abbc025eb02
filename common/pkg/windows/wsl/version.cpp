/*
 * Extracts version numbers from the lines WSL prints. Both parsers clean the line with trim, match
 * it against a pattern compiled once on first use, and join the captured numbers with dots; a line
 * that does not match gives an error quoting it as received.
 */
#include "common/pkg/windows/wsl/version.h"

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::windows::wsl {
namespace {

// NULs (WSL's UTF-16 read as bytes) go, then the surrounding white space.
std::string trim(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != '\0') out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

const base::Regexp& wslVersionRe() {
  // The greedy ".+ " demands some label and a blank, and runs on to the last blank that still
  // leaves a version behind it.
  static const base::Regexp re = base::Regexp::MustCompile(R"(^.+ (\d+)\.(\d+).(\d+).(\d+).*$)");
  return re;
}
const base::Regexp& kernelVersionRe() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(^.+ (\d+)\.(\d+).(\d+).*$)");
  return re;
}

}  // namespace

base::Result<std::string> ParseWSLVersion(std::string_view line) {
  auto m = wslVersionRe().FindStringSubmatch(trim(line));
  if (m.empty()) return base::Errorf("unexpected WSL version format: %s; want <maj.min.rev.patch>", line);
  return m[1] + "." + m[2] + "." + m[3] + "." + m[4];
}

base::Result<std::string> ParseKernelVersion(std::string_view line) {
  auto m = kernelVersionRe().FindStringSubmatch(trim(line));
  if (m.empty()) return base::Errorf("unexpected kernel version format: %s; want <maj.min.rev[.patch]>", line);
  return m[1] + "." + m[2] + "." + m[3];
}

}  // namespace norvak::windows::wsl
