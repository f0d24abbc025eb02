// Port label values as clients set them on containers: what parses must survive a round trip
// through the label form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "common/pkg/ports/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::ports;
  auto got = ParsePortAnnotation(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got.ok()) return 0;
  std::vector<std::string> back;
  for (const auto& b : *got) back.push_back(JoinHostPort(b.HostIP, b.HostPort));
  auto again = ParsePortAnnotation(norvak::base::Join(back, ","));
  if (!again.ok() || *again != *got) abort();
  return 0;
}
