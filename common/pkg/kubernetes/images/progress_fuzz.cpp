// An engine's pull progress stream, as a peer sends it in chunks of any size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/kubernetes/images/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::kubernetes::images::PullProgress;
  const std::string in(reinterpret_cast<const char*>(data), size);
  PullProgress whole;
  norvak::base::Error a = whole.Feed(in);
  if (!a) a = whole.Finish();
  // Fed byte by byte, the stream reads the same.
  PullProgress bytes;
  norvak::base::Error b;
  for (size_t i = 0; i < in.size() && !b; ++i) b = bytes.Feed(std::string_view(in).substr(i, 1));
  if (!b) b = bytes.Finish();
  if (static_cast<bool>(a) != static_cast<bool>(b)) std::abort();
  return 0;
}
