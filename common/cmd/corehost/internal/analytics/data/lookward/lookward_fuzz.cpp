// The image-analysis service's answers as a peer may send them: decoding fails cleanly or
// yields matches that reduce to base images without failing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/analytics/data/lookward/lookward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = norvak::corehost::analytics::data::lookward::decodeAnswer(body);
  if (answer.ok()) {
    for (const auto& m : answer->imagesByDiffIds) {
      for (const auto& i : m.images) {
        // A byte that is no UTF-8 decodes as U+FFFD, three bytes: a name grows at most threefold.
        if (i.repository && i.repository->repoName.size() > 3 * size) std::abort();
      }
    }
  }
  return 0;
}
