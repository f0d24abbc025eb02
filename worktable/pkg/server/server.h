// The development-environments REST API: twenty routes under "/devenvironments" on worktable's
// pipe, the request chain around them (panic recovery, usage events, request log, error
// mapping, environment names resolved to identifiers), and the server's life.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/manager/manager.h"

namespace norvak::worktable::server {

class Server {
 public:
  virtual ~Server() = default;
  // Serves until Stop; ErrServerClosed after a stop.
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx, netconn::SocketListener& listener) = 0;
  // Closes the listener and every connection at once.
  [[nodiscard]] virtual base::Error Stop() = 0;
};

struct Settings;
using ServerOpt = std::function<base::Error(Settings&)>;

struct Settings {
  std::shared_ptr<analytics::Client> analytics;
  // Further manager options after the server's own (an engine client of a test).
  std::vector<manager::Opt> managerOpts;
  // The settings file's folder; empty: the user's environments folder (it never follows the
  // store folder).
  std::string settingsDir;
  // Makes the manager from its options; manager::New when unset.
  std::function<base::Result<std::unique_ptr<manager::Manager>>(std::vector<manager::Opt>)> newManager;
};

// The client, or the logging one when none is given (unless a client is set already).
ServerOpt WithAnalytics(std::shared_ptr<analytics::Client> c);
ServerOpt WithManagerOpts(std::vector<manager::Opt> opts);
ServerOpt WithSettingsDir(std::string dir);

base::Result<std::unique_ptr<Server>> New(const std::string& storeDir, std::vector<ServerOpt> opts);

// Builds the server, listens on the pipe and serves until ctx ends. A failure to listen is
// fatal for the program (another worktable serves the pipe).
[[nodiscard]] base::Error StartServer(const base::Context& ctx, const std::string& socketPath,
                                      const std::string& storeDir, std::shared_ptr<analytics::Client> client,
                                      std::vector<ServerOpt> extra = {});

}  // namespace norvak::worktable::server
