// Usage events and error reports kept until they are sent.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

// The usage-event write cache: an event appended, then an earlier one confirmed (which
// rewrites the file). A kill loses at most the event being appended.
std::string WriteCachePath() { return paths::UserPaths().GroupDir("wc.dat"); }

corehost::analytics::writecache::Entry CachedEvent(const std::string& id) {
  corehost::analytics::writecache::Entry e;
  e.EventId = "dailyHeartbeat";
  e.EventUuid = id;
  e.Properties["sessionId"] = "run";
  e.Context["direct"] = true;
  return e;
}

// The identifiers of the file's whole lines, in file order.
State CachedIDs() {
  State ids;
  auto data = ReadBytes(WriteCachePath());
  if (!data) return ids;
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed: a cut append
    const std::string key = R"("EventUuid":")";
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    ids.push_back(line.substr(at, line.find('"', at) - at));
  }
  return ids;
}

StateWrite UsageEventCache() {
  return {
      .name = "usage-event write cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(WriteCachePath()).parent_path());
            corehost::analytics::writecache::cache c(WriteCachePath(), "run");
            c.Store(CachedEvent("u1"));
            c.Store(CachedEvent("u2"));
          },
      .begin =
          [] {
            return [] {
              corehost::analytics::writecache::cache c(WriteCachePath(), "run");
              c.Store(CachedEvent("u3"));
              c.Success("u1");
            };
          },
      .read =
          []() -> base::Result<std::string> {
            corehost::analytics::writecache::cache c(WriteCachePath(), "run");
            std::string out;
            for (const auto& e : c.StoredEntries()) out += e.EventUuid + "\n";
            return out;
          },
      .state = CachedIDs,
      // u2 always survives; u1 goes only once u3 is stored; nothing else appears.
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            if (seen == before || seen == after) return true;
            return seen == State{"u1", "u2", "u3"};
          },
  };
}

// The report cache: compaction at start-up drops old and repeated keys. A kill leaves the old
// file or the compacted one.
StateWrite ReportCache() {
  static const std::string a = bugsnag::HexSHA512("a"), b = bugsnag::HexSHA512("b");
  return {
      .name = "report cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(paths::UserPaths().ReportCache()).parent_path());
            const int64_t now = base::UnixNano(base::Now()) / 1000000000;
            std::ofstream(paths::UserPaths().ReportCache())
                << now - 100 << "-" << a << "\n" << now - 50 << "-" << a << "\n" << 1 << "-" << b << "\n";
          },
      .begin = [] { return [] { bugsnag::initDuplicateCache().IgnoreError(); }; },
      .read =
          []() -> base::Result<std::string> {
            if (auto err = bugsnag::initDuplicateCache()) return err;
            return std::string("loaded");
          },
      .files = [] { return std::vector<std::string>{paths::UserPaths().ReportCache()}; },
  };
}

}  // namespace

std::vector<StateWrite> CacheWrites() { return {UsageEventCache(), ReportCache()}; }

}  // namespace norvak::crashsafety
