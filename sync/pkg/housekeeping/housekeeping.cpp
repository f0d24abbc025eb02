#include "sync/pkg/housekeeping/housekeeping.h"

#include <sys/stat.h>

#include <filesystem>

#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::housekeeping {
namespace {

constexpr int64_t kAgentMaximumIdleSeconds = 30 * 24 * 3600;
constexpr int64_t kCacheMaximumAgeSeconds = 7 * 24 * 3600;

int64_t Seconds(base::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Entries of a data-directory folder whose modification time is older than the limit.
void RemoveOlderThan(const char* folder, int64_t now, int64_t limit) {
  auto path = filesystem::Syncwright(false, {folder});
  if (!path.ok()) return;
  auto contents = filesystem::DirectoryContentsByPath(*path);
  if (!contents.ok()) return;
  for (const auto& m : *contents) {
    if (now - m.ModificationTime.tv_sec > limit) {
      std::error_code ec;
      std::filesystem::remove_all(*path + "/" + m.Name, ec);
    }
  }
}

}  // namespace

void HousekeepAgents(base::Time now) {
  auto agents = filesystem::Syncwright(false, {"agents"});
  if (!agents.ok()) return;
  auto contents = filesystem::DirectoryContentsByPath(*agents);
  if (!contents.ok()) return;
  for (const auto& m : *contents) {
    std::string installation = *agents + "/" + m.Name;
    struct stat st {};
    if (::stat((installation + "/syncwright-agent").c_str(), &st) != 0) continue;
    if (Seconds(now) - st.st_atim.tv_sec > kAgentMaximumIdleSeconds) {
      std::error_code ec;
      std::filesystem::remove_all(installation, ec);
    }
  }
}

void Housekeep() {
  auto now = base::Now();
  if (!syncwright::EnvironmentIsSidecar()) HousekeepAgents(now);
  RemoveOlderThan("caches", Seconds(now), kCacheMaximumAgeSeconds);
  RemoveOlderThan("staging", Seconds(now), kCacheMaximumAgeSeconds);
}

}  // namespace norvak::sync::housekeeping
