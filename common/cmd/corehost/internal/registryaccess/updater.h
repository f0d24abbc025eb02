// Ties the registry access policy to the sign-in state and hands the decision to the system
// HTTP proxy and the VM's DNS forwarder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "common/cmd/corehost/internal/registryaccess/refresh.h"

namespace norvak::corehost::registryaccess {

struct UpdaterOptions {
  // The system HTTP proxy's store of the policy it enforces.
  std::function<void(const Download&)> setHTTPProxy;
  // POST "/refresh" to the VM's DNS forwarder; nullptr: the forwarder's pipe.
  std::function<base::Error(const base::Context&)> refreshVM;
  // The VM network's range; nullptr: the setting TunnelryCIDR.
  std::function<std::string()> tunnelryCIDR;
  std::function<bool()> restrictionEnabled;
  // The schedule's state file; "" is "vetgate-state.json" in the user's roaming folder.
  std::string statePath;
  // How long between retries of the VM update, and between its warnings.
  base::Duration vmRetry = std::chrono::seconds(1), vmWarnEvery = std::chrono::seconds(60);
};

class Updater {
 public:
  Updater(std::shared_ptr<Downloader> downloader, UpdaterOptions options);
  // Runs until the context ends.
  base::Error Run(const base::Context& ctx);
  // Follows the logins and the VM's updates from the event loop's pool until the context ends
  // or Stop: no thread waits for them.
  void Start(const base::Context& ctx);
  // Once it has returned, neither is followed any more.
  void Stop();
  // A non-empty text: a user is signed in.
  void LoginUpdated(const std::string& user);

  std::shared_ptr<Refresher> refresher;

 private:
  void login();
  void logout();
  void updateInVM(const base::Context& ctx);
  void updateHTTPProxy();
  void triggerAnotherVMUpdate();
  Download get();

  UpdaterOptions o_;
  base::Channel<bool> vmUpdateC_{1};
  base::Channel<bool> loginC_{1};
  std::mutex m_;
  std::mutex followM_;
  // A VM update retries until the watch's context ends: Stop ends it first.
  base::CancelFunc cancelFollow_;
  base::ChannelWatch logins_, vmUpdates_;
};

std::unique_ptr<Updater> NewUpdater(std::shared_ptr<Downloader> downloader, UpdaterOptions options);

}  // namespace norvak::corehost::registryaccess
