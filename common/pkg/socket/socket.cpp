#include "common/pkg/socket/socket.h"

#include "platform/pipe.h"

namespace norvak::socket {

base::Result<std::unique_ptr<platform::Conn>> DialUnixContext(const base::Context& ctx, std::string_view address) {
  constexpr std::string_view kUnix = "unix://";
  if (address.size() > 6 && address.substr(0, kUnix.size()) == kUnix) {
    return platform::DialUnix(ctx, address.substr(kUnix.size()));
  }
  return platform::DialPipe(ctx, address);
}

}  // namespace norvak::socket
