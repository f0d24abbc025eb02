// Host file changes turned into kernel notifications (through the kernel's change-injection
// files) and cache invalidations: the VM's Event service.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "osmason/pkg/init/fs/mounts.h"

namespace norvak::osmason::init::fs {

inline constexpr std::string_view kInjectDir = "/proc/norvak";
inline constexpr std::string_view kHostMount = "/host_mnt";

// The bytes written for one injection: MODIFY carries the size (little-endian, -1 when
// unknown) before the path; the others the path alone.
std::string InjectionMessage(KernelEvent kind, int64_t size, std::string_view path);

// Refuses components that could climb out of a root ("", ".", "..", or holding "/" or NUL):
// they come from the host and never name a real change.
base::Error CheckComponents(const std::vector<std::string>& components);

// Where a host path appears in the VM: the rewriter's client root joined with the path
// below it, for checked components.
base::Result<std::string> VMPath(PathRewriter& rewriter, const std::vector<std::string>& components);

// Exactly one write system call, so that the kernel sees each message whole.
base::Error WriteMessage(int fd, std::string_view message, const std::string& path);

// Writes injections to the five files of a folder, opening each on first use.
class Injector {
 public:
  explicit Injector(std::string dir = std::string(kInjectDir)) : dir_(std::move(dir)) {}
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  base::Error Inject(int64_t timestamp, KernelEvent kind, int64_t size, std::string_view path);

 private:
  std::string dir_;
  std::mutex m_;
  std::array<int, 5> fds_{-1, -1, -1, -1, -1};
};

// Invalidation of cached entries and data after host changes. Errors may carry a WireCode.
class Invalidator {
 public:
  virtual ~Invalidator() = default;
  virtual base::Error All(const base::Context& ctx, const std::vector<std::string>& path) = 0;
  virtual base::Error Entry(const base::Context& ctx, const std::vector<std::string>& dir, const std::string& name) = 0;
  virtual base::Error Path(const base::Context& ctx, const std::vector<std::string>& path) = 0;
  // Tells the kernel's watchers of a change, where the kernel has no injection files.
  virtual base::Error Raise(const base::Context& ctx, KernelEvent kind, const std::vector<std::string>& path) = 0;
};

// Through the FUSE mount that serves the path.
class FuseInvalidator final : public Invalidator {
 public:
  explicit FuseInvalidator(std::shared_ptr<MountServer> s) : s_(std::move(s)) {}
  base::Error All(const base::Context& ctx, const std::vector<std::string>& path) override;
  base::Error Entry(const base::Context& ctx, const std::vector<std::string>& dir, const std::string& name) override;
  base::Error Path(const base::Context& ctx, const std::vector<std::string>& path) override;
  base::Error Raise(const base::Context& ctx, KernelEvent kind, const std::vector<std::string>& path) override;

 private:
  std::shared_ptr<MountServer> s_;
};

// Through the kernel's dentry-cache injection: used where the kernel itself serves the share.
class KernelInvalidator final : public Invalidator {
 public:
  explicit KernelInvalidator(std::string injectDir = std::string(kInjectDir)) : injector_(std::move(injectDir)) {}
  base::Error All(const base::Context& ctx, const std::vector<std::string>& path) override;
  base::Error Entry(const base::Context&, const std::vector<std::string>&, const std::string&) override { return {}; }
  base::Error Path(const base::Context&, const std::vector<std::string>&) override { return {}; }
  base::Error Raise(const base::Context&, KernelEvent, const std::vector<std::string>&) override {
    return base::Error::New("the kernel serving the share has no injection files");
  }

 private:
  Injector injector_;
};

struct EventServerOptions {
  std::string injectDir = std::string(kInjectDir);
  // The host's file size travels with content changes.
  bool useLibkrun = false;
  // How long one event may wait for the injection task to take it.
  base::Duration handoffLimit = std::chrono::seconds(60);
};

class EventServer final : public pb::Event::Service {
 public:
  // Starts the injection task; it runs until the server is destroyed.
  EventServer(const base::Context& ctx, std::shared_ptr<PathRewriter> rewriter,
              std::shared_ptr<Invalidator> invalidator, EventServerOptions opts = {});
  ~EventServer() override;

  grpc::Status Write(grpc::ServerContext*, const pb::EventMessage* msg, pb::ErrorResponse* resp) override;
  grpc::Status WriteMany(grpc::ServerContext*, const pb::EventsMessage* msgs, pb::EventsResponse* resp) override;

  // The answer's text for one event: empty on success.
  std::string Handle(const pb::EventMessage& msg);
  // Events that waited past the hand-off limit since the start.
  uint64_t Stuck() const { return stuck_.load(); }

  // The injection of one event, as the injection task does it (errors are only logged there).
  base::Error InjectEvent(const pb::EventMessage& msg);

 private:
  std::string invalidate(const pb::EventMessage& msg);

  base::Context ctx_;
  std::shared_ptr<PathRewriter> rewriter_;
  std::shared_ptr<Invalidator> invalidator_;
  EventServerOptions opts_;
  Injector injector_;
  struct queued {
    pb::EventMessage msg;
    std::shared_ptr<base::Channel<bool>> done;  // told once the event is injected
  };
  base::Channel<queued> queue_{0};
  std::atomic<uint64_t> stuck_{0};
  base::Task task_;
};

}  // namespace norvak::osmason::init::fs
