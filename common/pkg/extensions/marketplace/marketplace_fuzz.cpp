// Every file the marketplace's location serves comes from outside: any bytes must decode or
// fail, and a metadata file that decodes must give a record without crashing.
#include <cstdint>
#include <string>

#include "common/pkg/extensions/marketplace/categories/categories.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/extensions/marketplace/metrics/metrics.h"

namespace mp = norvak::extensions::marketplace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mp::ParseExtensionsList(text).IgnoreError();
  mp::ParseSelfPublishedList(text).IgnoreError();
  mp::categories::ParseCategoriesFile(text).IgnoreError();
  mp::metrics::ParseMetricsFile(text).IgnoreError();
  auto md = mp::ParseHubMetadata(text);
  if (!md.ok()) return 0;
  const auto& v = mp::getBestSupportedVersion(*md);
  (void)mp::computeChangelog(v.Tag, *md);
  (void)mp::MarketplaceExtension("a/b:1", "a/b", "1", v.Labels, 0, {}, "installed");
  return 0;
}
