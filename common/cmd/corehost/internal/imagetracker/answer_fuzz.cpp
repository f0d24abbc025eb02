// The image-analysis service's answers: an answer decodes into repositories or fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/imagetracker/imagetracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  norvak::corehost::imagetracker::decodeImagesByDiffIds(body).IgnoreError();
  norvak::corehost::imagetracker::imageReference(body).IgnoreError();
  return 0;
}
