// Entries of the administrator's image list and references of local images as the engine
// reports them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/sealcell/mount-approver/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::sealcell::mount_approver;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto r = parseImageRef(in);
  if (!r.ok()) return 0;
  // A name that came out of a reference parses to itself.
  if (!IsDigest(r->first)) {
    auto again = parseImageRef(r->first);
    if (!again.ok() || again->first != r->first) std::abort();
  }
  imageDigestTable t;
  t.insert(r->first, IsWildcardTag(in), r->second);
  (void)t.listImagesAndDigests();
  return 0;
}
