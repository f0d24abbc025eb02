// Mount tables as the kernel writes them, and what the programs ask of them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/pkg/mountinfo/lines.h"
#include "common/pkg/mountinfo/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mi = norvak::mountinfo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto t = mi::parse(in);
  if (t.ok()) {
    (void)t->GetWSL9PMounts();
    for (const auto& e : t->flatten()) {
      (void)t->FindMountPoint(e.MountPoint + "/x");
      mi::Unescape(e.MountPoint).IgnoreError();
    }
  }
  return 0;
}
