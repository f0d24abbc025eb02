// How many distinct users installed each extension, read from "/metrics.json" at the
// marketplace's location; a refresh replaces counts and never forgets one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/extensions/downloader/downloader.h"

namespace norvak::extensions::marketplace::metrics {

struct ExtensionMetric {
  std::string ID;
  int64_t UniqueUserInstalls = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<ExtensionMetric> GetMetric(const std::string& repository) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
};

// The metrics file's entries in order; a later one of the same id wins when merged.
base::Result<std::map<std::string, ExtensionMetric>> ParseMetricsFile(std::string_view data);

std::shared_ptr<Store> NewS3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader);
// The private marketplace publishes none.
std::shared_ptr<Store> NoMetrics();

}  // namespace norvak::extensions::marketplace::metrics
