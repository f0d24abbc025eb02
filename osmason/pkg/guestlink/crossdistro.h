// The cross-distro service of a user's distribution: corehost, through kindling's router in
// the system distribution, has bind sources of this distribution published, writes the
// distribution's WSL settings file and checks that the integration works.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/proxy/wslmounts.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"

namespace norvak::osmason::guestlink {

// The one file corehost writes: the distribution's WSL settings.
inline constexpr const char* kWslConfPath = "/etc/wsl.conf";

// The distribution's name as its service socket is named.
std::string sanitize(std::string_view distro);

// Why a write request may not be carried out (400), or no error.
base::Error checkWriteRequest(const windows::crossdistro::WriteFileRequest& req);
// Replaces the file at path by a regular file holding contents (mode 0644), by a rename in
// its folder; neither the file nor its folder is reached through a symbolic link.
base::Error writeFileNoFollow(const std::string& path, std::string_view contents);

struct CrossDistroConfig {
  std::string distro;
  // The folder of the service sockets.
  std::string socketDir;
  std::shared_ptr<proxy::WslMountManager> mounts;
  // This distribution's engine socket, pinged by "/check".
  std::string engineSocket;
  // The distribution's root, below which "/write" writes.
  std::string fileRoot = "/";
};

// The service's routes on an IPC server named "cross-distro" (for tests: no socket).
std::unique_ptr<ipc::Server> newCrossDistroServer(const CrossDistroConfig& cfg);

// Serves on the service socket on a task of its own; the channel gets the error that ends it.
class CrossDistroService {
 public:
  CrossDistroService(std::unique_ptr<ipc::Server> server, std::unique_ptr<netconn::SocketListener> listener);
  ~CrossDistroService();
  std::shared_ptr<base::Channel<base::Error>> Done() const { return done_; }

 private:
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Channel<base::Error>> done_;
  base::Task task_;
};

base::Result<std::unique_ptr<CrossDistroService>> startCrossDistroService(const CrossDistroConfig& cfg);

}  // namespace norvak::osmason::guestlink
