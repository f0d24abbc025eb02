#include "osmason/pkg/common/backendclient/backendclient.h"

#include "common/pkg/ipc/client.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {

std::unique_ptr<backend::Client> New(const std::string& component, const std::string& socket) {
  std::string path = socket.empty() ? vmpaths::BackendSocket(vmpaths::ModeVM, "") : socket;
  auto client = ipc::NewClient(component, path, "BackendAPI")->WithDial([](const base::Context& c, const std::string& a) {
    return platform::DialUnix(c, a);
  });
  return std::make_unique<backend::Client>(std::move(client));
}

}  // namespace norvak::osmason::common::backendclient
