// Streams as the engine or a file hands them over, in any compression or none: detection and
// the decoders built in read them to the end or fail, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/archive/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  // The decoders of this process, not the programs: a fuzz run starts no processes.
  ::setenv("TAVRO_DISABLE_PIGZ", "1", 1);
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (archive::DetectCompression(in) == archive::Compression::Xz) return 0;
  auto s = archive::DecompressStream(httpclient::StringBody(in));
  if (!s.ok()) return 0;
  char buf[4096];
  // Bounded: a small input may expand a lot.
  for (size_t total = 0; total < (64u << 20);) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    total += *n;
  }
  (*s)->Close().IgnoreError();
  return 0;
}
