// Bind sources as an engine client writes them: the mapping never fails on anything but a
// backslash path without a drive colon, and a path under /host_mnt/ maps back to a drive path
// or is refused as not mounted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/volume/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::volume;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto identity = [](const std::string& p) -> norvak::base::Result<std::string> { return p; };
  auto got = WinHostToVMWith(in, "C:\\Users\\Me", identity);
  if (!got.ok()) {
    if (in.find('\\') == std::string::npos) abort();
    return 0;
  }
  if (got->starts_with("/host_mnt/")) {
    auto back = WinVMToHost(*got);
    if (back.ok() ? back->size() < 3 || (*back)[1] != ':' || (*back)[2] != '\\' : !IsErrNotMounted(back.error()))
      abort();
  }
  (void)LinuxVMToHost(in);
  (void)IsAllowedVMPath(in);
  return 0;
}
