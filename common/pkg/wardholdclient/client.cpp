/*
 * Turns each method into one POST over the IPC client it owns, under a deadline derived from the
 * caller's context: 300 seconds for the two Hyper-V operations, 10 for signing and checking. The
 * derived context is cancelled once the request returns, on success and failure alike. An error of
 * the IPC client goes back to the caller unwrapped.
 */
#include "common/pkg/wardholdclient/client.h"

#include <chrono>

#include "common/pkg/ipc/client.h"

namespace norvak::wardholdclient {
namespace {

// Each request may take as long as a disk operation on the service's side.
constexpr std::chrono::seconds kRequestTimeout{300};
// Signing is quick; a service that does not answer in time is not there.
constexpr std::chrono::seconds kSigningTimeout{10};

}  // namespace

Client::Client(std::unique_ptr<ipc::Client> ipc) : ipc_(std::move(ipc)) {}
// Defined here, where ipc::Client is complete: the header only declares that class, and unique_ptr
// needs its full type to delete it.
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

base::Result<SignResponse> Client::Sign(const base::Context& ctx, std::vector<uint8_t> data) {
  auto [c, cancel] = base::WithTimeout(ctx, kSigningTimeout);
  SignResponse resp;
  base::Error err = ipc_->POSTWithContext(c, "/signing/sign", SignRequest{std::move(data)}, &resp);
  cancel();
  if (err) return err;
  return resp;
}

base::Error Client::Verify(const base::Context& ctx, VerifyRequest req) {
  auto [c, cancel] = base::WithTimeout(ctx, kSigningTimeout);
  // No response record is passed: the verdict is the error alone.
  base::Error err = ipc_->POSTWithContext(c, "/signing/verify", req);
  cancel();
  return err;
}

std::unique_ptr<Client> NewClient(const std::string& name, std::string_view pipePath) {
  return std::make_unique<Client>(ipc::NewClient(name, std::string(pipePath), "wardhold"));
}

}  // namespace norvak::wardholdclient
