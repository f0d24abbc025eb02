// The VM's end of synchronised file shares: it provisions each share's storage and mounts
// the storage where sessions and containers reach it, forgets a session's beta scan cache,
// and turns an upgraded HTTP request from the host into an agent stream on which one
// remote endpoint is served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/synchronization/endpoint/remote/protocol.h"

namespace norvak::syncwright::conduit {

// The VM's fixed places; tests move them.
struct Paths {
  std::string dataDirectory = "/var/lib/syncwright/data";
  std::string storage = "/var/lib/syncwright/file-shares";
  std::string markMount = "/run/syncwright-file-shares-mark";
  std::string sharesMount = "/run/syncwright-file-shares";
  std::string mountProgram = "mount";
  uint32_t ownerID = 987;
  uint32_t groupID = 987;
};

bool IsValidFileShareIdentifier(std::string_view id);

class Conduit {
 public:
  virtual ~Conduit() = default;
  virtual base::Error ProvisionFileShareStorage(const std::string& fileShareID) = 0;
  virtual base::Error RemoveFileShareStorage(const std::string& fileShareID) = 0;
  virtual base::Error RemoveSyncwrightBetaMetadataCache(const std::string& sessionID) = 0;
  virtual void Shutdown() = 0;
  // Owns and closes the stream.
  virtual base::Error SpawnAndServeAgent(const base::Context& ctx, std::unique_ptr<sync::endpoint::remote::Connection> stream,
                                         const std::string& version, const std::string& mode,
                                         const std::string& sessionID) = 0;
  virtual base::Error ValidateAgentRequest(const std::string& version, const std::string& mode,
                                           const std::string& sessionID) = 0;
};

base::Result<std::unique_ptr<Conduit>> NewConduit(logger::ComponentLogger log, Paths paths = {});

// Gives every entry below a share's root the share owner, unless the root has it already.
base::Error MigrateOwnership(const std::string& shareStorage, uint32_t uid, uint32_t gid);

struct SpawnAgentRequest {
  std::string Version;
  std::string Mode;
  std::string SessionID;
};
// One JSON object, keys matched without regard to case, unknown keys ignored; a further
// value after it is refused.
base::Result<SpawnAgentRequest> ParseSpawnAgentRequest(std::string_view body);

// An engine logger whose lines are logged again through the structured logger.
sync::logging::Logger NewAdapterLogger(logger::ComponentLogger log);

class Server {
 public:
  Server(logger::ComponentLogger log, Conduit* conduit);
  ~Server();
  // Serves until the listener fails or Shutdown.
  base::Error Serve(netconn::Listener& listener);
  // Stops accepting and waits for requests in progress; agent streams are not waited for.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lifecycle server's task: serves both listeners until the context ends, then shuts the
// server and then the conduit down.
base::Error Run(const base::Context& ctx, logger::ComponentLogger log, std::unique_ptr<netconn::Listener> unixListener,
                std::unique_ptr<netconn::Listener> tcpListener, Paths paths = {});

}  // namespace norvak::syncwright::conduit
