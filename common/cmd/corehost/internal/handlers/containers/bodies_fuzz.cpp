// The action and the identifiers of a container bulk action as a caller sends them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/containers/containers.h"

using namespace norvak::corehost::handlers::containers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string action = in.substr(0, cut);
  std::vector<std::string> ids;
  if (cut == std::string::npos || norvak::base::json::Unmarshal(std::string_view(in).substr(cut + 1), ids)) return 0;
  bool refused = false;
  // An engine that is never reached: only an unknown action is answered before it.
  Handler h([]() -> norvak::base::Result<norvak::engineclient::client::ClientPtr> {
    return norvak::base::Error::New("no engine");
  });
  auto r = h.ContainersBulkAction(norvak::base::Context::Background(), action, ids, [&](norvak::base::Error e) {
    refused = true;
    return e;
  });
  const bool known = action == "start" || action == "stop" || action == "restart" || action == "pause" ||
                     action == "unpause" || action == "remove";
  if (r.ok() || refused == known) std::abort();
  return 0;
}
