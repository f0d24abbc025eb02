// An image's repository digests as the engine reports them, one a line: whatever they hold,
// the names are given only for one well-formed reference, and the digest is that reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "osmason/pkg/common/jfs/fuse/jfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> digests;
  for (auto line : norvak::base::Split(in, "\n")) digests.emplace_back(line);
  auto names = norvak::osmason::common::jfs::fuse::getImageNames(digests);
  if (!names.ok()) return 0;
  if (digests.size() != 1 || names->NormalizedName != digests.front() || names->FamiliarName.empty()) std::abort();
  return 0;
}
