// A certificate or key file of the tree, as a crash or a user may leave it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/kubernetes/pki/pki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubernetes::pki;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto info = ParseCertInfo(in);
  if (info.ok()) {
    for (const auto& ip : info->IPs) {
      if (ip.empty()) std::abort();
    }
  }
  ParseKey(in).IgnoreError();
  return 0;
}
