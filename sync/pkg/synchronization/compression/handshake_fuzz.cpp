// The first bytes of a connection: the handshake on both sides, then the compressed stream
// that follows it.
#include <cstdint>

#include "sync/pkg/synchronization/compression/compression.h"


namespace norvak::sync {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  stream::BytesReader in(std::span(data, size));
  stream::BytesWriter out;
  auto agreed = compression::ServerHandshake(in, out);
  stream::BytesReader answer(std::span(data, size));
  compression::ClientHandshake(answer, out, compression::AlgorithmDeflate).IgnoreError();
  if (!agreed.ok()) return 0;
  auto d = compression::Decompress(*agreed, &in);
  uint8_t buf[4096];
  for (int i = 0; i < 1024; i++) {
    if (d->Read(buf, sizeof(buf)).err) break;
  }
  return 0;
}

}  // namespace
}  // namespace norvak::sync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return norvak::sync::FuzzOne(data, size); }
