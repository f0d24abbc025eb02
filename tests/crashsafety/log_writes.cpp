// The backend's request log: a request's arrival line is held for its answer line, and the two
// go to the file in one write when the answer comes within the bound.

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

std::string LogDir() { return paths::Home("log"); }
std::string LogPath() { return LogDir() + "/requests.log"; }

// The request lines of the file, without their times: every opening of the file adds its
// separator and its first line, which are no request's.
State RequestLines() {
  State out;
  for (const std::string& line : Lines(ReadBytes(LogPath()).value_or(""))) {
    const size_t at = line.find("] ");
    if (at == std::string::npos || !base::Contains(line, "S<-C") && !base::Contains(line, "S->C")) continue;
    out.push_back(line.substr(at + 2));
  }
  return out;
}

// An answered request: both its lines, or none of them; its arrival alone only when the bound
// passed before the answer, never the answer without its arrival, and no line torn.
StateWrite AnsweredRequest() {
  return {
      .name = "request log lines of an answered request",
      .prepare = [] {},
      .begin =
          [] {
            auto log = logger::MakeFileOnly(LogDir(), "requests");
            log.Info("opens the file");
            return [log] {
              log.InfoParts(base::Now(), {"(", "abcd1234", ") ", "backend", " S<-C ", "cli", " ", "GET", " ", "/ping"}, true);
              log.InfoParts(base::Now(),
                            {"(", "abcd1234", ") ", "backend", " S->C ", "cli", " ", "GET", " ", "/ping", " (", "20µs", "): ", "OK"});
            };
          },
      .read = []() -> base::Result<std::string> { return base::Join(RequestLines(), "\n") + "\n"; },
      .files = [] { return std::vector<std::string>{LogPath()}; },
      .state = RequestLines,
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            return seen == before || seen == after ||
                   (seen.size() == before.size() + 1 && std::equal(seen.begin(), seen.end(), after.begin()));
          },
  };
}

}  // namespace

std::vector<StateWrite> LogWrites() { return {AnsweredRequest()}; }

}  // namespace norvak::crashsafety
