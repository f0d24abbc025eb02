// Keeps the virtual machine's view of bind-mounted host directories current: host changes
// become change events sent in batches to the virtual machine's event service, except the
// changes the file server makes for the virtual machine itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/loop.h"
#include "base/task.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/volume.pb.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/grpcfuse/volume/oswatcher.h"

namespace norvak::grpcfuse::volume {

class Watch {
 public:
  virtual ~Watch() = default;
  virtual const std::string& Path() const = 0;
  // A synchronisation through the virtual machine proves the watch still delivers.
  virtual pb::Watch GetDebugInfo() = 0;
  // Tells the virtual machine to drop what it caches below the watch.
  virtual void Invalidate() = 0;
  virtual void Unwatch() = 0;
};

class WatchesGetter {
 public:
  virtual ~WatchesGetter() = default;
  virtual std::vector<std::shared_ptr<Watch>> GetWatches() = 0;
};

// A changed path and the further paths it is visible under (through junctions); the path
// itself comes first.
using Follower = std::function<std::vector<std::string>(const std::string&)>;

class Watcher : public server::PathChanges, public std::enable_shared_from_this<Watcher> {
 public:
  // Reports to the event service at "<network>:<address>".
  static base::Result<std::shared_ptr<Watcher>> New(const std::string& event_address,
                                                    std::unique_ptr<OSWatcher> os = nullptr);
  ~Watcher() override;

  void AfterEndWriting(const std::string& path) override;
  void BeforeStartWriting(const std::string& path) override;
  pb::WatchDebugInfo GetDebugInfo();
  // Returns once every change made below dir before the call has been handed on.
  base::Error Sync(const base::Context& ctx, const std::string& dir);
  base::Result<std::shared_ptr<Watch>> WatchPath(const std::string& prefix);
  void HandleEvents(const base::Context& ctx, WatchesGetter& getter);
  void ProcessEventQueueForever(const base::Context& ctx, WatchesGetter& getter);
  // The same two, served from the event loop's pool while events wait: each ends once ctx does
  // (Join waits for that).
  base::ChannelWatch FollowEvents(const base::Context& ctx, WatchesGetter& getter);
  base::ChannelWatch FollowEventQueue(const base::Context& ctx, WatchesGetter& getter);
  void SetJunctionFollower(Follower f);
  // Ends waits for the virtual machine and the background work; the watcher is unusable after.
  void Stop();

 private:
  friend class watch;
  Watcher() = default;
  bool EventOriginatedInVM(const std::string& path);
  void Write(const base::Context& ctx, WatchesGetter& getter, const std::vector<OSEvent>& batch);
  void FlushAllCaches(WatchesGetter& getter);
  void AddError(const std::string& path, const std::string& text);
  void WakeUpWaiter(const std::string& path);
  void Expire();
  void armExpiryLocked();

  std::shared_ptr<pb::Event::Stub> eventStub();
  static grpc::Status noEventService();

  Addr eventAddr_;
  std::mutex eventM_;  // guards event_, made for the first event
  std::shared_ptr<pb::Event::Stub> event_;
  std::unique_ptr<OSWatcher> os_;

  std::mutex configM_;
  int64_t numInjected_ = 0, numIgnored_ = 0, numErrors_ = 0, numOverflows_ = 0;
  bool terminated_ = false;
  std::vector<pb::WatchError> errors_ = std::vector<pb::WatchError>(1024);
  size_t nextError_ = 0;

  std::mutex ignoreM_;
  std::map<std::string, int64_t> ignoreEventsRefcount_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiries_;
  bool stopping_ = false;
  bool expiryArmed_ = false;
  base::LoopRegistration expiry_;

  std::mutex waitingM_;
  std::map<std::string, std::shared_ptr<base::Channel<base::Error>>> waitingForEvents_;

  std::mutex followerM_;
  Follower follower_;

  base::Channel<OSEvent> eventQueue_{1000};
  // Ends every wait for the virtual machine when the watcher stops.
  base::Context stopCtx_;
  base::CancelFunc stop_;
};

// The text of an event message's path: the host path's components.
std::vector<std::string> PathComponents(const std::string& host_path);

}  // namespace norvak::grpcfuse::volume
