#include "common/cmd/corehost/internal/settingsloader/state_line.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::settingsloader {
namespace {

using base::json::Any;
using State = std::map<std::string, Any>;

// One line after another, as saves make them: each must read as the whole map redacted at once,
// whatever the lines before it left behind.
TEST(StateLineTest, EachLineIsTheWholeStateRedacted) {
  const State first = {
      {"memoryMiB", 2048},
      {"proxyHttp", "http://bob:pw@proxy.example:3128"},
      {"displayName", "x"},
      {"engine", Any::parse(R"({"registry-mirrors":["https://u:p@mirror.example/?token=t"],"debug":true})")},
      {"filesharingDirectories", Any::parse(R"(["/a","/b"])")},
      {"autoStart", false},
  };
  State changed = first;
  changed["memoryMiB"] = 4096;
  changed["proxyHttp"] = "http://eve:pw@other.example";
  State grown = changed;
  grown["newKey"] = Any::parse(R"({"apiKey":"k","n":1.5})");
  State shrunk = grown;
  shrunk.erase("engine");
  shrunk.erase("autoStart");
  State withNaN = shrunk;
  withNaN["ratio"] = std::nan("");
  State badKey = shrunk;
  badKey[std::string("k\xff")] = 1;
  const State sequence[] = {first, first, changed, grown, shrunk, withNaN, shrunk, badKey, first, State{}, first};

  StateLine line;
  for (size_t i = 0; i < std::size(sequence); ++i) {
    EXPECT_EQ(line.Text(sequence[i]), obfuscate::JsonString(sequence[i])) << "line " << i;
  }
}

}  // namespace
}  // namespace norvak::corehost::settingsloader
