#include "sync/pkg/forwarding/forwarding.h"

namespace norvak::sync::forwarding {

base::Result<std::pair<std::string, std::string>> Parse(std::string_view url) {
  if (url.empty()) return base::Error::New("empty URL");
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return base::Error::New("incorrectly formatted URL");
  std::string protocol(url.substr(0, colon)), address(url.substr(colon + 1));
  if (protocol != "tcp" && protocol != "tcp4" && protocol != "tcp6" && protocol != "unix" && protocol != "npipe")
    return base::Error::New("invalid protocol: " + protocol);
  if (address.empty()) return base::Error::New("empty address");
  return std::pair{std::move(protocol), std::move(address)};
}

}  // namespace norvak::sync::forwarding
