/*
 * Runs both version parsers over a table of lines: labels in several languages, a trailing
 * carriage return, NUL-widened text and lines with too few numbers.
 */
#include "common/pkg/windows/wsl/version.h"

#include <gtest/gtest.h>

namespace norvak::windows::wsl {
namespace {

// NUL after every character, as UTF-16LE read as bytes.
std::string Widened(std::string_view s) {
  // Meant for ASCII input, where the high byte of a UTF-16 unit is zero.
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(VersionTest, VersionLinesInAnyLanguage) {
  struct Case {
    std::string line;
    // Chooses ParseKernelVersion; otherwise ParseWSLVersion is used.
    bool kernel;
    std::string want;  // "!" + error
  };
  for (const Case& c : std::vector<Case>{
           {"WSL version: 2.0.14.0", false, "2.0.14.0"},
           {"WSL-Version: 2.1.5.0\r", false, "2.1.5.0"},
           {Widened("WSL version: 2.0.14.0\r\n"), false, "2.0.14.0"},
           {"Version de WSL : 2.3.26.0", false, "2.3.26.0"},
           {"a b 1.2.3.4 c 5.6.7.8", false, "5.6.7.8"},  // the numbers after the last blank that fits
           {"2.1.5.0", false, "!unexpected WSL version format: 2.1.5.0; want <maj.min.rev.patch>"},
           {"WSL version: 2.1.5", false, "!unexpected WSL version format: WSL version: 2.1.5; want <maj.min.rev.patch>"},
           {"Kernel version: 5.15.133.1-1", true, "5.15.133"},
           {"Kernelversion: 5.10.16", true, "5.10.16"},
           {"Kernel version: 5.15", true,
            "!unexpected kernel version format: Kernel version: 5.15; want <maj.min.rev[.patch]>"},
       }) {
    auto got = c.kernel ? ParseKernelVersion(c.line) : ParseWSLVersion(c.line);
    // Success and failure share one string, so a row checks the exact message too; the "!" keeps
    // an error from equalling a version.
    EXPECT_EQ(got.ok() ? *got : "!" + got.error().Message(), c.want) << c.line;
  }
}

}  // namespace
}  // namespace norvak::windows::wsl
