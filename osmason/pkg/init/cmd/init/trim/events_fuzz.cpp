// The engine's event stream as the trim task reads it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "osmason/pkg/init/cmd/init/trim/trim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  static osmason::init::trim::delayedAction d(std::chrono::hours(1), [] {});
  auto body = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  osmason::init::trim::decodeEvents(base::Context::Background(), *body, d).IgnoreError();
  return 0;
}
