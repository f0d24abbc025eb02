/*
 * Keeps a JSON file of removed extensions, keyed by repository. GetHistory reads it under a shared
 * lock, while Record loads the map, sets one entry and writes the whole map back under the
 * exclusive lock, so that two records made at once through one object do not lose each other's
 * entry. A missing file counts as an empty history in both.
 */
#include "common/pkg/extensions/extensionmanager/history.h"

#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::extensions::extensionmanager {
namespace {

bool missing(const base::Error& err) { return base::IsNotExist(err); }

class historicizer final : public UninstallHistoricizer {
 public:
  explicit historicizer(std::string path) : path_(std::move(path)) {}

  base::Partial<UninstallHistory> GetHistory() override {
    std::shared_lock lock(mu_);
    UninstallHistory h;
    base::Error err = load(h);
    if (err && !missing(err)) return {std::move(h), base::Wrap(err, "getting uninstall history")};
    return {std::move(h), {}};
  }

  base::Error Record(const extension::Extension& e) override {
    std::unique_lock lock(mu_);
    UninstallHistory h;
    base::Error err = load(h);
    // Any other read failure returns before the write, so a file that cannot be parsed keeps its
    // content.
    if (err && !missing(err)) return base::Wrap(err, "getting uninstall history");
    // A repeated removal replaces the repository's earlier tag and time.
    h[e.Repo] = {e.Tag, base::FormatRFC3339(base::Now())};
    return base::Wrap(jsonutil::WriteFile(path_, h, 0644), base::Sprintf("saving extension %s uninstall", e.Repo));
  }

 private:
  base::Error load(UninstallHistory& h) { return jsonutil::ReadFile(path_, h); }

  std::shared_mutex mu_;
  std::string path_;
};

}  // namespace

std::shared_ptr<UninstallHistoricizer> NewUninstallHistoricizer(std::string path) {
  return std::make_shared<historicizer>(std::move(path));
}

base::Result<UninstallHistory> ParseUninstallHistory(std::string_view data) {
  UninstallHistory h;
  if (auto err = base::json::Unmarshal(data, h)) return base::Wrap(err, "parsing JSON");
  return h;
}

}  // namespace norvak::extensions::extensionmanager
