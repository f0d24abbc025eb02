// The client of the privileged service wardhold, over its backend pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::ipc {
class Client;
}

namespace norvak::wardholdclient {

// The service's backend pipe.
inline constexpr std::string_view kPipePath = R"(\\.\pipe\norvakWardholdBackend)";

// The Hyper-V records are those of the privileged-service client.
using HyperVDestroyRequest = windows::serviceclient::DestroySettings;
using HyperVDiskMoveRequest = windows::serviceclient::vmDiskMove;

// Signing with the installation's key, which only the service can read.
struct SignRequest {
  std::vector<uint8_t> Data;
};
BOOST_DESCRIBE_STRUCT(SignRequest, (), (Data))
NORVAK_TAGS(SignRequest, {"Data", R"(json:"data")"})

struct SignResponse {
  std::vector<uint8_t> Signature;
  std::vector<uint8_t> Key;  // "v1" and the 32-byte public key
};
BOOST_DESCRIBE_STRUCT(SignResponse, (), (Signature, Key))
NORVAK_TAGS(SignResponse, {"Signature", R"(json:"signature")"}, {"Key", R"(json:"key")"})

struct VerifyRequest {
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Signature;
  std::vector<uint8_t> Key;
};
BOOST_DESCRIBE_STRUCT(VerifyRequest, (), (Data, Signature, Key))
NORVAK_TAGS(VerifyRequest, {"Data", R"(json:"data")"}, {"Signature", R"(json:"signature")"},
            {"Key", R"(json:"key")"})

class Client {
 public:
  explicit Client(std::unique_ptr<ipc::Client> ipc);
  ~Client();
  // Destroys the Hyper-V machine of dataFolder; keepDisk keeps its disk.
  base::Error HyperVDestroy(const base::Context& ctx, const std::string& dataFolder, bool keepDisk);
  // Moves the Hyper-V machine's disk from oldDir to newDir.
  base::Error HyperVDiskMove(const base::Context& ctx, const std::string& oldDir, const std::string& newDir);
  // The signature of data and the key that checks it.
  base::Result<SignResponse> Sign(const base::Context& ctx, std::vector<uint8_t> data);
  // No error when signature is the installation key's signature of data and key is that key.
  base::Error Verify(const base::Context& ctx, VerifyRequest req);

 private:
  std::unique_ptr<ipc::Client> ipc_;
};

// A client named name (the caller's component) of the service at pipePath.
std::unique_ptr<Client> NewClient(const std::string& name, std::string_view pipePath = kPipePath);

}  // namespace norvak::wardholdclient
