// Version texts as node images and tools print them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/internal/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::internal::version;
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (bool semver : {true, false}) {
    auto v = semver ? ParseSemantic(in) : ParseGeneric(in);
    if (!v.ok()) continue;
    // What a version prints reads back as an equal version.
    auto again = v->Compare(v->String());
    if (!again.ok() || *again != 0) std::abort();
    (void)v->WithPatch(1).String();
  }
  return 0;
}
