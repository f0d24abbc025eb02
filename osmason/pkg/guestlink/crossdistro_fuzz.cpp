// The bodies corehost sends to the cross-distro service, as its routes decode and check them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "osmason/pkg/guestlink/crossdistro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace gl = norvak::osmason::guestlink;
  namespace cd = norvak::windows::crossdistro;
  const std::string body(reinterpret_cast<const char*>(data), size);
  cd::AddMountRequest add;
  if (!norvak::base::json::Unmarshal(body, add)) (void)gl::sanitize(add.Distro);
  cd::WriteFileRequest write;
  if (!norvak::base::json::Unmarshal(body, write)) gl::checkWriteRequest(write).IgnoreError();
  return 0;
}
