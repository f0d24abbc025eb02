// Keeps host-side registrations (published ports, routes into the VM, volume shares) in step
// with what runs in the engine: every connection to the engine's event stream starts with a full
// comparison and repair, then follows the container, service and network events.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "engineclient/api/types/events/events.h"
#include "engineclient/client/client.h"
#include "engineclient/client/events.h"

namespace norvak::corehost::resyncer {

// What the resyncer keeps in step with the engine. Start and Stop log their own failures: one
// object that cannot be registered never stops the others.
class Resource {
 public:
  virtual ~Resource() = default;
  // The ids registered now.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // t: when the change happened (the event's own time, or when the resync began).
  virtual void Start(const base::Context& ctx, base::Time t, const std::string& id) = 0;
  virtual void Stop(const base::Context& ctx, base::Time t, const std::string& id) = 0;
};

// Whether the registrations are in step with the engine. They may not be from the moment a link
// to the engine ends (the engine, or the whole VM, may have gone and taken its containers with
// it) until the resync on the next link has run: meanwhile a host port may still be held for a
// container that no longer runs. In step at first: nothing is registered before the first link.
class SyncState {
 public:
  void LinkLost();
  void Resynced();
  bool InStep();
  // Waits until the registrations are in step; false when `limit` passed first.
  bool WaitInStep(base::Duration limit);

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool inStep_ = true;
};

class Resyncer;
using Option = std::function<void(Resyncer&)>;
Option WithContainers(std::shared_ptr<Resource> r);
Option WithServices(std::shared_ptr<Resource> r);
Option WithNetworks(std::shared_ptr<Resource> r);
// The state the resyncer keeps up to date for those who must not act on stale registrations.
Option WithSyncState(std::shared_ptr<SyncState> s);

class Resyncer {
 public:
  explicit Resyncer(engineclient::client::ClientPtr cli) : cli_(cli), eventSource_(std::move(cli)) {}

  // Follows the engine until ctx ends; the error is always empty.
  base::Error Run(const base::Context& ctx);
  // The same from the event loop: returns at once, and calls ended once ctx has ended and
  // nothing of the run is left. No thread waits while the engine is quiet or away. The
  // resyncer lives until then; Start it once.
  void Start(const base::Context& ctx, std::function<void()> ended);

 private:
  friend Option WithContainers(std::shared_ptr<Resource>);
  friend Option WithServices(std::shared_ptr<Resource>);
  friend Option WithNetworks(std::shared_ptr<Resource>);
  friend Option WithSyncState(std::shared_ptr<SyncState>);
  using Resources = std::vector<std::shared_ptr<Resource>>;

  struct Following;
  struct Link;

  base::Error resync(const base::Context& ctx);
  base::Result<std::set<std::string>> runningServices(const base::Context& ctx);
  void handle(const base::Context& ctx, const engineclient::api::types::events::Message& m);

  engineclient::client::ClientPtr cli_, eventSource_;
  Resources containers_, services_, networks_;
  std::shared_ptr<SyncState> sync_;
};

// The client serves both the calls and the event stream.
std::shared_ptr<Resyncer> NewResyncer(engineclient::client::ClientPtr cli, const std::vector<Option>& options);

// The registered ids not in running are stopped, then the running ids not registered are
// started; the error is List's.
base::Error ResyncResource(const base::Context& ctx, base::Time t, Resource& r, const std::set<std::string>& running);

}  // namespace norvak::corehost::resyncer
