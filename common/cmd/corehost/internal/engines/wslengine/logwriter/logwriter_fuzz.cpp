// A child program's output as kindling and storewell write it, in writes of any size: every
// byte reaches a line or the unfinished rest.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/engines/wslengine/logwriter/logwriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::logwriter;
  if (size == 0) return 0;
  std::string seen;
  auto w = NewLogWriterWithScanner("fuzz", [&](const std::string& line) { seen += line + "\n"; });
  // The first byte chooses the write size, the rest is the output.
  const size_t step = 1 + data[0] % 17;
  std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t at = 0; at < out.size(); at += step) w->Write(out.substr(at, step)).IgnoreError();
  w->Close().IgnoreError();
  std::string want(out);
  if (!want.empty() && want.back() != '\n') want += '\n';
  if (seen != want) std::abort();
  return 0;
}
