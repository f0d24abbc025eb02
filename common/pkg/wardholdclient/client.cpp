#include "common/pkg/wardholdclient/client.h"

#include <chrono>

#include "common/pkg/ipc/client.h"

namespace norvak::wardholdclient {
namespace {

// Each request may take as long as a disk operation on the service's side.
constexpr std::chrono::seconds kRequestTimeout{300};

}  // namespace

Client::Client(std::unique_ptr<ipc::Client> ipc) : ipc_(std::move(ipc)) {}
Client::~Client() = default;

base::Error Client::HyperVDestroy(const base::Context& ctx, const std::string& dataFolder, bool keepDisk) {
  auto [c, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  base::Error err = ipc_->POSTWithContext(c, "/hyperv/destroy", HyperVDestroyRequest{dataFolder, keepDisk});
  cancel();
  return err;
}

base::Error Client::HyperVDiskMove(const base::Context& ctx, const std::string& oldDir, const std::string& newDir) {
  auto [c, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  base::Error err = ipc_->POSTWithContext(c, "/hyperv/move-data-folder", HyperVDiskMoveRequest{oldDir, newDir});
  cancel();
  return err;
}

std::unique_ptr<Client> NewClient(const std::string& name, std::string_view pipePath) {
  return std::make_unique<Client>(ipc::NewClient(name, std::string(pipePath), "wardhold"));
}

}  // namespace norvak::wardholdclient
