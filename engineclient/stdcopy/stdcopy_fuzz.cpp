// The engine's multiplexed output stream, read in pieces of changing sizes as a socket delivers
// it; the byte after the stream says how the destinations behave.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engineclient/stdcopy/stdcopy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::stdcopy;
  using norvak::base::Result;
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t pos = 0, step = 0;
  const Reader src = [&](char* buf, size_t n) -> Result<size_t> {
    if (pos == in.size()) return norvak::base::ErrEOF;
    const size_t chunk = std::min({n, in.size() - pos, size_t{1} + (step++ * 7 + knobs) % 97});
    std::copy_n(in.data() + pos, chunk, buf);
    pos += chunk;
    return chunk;
  };
  std::string out, err;
  size_t budget = (knobs & 0x80) ? (knobs & 0x3f) : SIZE_MAX;  // a destination that fills up
  const auto sink = [&](std::string& into) {
    return [&into, &budget](std::string_view d) -> Result<size_t> {
      const size_t n = std::min(d.size(), budget);
      if (budget != SIZE_MAX) budget -= n;
      into.append(d.substr(0, n));
      return n;
    };
  };
  const CopyResult r = StdCopy(sink(out), sink(err), src);
  if (r.written < 0 || static_cast<size_t>(r.written) > in.size()) std::abort();
  return 0;
}
