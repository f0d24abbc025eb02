// Endpoint URLs as stored in session records and sent by peers.
#include <cstdint>

#include "sync/pkg/url/url.h"


namespace norvak::sync {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  url::URL u;
  if (!u.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!url::EnsureValid(&u)) {
    (void)url::Format(u, "");
    (void)url::Format(u, " ");
  }
  (void)url::Equal(&u, &u);
  return 0;
}

}  // namespace
}  // namespace norvak::sync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return norvak::sync::FuzzOne(data, size); }
