// What a SOCKS client sends: the greeting and the request on the stream, and the header of a
// relayed datagram.
#include <cstdint>
#include <cstring>

#include "osmason/pkg/init/socks/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::socks;
  size_t at = 0;
  ReadFull read = [&](void* p, size_t n) -> norvak::base::Error {
    if (size - at < n) return norvak::base::Error::New("EOF");
    if (n > 0) std::memcpy(p, data + at, n);
    at += n;
    return {};
  };
  if (ReadGreeting(read).ok()) {
    uint8_t reply = 0;
    auto req = ReadRequest(read, &reply);
    if (req.ok()) (void)req->target.String();
  }
  auto h = ParseUDPHeader(data, size);
  if (h.ok()) {
    if (h->second > size) __builtin_trap();
    auto again = UDPHeader(h->first);
    auto back = ParseUDPHeader(again.data(), again.size());
    if (!back.ok() || back->first.String() != h->first.String()) __builtin_trap();
  }
  return 0;
}
