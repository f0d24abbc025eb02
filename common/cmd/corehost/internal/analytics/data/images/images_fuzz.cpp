// What the engine and the image-analysis service say of an image: repo digests as the engine
// lists them and analysis answers reduce without failing; the unknown layers never exceed the
// distinct layers, and the layer structure holds one entry per image plus the unknown one.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.h"
#include "common/cmd/corehost/internal/analytics/data/images/images.h"

namespace images = norvak::corehost::analytics::data::images;
namespace lookward = norvak::corehost::analytics::data::lookward;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string first = text.substr(0, nl), rest = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (auto d = images::metaDataFromRepoDigest(first); d.ok() && (d->Digest.empty() || d->Path.empty())) std::abort();
  (void)images::isImageWhitelisted(first);
  (void)images::buildAndTagTimeEquivalent(first, {});
  auto answer = lookward::decodeAnswer(rest);
  if (!answer.ok()) return 0;
  const std::vector<std::string> layers = norvak::base::Split(first, ",");
  auto meta = images::getLookwardMetaData(layers, *answer);
  const std::set<std::string> distinct(layers.begin(), layers.end());
  if (meta.UnknownLayers < 0 || static_cast<size_t>(meta.UnknownLayers) > distinct.size()) std::abort();
  size_t imagesSeen = 0;
  for (const auto& m : answer->imagesByDiffIds) imagesSeen += m.images.size();
  if (meta.LayerStructure.size() != imagesSeen + (meta.UnknownLayers > 0 ? 1 : 0)) std::abort();
  return 0;
}
