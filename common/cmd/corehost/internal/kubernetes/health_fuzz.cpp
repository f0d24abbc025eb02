// The dashboard helper's health answer, as the helper (a container of the user's engine) sends
// it: the first byte stands for the status code.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int code = 200 + data[0] % 400;
  const std::string status =
      norvak::corehost::kubernetes::healthStatusOf(code, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (code == 200 && status != "ready") std::abort();
  return 0;
}
