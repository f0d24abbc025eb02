// Signatures and operations as a peer sends them, applied to a base; and arbitrary targets
// deltified against a base and rebuilt, which must give the target back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/pkg/synchronization/rsync/engine.h"
#include "sync/pkg/synchronization/rsync/transmission.h"


namespace norvak::sync {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = [] {
    std::vector<uint8_t> b(5000);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i * 7919) >> 3);
    return b;
  }();
  static rsync::Engine engine;
  std::span<const uint8_t> in(data, size);

  // Layout: two bytes of signature length, the signature, then operations each preceded by
  // one length byte.
  if (in.size() >= 2) {
    size_t n = std::min<size_t>(in[0] | in[1] << 8, in.size() - 2);
    rsync::Signature sig;
    if (sig.ParseFromArray(in.data() + 2, static_cast<int>(n)) && !rsync::EnsureValid(&sig)) {
      std::vector<rsync::Operation> ops;
      for (size_t pos = 2 + n; pos < in.size();) {
        size_t len = std::min<size_t>(in[pos], in.size() - pos - 1);
        rsync::Operation op;
        if (op.ParseFromArray(in.data() + pos + 1, static_cast<int>(len)) && !rsync::EnsureValid(&op)) ops.push_back(op);
        pos += 1 + len;
      }
      engine.PatchBytes(base, sig, ops).IgnoreError();
    }
    rsync::Transmission t;
    if (t.ParseFromArray(in.data(), static_cast<int>(in.size()))) rsync::EnsureValid(&t).IgnoreError();
  }

  for (uint64_t blockSize : {1u, 64u, 1024u}) {
    auto sig = engine.BytesSignature(base, blockSize);
    auto ops = engine.DeltifyBytes(in, sig, 100);
    auto rebuilt = engine.PatchBytes(base, sig, ops);
    if (!rebuilt.ok() || !std::equal(rebuilt->begin(), rebuilt->end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}

}  // namespace
}  // namespace norvak::sync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return norvak::sync::FuzzOne(data, size); }
