// The registry access route: the policy the VM's DNS filter applies. The group is also the
// policy updater's face towards sign-in: the sign-in service tells it of every change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "common/pkg/backend/registryaccess/registryaccess.h"
#include "common/pkg/ipc/server.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"

namespace norvak::corehost::handlers::registryaccess {

class Handler : public ipc::Handler {
 public:
  // tunnelryCIDR reads the VM network's range from the updater's settings.
  Handler(std::shared_ptr<corehost::registryaccess::Updater> updater, std::function<std::string()> tunnelryCIDR);

  std::vector<ipc::Route> Routes() override;
  backend::registryaccess::Policy GetRegistryAccess(const base::Context& ctx);
  // The signed-in user's name, empty once signed out; waits while the updater's queue is full.
  void LoginUpdated(const std::string& user);
  base::Error Run(const base::Context& ctx);
  // The updater's work served from the event loop until Stop.
  void Start(const base::Context& ctx);
  void Stop();

 private:
  std::shared_ptr<corehost::registryaccess::Updater> updater_;
  std::function<std::string()> tunnelryCIDR_;
};

}  // namespace norvak::corehost::handlers::registryaccess
