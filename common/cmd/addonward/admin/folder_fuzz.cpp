// The metadata files generate reads back come from an earlier run or an administrator's hand,
// the input list's entries from the administrator, the categories file from the marketplace,
// the screenshot list from an image's label, manifests and configurations from a registry: any
// bytes must decode or fail, and a metadata file that decodes must be written so that it reads
// back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/cmd/addonward/admin/folder.h"
#include "common/cmd/addonward/admin/images.h"
#include "common/pkg/extensions/marketplace/categories/categories.h"

namespace admin = norvak::addonward::admin;
namespace mp = norvak::extensions::marketplace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<mp::Screenshot> shots;
  if (!norvak::base::json::Unmarshal(text, shots)) (void)norvak::base::json::Marshal(shots);
  if (auto sizes = admin::DecodeLayerSizes(text); sizes.ok()) (void)admin::CalculateImageSize({*sizes, {}});
  (void)admin::DecodeCreated(text);
  (void)admin::ParseLenientVersion(text);
  (void)norvak::extensions::marketplace::categories::ParseCategoriesFile(text);
  // An input list's entry: what is split off as the tag, the rest is the repository.
  if (auto entry = admin::SplitRepoEntry(text); entry.ok()) {
    const std::string joined = entry->name + (entry->tag ? ":" + *entry->tag : "");
    if (joined != text || admin::RepoWithoutTag(text) != entry->name) std::abort();
  }
  auto md = mp::ParseHubMetadata(text);
  if (!md.ok()) return 0;
  auto written = admin::MarshalMetadata(*md);
  if (!written.ok()) return 0;  // a text that is no UTF-8 may not encode
  auto back = mp::ParseHubMetadata(*written);
  if (!back.ok()) std::abort();
  auto again = admin::MarshalMetadata(*back);
  if (!again.ok() || *again != *written) std::abort();
  return 0;
}
