// The multiplexed link as the other end sends it: the handshake, then frames with their
// destinations and payloads; and the datagram records of UDP channels.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/pkg/socketforward/libproxy/wire.h"

namespace {

using namespace norvak::socketforward::libproxy;
using norvak::base::Error;

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Error ReadFull(void* buf, size_t n) override {
    if (n == 0) return {};
    if (pos_ == data_.size()) return norvak::base::ErrEOF;
    if (data_.size() - pos_ < n) {
      pos_ = data_.size();
      return norvak::base::ErrUnexpectedEOF;
    }
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  MemorySource src(in);
  char payload[4096];
  switch (data[0] % 3) {
    case 0: {  // a link: handshake, then frames until the stream fails
      if (!UnmarshalHandshake(src).ok()) return 0;
      for (;;) {
        auto f = UnmarshalFrame(src);
        if (!f.ok()) break;
        (void)f->String();
        if (auto d = f->Data(); d.ok()) {
          size_t left = d->payloadlen;
          while (left > 0) {
            const size_t n = std::min(left, sizeof payload);
            if (src.ReadFull(payload, n)) return 0;
            left -= n;
          }
        }
        if (auto o = f->Open(); o.ok()) (void)o->Destination.String();
      }
      break;
    }
    case 1: {  // UDP records into a buffer that may be too small, and the same read in place
      std::string_view rest = in;
      for (;;) {
        auto r = UnmarshalDatagram(src, payload, data[0] / 3 % 2 ? 16 : sizeof payload);
        std::string_view got;
        const size_t len = ScanDatagram(rest.data(), rest.size(), &got);
        // Both readers agree on where each record ends and what it carries.
        if (r.ok() != (len > 0) || (len > 0 && (got.size() != r->payloadlen ||
                                                 std::memcmp(got.data(), payload, r->copied) != 0))) {
          __builtin_trap();
        }
        if (!r.ok()) break;
        rest.remove_prefix(len);
        (void)IPString(r->addr.IP);
      }
      break;
    }
    case 2:
      for (;;) {
        auto d = UnmarshalDestination(src);
        if (!d.ok()) break;
        (void)d->String();
      }
      break;
  }
  return 0;
}
