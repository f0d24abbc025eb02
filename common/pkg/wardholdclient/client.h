// The client of the privileged service wardhold, over its backend pipe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"

namespace norvak::ipc {
class Client;
}

namespace norvak::wardholdclient {

// The service's backend pipe.
inline constexpr std::string_view kPipePath = R"(\\.\pipe\norvakWardholdBackend)";

struct HyperVDestroyRequest {
  std::string DataFolder;
  bool KeepDisk = false;
};
BOOST_DESCRIBE_STRUCT(HyperVDestroyRequest, (), (DataFolder, KeepDisk))
NORVAK_TAGS(HyperVDestroyRequest, {"DataFolder", R"(json:"dataFolder")"}, {"KeepDisk", R"(json:"keepDisk")"})

struct HyperVDiskMoveRequest {
  std::string OldDir;
  std::string NewDir;
};
BOOST_DESCRIBE_STRUCT(HyperVDiskMoveRequest, (), (OldDir, NewDir))

class Client {
 public:
  explicit Client(std::unique_ptr<ipc::Client> ipc);
  ~Client();
  // Destroys the Hyper-V machine of dataFolder; keepDisk keeps its disk.
  base::Error HyperVDestroy(const base::Context& ctx, const std::string& dataFolder, bool keepDisk);
  // Moves the Hyper-V machine's disk from oldDir to newDir.
  base::Error HyperVDiskMove(const base::Context& ctx, const std::string& oldDir, const std::string& newDir);

 private:
  std::unique_ptr<ipc::Client> ipc_;
};

// A client named name (the caller's component) of the service at pipePath.
std::unique_ptr<Client> NewClient(const std::string& name, std::string_view pipePath = kPipePath);

}  // namespace norvak::wardholdclient
