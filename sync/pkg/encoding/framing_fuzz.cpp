// Framed messages as they arrive from a peer, plain or compressed (the first byte picks the
// stream's algorithm, as the handshake does).
#include <cstdint>

#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/compression/compression.h"
#include "sync/pkg/synchronization/rsync/transmission.pb.h"


namespace norvak::sync {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto algorithm = static_cast<compression::Algorithm>(1 + data[0] % 3);
  stream::BytesReader source(std::span(data + 1, size - 1));
  auto decompressor = compression::Decompress(algorithm, &source);
  stream::BufferedReader reader(decompressor.get(), 4096);
  encoding::ProtobufDecoder decoder(&reader);
  ::rsync::Transmission t;
  for (int i = 0; i < 64; i++) {
    if (decoder.Decode(t)) break;
  }
  return 0;
}

}  // namespace
}  // namespace norvak::sync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return norvak::sync::FuzzOne(data, size); }
