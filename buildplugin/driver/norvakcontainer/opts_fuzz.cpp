// Option values as a stored node record carries them, and the engine's security-option texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "buildplugin/driver/norvakcontainer/opts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildplugin::driver::norvakcontainer;
  const std::string in(reinterpret_cast<const char*>(data), size);
  MemBytes m;
  if (!m.Set(in) && m.Value() < 0) std::abort();
  MemSwapBytes sw;
  sw.Set(in).IgnoreError();
  m.UnmarshalJSON(in).IgnoreError();
  (void)m.String();
  GpuOpts g;
  const bool ok = !g.Set(in);
  if (ok != (g.Value().size() == 1)) std::abort();
  ParseRestartPolicy(in).IgnoreError();
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\n') {
      texts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  auto decoded = DecodeSecurityOptions(texts);
  if (decoded.ok() && decoded->size() != texts.size()) std::abort();
  (void)ConvertKVStringsToMap(texts);
  return 0;
}
