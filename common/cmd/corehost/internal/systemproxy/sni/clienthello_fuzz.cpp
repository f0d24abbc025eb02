// A client's first bytes on an intercepted TLS port.
#include <cstdint>
#include <cstring>

#include "common/cmd/corehost/internal/systemproxy/sni/sni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy::sni;
  size_t at = 0;
  auto read = [&](char* buf, size_t n) -> norvak::base::Result<size_t> {
    if (at >= size) return norvak::base::ErrEOF;
    size_t k = std::min(n, size - at);
    std::memcpy(buf, data + at, k);
    at += k;
    return k;
  };
  auto hello = ReadClientHello(read);
  if (hello.ok() && hello->ServerName.size() > size) __builtin_trap();
  ParseClientHello(std::string(reinterpret_cast<const char*>(data), size)).IgnoreError();
  return 0;
}
