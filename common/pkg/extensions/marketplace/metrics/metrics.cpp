/*
 * Keeps install counts by extension id in memory and refreshes them from a JSON file fetched
 * through the downloader. Refresh downloads and parses without the lock and takes it only to
 * merge, so GetMetric waits for no network call. The other store has no data and serves
 * marketplaces without metrics.
 */
#include "common/pkg/extensions/marketplace/metrics/metrics.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/describe.h"
#include "base/json.h"

namespace norvak::extensions::marketplace::metrics {
namespace {

// These three types mirror the file's nesting, results, then id and stats, and are used only for
// decoding; callers get the flat ExtensionMetric.
struct stats {
  int64_t UniqueUserInstalls = 0;
};
struct result {
  std::string ID;
  metrics::stats Stats;
};
struct s3File {
  std::vector<result> Results;
};
BOOST_DESCRIBE_STRUCT(stats, (), (UniqueUserInstalls))
NORVAK_TAGS(stats, {"UniqueUserInstalls", R"(json:"unique-user-installs")"})
BOOST_DESCRIBE_STRUCT(result, (), (ID, Stats))
NORVAK_TAGS(result, {"ID", R"(json:"id")"}, {"Stats", R"(json:"stats")"})
BOOST_DESCRIBE_STRUCT(s3File, (), (Results))
NORVAK_TAGS(s3File, {"Results", R"(json:"results")"})

class s3Store final : public Store {
 public:
  s3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader)
      : baseURL_(std::move(baseURL)), loader_(std::move(loader)) {}

  // Returns a copy, so the caller holds nothing that a later refresh could change. An unknown id
  // gives nullopt, which differs from a count of 0.
  std::optional<ExtensionMetric> GetMetric(const std::string& repository) override {
    std::shared_lock lock(mu_);
    auto it = data_.find(repository);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  // A failed download or parse returns before data_ is touched, so the earlier counts stay in use.
  base::Error Refresh(const base::Context& ctx) override {
    auto body = loader_->DownloadFile(ctx, baseURL_ + "/metrics.json");
    if (!body.ok()) return body.error();
    auto parsed = ParseMetricsFile(*body);
    if (!parsed.ok()) return parsed.error();
    std::unique_lock lock(mu_);
    // Merges id by id: with a=1 and b=2 held, a file with only a=5 leaves a=5 and b=2.
    for (auto& [id, m] : *parsed) data_[id] = std::move(m);
    return {};
  }

 private:
  const std::string baseURL_;
  const std::shared_ptr<downloader::Downloader> loader_;
  std::shared_mutex mu_;
  std::map<std::string, ExtensionMetric> data_;
};

// Refresh reports success, so callers need no special case for a marketplace without metrics.
class noMetrics final : public Store {
 public:
  std::optional<ExtensionMetric> GetMetric(const std::string&) override { return std::nullopt; }
  base::Error Refresh(const base::Context&) override { return {}; }
};

}  // namespace

base::Result<std::map<std::string, ExtensionMetric>> ParseMetricsFile(std::string_view data) {
  s3File file;
  if (auto err = base::json::Unmarshal(data, file)) return err;
  std::map<std::string, ExtensionMetric> out;
  for (auto& r : file.Results) out[r.ID] = ExtensionMetric{r.ID, r.Stats.UniqueUserInstalls};
  return out;
}

std::shared_ptr<Store> NewS3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader) {
  return std::make_shared<s3Store>(std::move(baseURL), std::move(loader));
}

std::shared_ptr<Store> NoMetrics() { return std::make_shared<noMetrics>(); }

}  // namespace norvak::extensions::marketplace::metrics
