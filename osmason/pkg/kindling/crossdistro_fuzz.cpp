// The cross-distribution router's input comes from corehost: request bodies and the name of a
// distribution. Any body is refused or decodes into a request that encodes and decodes to
// itself, and the service socket named after any distribution stays in the services folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "osmason/pkg/kindling/crossdistro.h"

namespace {

template <typename T>
void RoundTrip(std::string_view body) {
  T req;
  if (norvak::base::json::Unmarshal(body, req)) return;
  auto again = norvak::base::json::Marshal(req);
  if (!again.ok()) std::abort();
  T back;
  if (norvak::base::json::Unmarshal(*again, back)) std::abort();
  auto twice = norvak::base::json::Marshal(back);
  if (!twice.ok() || *twice != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::kindling;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<norvak::windows::crossdistro::AddMountRequest>(in);
  RoundTrip<norvak::windows::crossdistro::WriteFileRequest>(in);
  static const CrossDistroRouter router({"/run/guest-services/distro-services", nullptr, nullptr});
  const std::string name = sanitize(in);
  const std::string socket = router.ServiceSocket(name);
  const std::string_view prefix = "/run/guest-services/distro-services/";
  if (socket.compare(0, prefix.size(), prefix) != 0 || socket.find('/', prefix.size()) != std::string::npos ||
      name.find('.') != std::string::npos) {
    std::abort();
  }
  return 0;
}
