// The host file server for bind mounts, assembled: the file-sharing services for the virtual
// machine's init, the bind registry and its change watcher, and their debug report.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/grpcfuse/server/host.h"
#include "platform/netconn/conn.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::grpcfuse::fileserver {

struct Options {
  // The virtual machine's event service: "npipe:" and the pipe of norvakFilesystemEvent.
  std::string eventAddress;
  // Where the bind registry is served (the pipe norvakVolume); empty: not served.
  std::string volumePipe;
  // A Unix socket for init's file-sharing calls; empty: none.
  std::string fileServerSocket;
  // Which peer of that socket is init.
  server::PeerAdmit admitInit;
  // Or that socket already listening (server::ListenUnixAdmitting), for a caller that opens it
  // itself.
  std::shared_ptr<::norvak::netconn::SocketListener> fileServerListener;
  // The socket forwarder's listener for init's calls ("socketforward:filesystem"); its
  // connections carry no credentials and are admitted as told.
  std::shared_ptr<netconn::Listener> forwarded;
  server::Host::Admission forwardedAdmission = server::Host::Admission::Token;
  // The boot token that init was handed; empty: one is made (see Token).
  std::string token;
  // Maps request names to host paths and approves them.
  std::shared_ptr<pathcontroller::DesktopPathController> paths;
};

class FileServer {
 public:
  virtual ~FileServer() = default;
  // The boot token streams without credentials must send first.
  virtual const std::string& Token() const = 0;
  // Stops serving, releases every descriptor and ends the background tasks.
  virtual void Stop() = 0;
};

// Starts serving; everything stops with ctx or Stop.
base::Result<std::unique_ptr<FileServer>> Start(const base::Context& ctx, Options options);

}  // namespace norvak::grpcfuse::fileserver
