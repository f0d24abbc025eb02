// init's task table: the vital and ordinary tasks of the services process on the shared
// supervisor, the readiness events through which tasks wait for one another, and the tasks
// whose start belongs to init itself. Tasks whose subsystem is not part of this build are
// in the table in their smallest honest form: they log that they are missing and run
// nothing, and the events they would signal stay unsignalled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/memlogd/memlogd.h"
#include "osmason/pkg/init/dns/task.h"
#include "osmason/pkg/init/network/servicesns.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init {

// A one-shot readiness event: signalled at most once, never reset.
class Event {
 public:
  void Signal();
  bool Signalled() const { return signalled_.load(); }
  // True once signalled; false when ctx ends first.
  bool Wait(const base::Context& ctx);
  // As Wait, but gives up after d too (false).
  bool WaitFor(const base::Context& ctx, base::Duration d);
  // A Select case chosen once signalled, for a wait on several events at once.
  base::SelectCase SignalCase();
  // What a ChannelWatch follows to learn of the signal: it closes then.
  base::detail::ChannelBase* Watched() { return &ch_; }

 private:
  std::atomic<bool> signalled_{false};
  base::Channel<int> ch_{0};
};

// The folder of the Unix sockets that stand in for the host-forwarded services on the local
// VM (one per service name): NORVAK_VM_FORWARD_DIR, else the VM folder of socket stand-ins
// that the launcher shares with the host (NORVAK_VM_DIR), else "/run/forwarded-services".
std::string ForwardDir();

// A wait of Services::WhenReady; destroying it gives the wait up.
class ReadinessWait {
 public:
  ReadinessWait() = default;
  ReadinessWait(ReadinessWait&&) noexcept = default;
  ReadinessWait& operator=(ReadinessWait&& other) noexcept;
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;
  ~ReadinessWait() { Reset(); }
  // Once it has returned, ready is not running and is never called (called from ready itself,
  // it just is never called again).
  void Reset();

  struct State;

 private:
  friend class Services;
  std::shared_ptr<State> st_;
  base::ChannelWatch watch_;
};

// The process-wide log ring, once "Logging" has started it.
memlogd::Memlogd* Ring();

class Services {
 public:
  // stop: cancels the services and waits for them (the control API's shutdown).
  explicit Services(std::function<void()> stop, platform::kernel::Kernel& k);

  // Initialises every task; the run function runs them until ctx ends.
  base::Result<services::RunFunc> Start(const base::Context& ctx, const base::CancelCauseFunc& cancel);
  std::vector<services::Task> ListVital();
  std::vector<services::Task> List();
  struct Readiness {
    const char* label;
    Event* ev;
  };
  // Waits for disk, metadata, fs, eth0, time, vsock and selfowner, for a task that has nothing
  // else to wait for, and logs what it still waits for every `every`: calls ready on a worker
  // of the pool once all are signalled (empty), or with ctx's error once it ends first. No
  // thread waits meanwhile.
  ReadinessWait WhenReady(const base::Context& ctx, std::function<void(base::Error)> ready,
                          base::Duration every = std::chrono::seconds(10));

  bool isWSL2 = false;
  // Whether the socket forwarder links this VM to the host's: a WSL 2 distribution's hand-over,
  // or the link the kernel command line names. The local VM without one finds the host's
  // services in its forwarding folder instead.
  bool linkedToHost();
  Event diskReady, metadataReady, fsReady, fakeownerLoaded, selfownerLoaded, eth0Ready, timeReady, vsockReady;

 private:
  std::vector<Readiness> readinessEvents();
  // Begins a task served from the event loop once the readiness events are signalled: then gets
  // the task's finish on a worker of the pool; a context that ends first ends the task.
  void startWhenReady(const base::Context& ctx, services::FinishFunc finish,
                      std::function<void(services::FinishFunc)> then);
  services::InitResult startMemlogd(const base::Context& ctx);
  services::InitResult startSocketForward(const base::Context& ctx);
  services::InitResult startControlServer(const base::Context& ctx);
  services::InitResult startNorvakd(const base::Context& ctx);
  services::InitResult startPauseUnpause(const base::Context& ctx);
  services::InitResult startDevEnv(const base::Context& ctx);
  services::InitResult startMetadataDownload(const base::Context& ctx);
  services::InitResult installCertificates(const base::Context& ctx);
  services::InitResult startKernelLogger(const base::Context& ctx);
  services::InitResult startFS(const base::Context& ctx);
  services::InitResult startDisk(const base::Context& ctx);
  services::InitResult startSysctl(const base::Context& ctx);
  services::InitResult startTapVsock(const base::Context& ctx);
  services::InitResult startLocalLink();
  services::InitResult startVirtioNet(const base::Context& ctx);
  base::Result<dns::SystemFront> registryAllowList(const base::Context& ctx, dns::Handler* system);
  services::InitResult startTime(const base::Context& ctx);
  services::InitResult startTunnelryForwarder(const base::Context& ctx);
  services::InitResult startVsock(const base::Context& ctx);
  services::InitResult startSwap(const base::Context& ctx);
  services::InitResult startBinfmt(const base::Context& ctx);
  services::InitResult startOOMTracer(const base::Context& ctx);
  services::InitResult startBPFmmap(const base::Context& ctx);
  base::Error localEBPF(const std::string& task, base::Error err);
  network::ServicesNamespace servicesNS();

  std::function<void()> stop_;
  platform::kernel::Kernel& kernel_;
};

}  // namespace norvak::osmason::init
