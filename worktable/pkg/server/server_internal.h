// The server's route table and handlers, shared by its files and its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/pkg/ipc/http_server.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/manager/manager.h"
#include "worktable/pkg/settings/settings.h"

namespace norvak::worktable::server {

inline constexpr const char* kPrefix = "/devenvironments";

logger::ComponentLogger& serverLog();

// The framework's HTTP error, with the error it stands for as its cause.
class httpError : public ipc::FrameworkError {
 public:
  httpError(int code, std::string msg, base::Error internal) : ipc::FrameworkError(code), internal_(std::move(internal)) {
    message = std::move(msg);
  }
  base::Error Unwrap() const override { return internal_; }

 private:
  base::Error internal_;
};
base::Error HTTPError(int code, std::string message, base::Error internal = {});

// {key: text}.
std::string MessageJSON(const std::string& key, const std::string& text);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error Create(ipc::HTTPContext& c) = 0;
  virtual base::Error Settings(ipc::HTTPContext& c) = 0;
  virtual base::Error SetupIDE(ipc::HTTPContext& c) = 0;
  virtual base::Error Check(ipc::HTTPContext& c) = 0;
  virtual base::Error CheckSSH(ipc::HTTPContext& c) = 0;
  virtual base::Error List(ipc::HTTPContext& c) = 0;
  virtual base::Error Events(ipc::HTTPContext& c) = 0;
  virtual base::Error Metrics(ipc::HTTPContext& c) = 0;
  virtual base::Error BaseImages(ipc::HTTPContext& c) = 0;
  virtual base::Error ContainersList(ipc::HTTPContext& c) = 0;
  virtual base::Error Configure(ipc::HTTPContext& c) = 0;
  virtual base::Error Start(ipc::HTTPContext& c) = 0;
  virtual base::Error Stop(ipc::HTTPContext& c) = 0;
  virtual base::Error Remove(ipc::HTTPContext& c) = 0;
  virtual base::Error Share(ipc::HTTPContext& c) = 0;
  virtual base::Error Logs(ipc::HTTPContext& c) = 0;
  virtual base::Error OpenIDE(ipc::HTTPContext& c) = 0;
  virtual base::Error OpenFolder(ipc::HTTPContext& c) = 0;
  virtual base::Error StartService(ipc::HTTPContext& c) = 0;
  virtual base::Error RenameContainer(ipc::HTTPContext& c) = 0;
};

// The settings store in the user's environments folder unless settingsDir is given.
base::Result<std::unique_ptr<Handler>> NewHandler(events::Broker& broker, manager::Manager& m,
                                                  const std::string& settingsDir = "");

struct RouteDef {
  std::string method;
  // Below the prefix.
  std::string path;
  ipc::FrameworkHandler handler;
  std::vector<ipc::FrameworkMiddleware> middleware;
  // Reported as a usage event.
  bool analytics = true;
};

// Decodes body as each of the routes' request records, as binding does; the first failure.
base::Error decodeRequestBodies(std::string_view body);

// The table, in its order, each route with the group's error mapper and name resolver.
std::vector<RouteDef> Routes(std::shared_ptr<Handler> h, manager::Manager& m);

}  // namespace norvak::worktable::server
