// Subnets as the engine reports them: a text that parses names an address of its family with a
// prefix that fits it, and the address and prefix give the same subnet again.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/resyncer/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto got = norvak::corehost::resyncer::ParseSubnet(in);
  if (!got.ok()) return 0;
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, got->first.c_str(), buf) == 1;
  if (!v4 && ::inet_pton(AF_INET6, got->first.c_str(), buf) != 1) abort();
  if (got->second < 0 || got->second > (v4 ? 32 : 128)) abort();
  auto again = norvak::corehost::resyncer::ParseSubnet(got->first + "/" + std::to_string(got->second));
  if (!again.ok() || *again != *got) abort();
  return 0;
}
