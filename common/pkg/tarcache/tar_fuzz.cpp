// Archives as the engine or a downloaded file hands them over: headers, long names, pax
// records and truncated data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkg/tarcache/tar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  auto body = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  tarcache::Reader tr(*body);
  char buf[700];
  for (int entries = 0; entries < 64; entries++) {
    auto h = tr.Next();
    if (!h.ok()) break;
    while (tr.Read(buf, sizeof buf).ok()) {
    }
  }
  return 0;
}
