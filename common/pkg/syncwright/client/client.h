// The host's side of synchronised file shares below the session layer: the conduit client
// (share storage and agent streams in the VM), the protocol handler that turns a file-share
// URL into a remote endpoint served by an agent, share identifiers and the policy test.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/conn.h"
#include "sync/pkg/synchronization/connect.h"
#include "sync/pkg/synchronization/endpoint/remote/protocol.h"

namespace norvak::httpclient {
class Transport;
}

namespace norvak::syncwright::client {

// Every conduit connection comes from here, whatever address a request names.
using DialFunc = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context& ctx)>;

// The host name that file-share beta URLs carry; the coordinator writes it, the desktop
// protocol handler accepts only it.
inline constexpr std::string_view kConduitHost = "syncwright-conduit";
// Where containers and the agent see a share's copy in the VM.
inline constexpr std::string_view kShareRootPrefix = "/run/syncwright-file-shares";
// sharesFolder: where the VM mounts the shares (tests move it).
std::string ShareRoot(const std::string& fileShareID, std::string_view sharesFolder = kShareRootPrefix);

class Client {
 public:
  explicit Client(DialFunc dial);
  ~Client();
  base::Error ProvisionFileShareStorage(const base::Context& ctx, const std::string& fileShareID);
  base::Error RemoveFileShareStorage(const base::Context& ctx, const std::string& fileShareID);
  base::Error RemoveSyncwrightBetaMetadataCache(const base::Context& ctx, const std::string& sessionID);
  base::Result<std::unique_ptr<sync::endpoint::remote::Connection>> SpawnAgent(const base::Context& ctx,
                                                                              const std::string& mode,
                                                                              const std::string& sessionID);

 private:
  base::Error storageRequest(const base::Context& ctx, const char* method, const std::string& path, int want);
  std::shared_ptr<httpclient::Transport> transport_;
};

// Serves beta URLs of protocol SSH naming a file share on the conduit host.
std::shared_ptr<sync::synchronization::ProtocolHandler> NewDesktopProtocolHandler(
    DialFunc dial, std::string sharesFolder = std::string(kShareRootPrefix));

// "fshr_", the SHA-1 of the path's bytes in hex, "000": 48 characters, the engine's form.
std::string FileShareIdentifierForHostPath(const std::string& hostPath);
bool IsValidFileShareIdentifier(std::string_view id);

// Host paths follow the rules of the path's kind: a path with a drive letter or a share is a
// Windows path (either slash, names without regard to case), anything else a POSIX path.
bool IsWindowsPath(std::string_view path);
bool PathIsAbsolute(std::string_view path);
std::string CleanPath(std::string_view path);
// Whether path is dir or lies below it, by the paths' rules.
bool PathIsWithin(std::string_view path, std::string_view dir);
bool PathsEqual(std::string_view a, std::string_view b);
// An absent list allows everything, an empty one nothing.
bool HostPathIsAllowed(const std::string& hostPath, const std::optional<std::vector<std::string>>& allowed);

}  // namespace norvak::syncwright::client
