#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/agent.h"

#include <filesystem>

#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslintegrationagent", {});
  return h;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("wslintegrationagent");
  return l;
}

class crossDistroChecker final : public DistroChecker {
 public:
  explicit crossDistroChecker(std::shared_ptr<windows::crossdistro::Client> c) : client_(std::move(c)) {}
  base::Error CheckDistro(const base::Context& ctx, const std::string& distro) override {
    return client_->CheckDistro(ctx, distro);
  }

 private:
  std::shared_ptr<windows::crossdistro::Client> client_;
};

class wslIntegrationAgent final : public WslIntegrationAgent {
 public:
  wslIntegrationAgent(std::shared_ptr<wsldistroproxy::DistroProxy> proxy, std::shared_ptr<DistroChecker> checker,
                      AgentSettings settings, base::Duration readyTimeout)
      : settings_(settings), wslproxy_(std::move(proxy)), distroChecker_(std::move(checker)), readyTimeout_(readyTimeout) {}

  std::string Distro() const override { return proxy()->DistroName(); }

  void WithWslDistroProxy(std::shared_ptr<wsldistroproxy::DistroProxy> p) override {
    std::lock_guard l(mu_);
    wslproxy_ = std::move(p);
  }

  bool IsRunning() override {
    if (!running_.try_lock()) return true;
    running_.unlock();
    return false;
  }

  void Update(const AgentSettings& s) override {
    {
      std::lock_guard l(mu_);
      if (s == settings_) return;
      settings_ = s;
    }
    askRestart();
  }

  void EnableCrossDistroMounts() override {
    {
      std::lock_guard l(mu_);
      if (settings_.EnableCrossDistroMounts) return;
      settings_.EnableCrossDistroMounts = true;
    }
    askRestart();
  }

  base::Error Run(const base::Context& ctx) override {
    std::lock_guard running(running_);
    while (true) {
      auto [passCtx, cancel] = base::WithCancel(ctx);
      base::ScopedCancel endPass(cancel);
      auto results = std::make_shared<base::Channel<base::Error>>(1);
      base::Task pass("wsl agent pass " + Distro(), [this, passCtx = passCtx, results] {
        results->TrySend(run(passCtx));
        results->Close();
      });
      base::Error result;
      bool done = false, restart = false;
      base::Select(ctx, {base::SelectCase::Recv<base::Error>(*results,
                                                             [&](std::optional<base::Error> v) {
                                                               done = true;
                                                               if (v) result = *v;
                                                             }),
                         base::SelectCase::Recv<bool>(*reconfigure_, [&](std::optional<bool>) { restart = true; })});
      if (done) return result;
      if (restart) {
        Log().Infof("reconfiguring distro proxy %s", Distro());
        endPass.Cancel();
        pass.Join();
        continue;
      }
      pass.Join();  // the pass's context is a child of ctx: it has ended too
      return ctx.Err();
    }
  }

  base::Error WaitForDistroReady(const base::Context& ctx) override {
    auto [dctx, cancel] = base::WithTimeout(ctx, readyTimeout_);
    base::ScopedCancel release(cancel);
    if (!notifyOnProxyStarted_->Recv(dctx)) return dctx.Err();
    base::Error last;
    const std::string name = Distro();
    while (!dctx.WaitFor(std::chrono::seconds(1))) {
      base::Error err = distroChecker_->CheckDistro(dctx, name);
      if (!err) {
        Log().Infof("%v distro is ready", name);
        return {};
      }
      if (base::Is(err, windows::crossdistro::ErrUnexpected)) {
        return withRecovery(errs().Wrapf(err, "checking distro state for %q", name), recovery::WslDistroProxyNotRunning);
      }
      last = err;
    }
    if (ctx.IsDone()) return {};
    if (!last) return {};
    return withRecovery(errs().Wrapf(last, "waiting for %q distro to be ready", name), recovery::WslDistroProxyTimeout);
  }

  base::Error MergeKubeConfig(const base::Context& ctx, const std::string& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) {
      std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0660), ec);
      ec.clear();
    }
    if (ec) return errs().Wrapf(base::PathErrno("mkdir", folder, ec.value()), "creating pki directory %s", folder);
    auto p = proxy();
    p->WithPkiFolder(folder);
    return p->UpdateKubeconfig(ctx);
  }

  base::Error SyncDesktopModules(const base::Context& ctx) override { return proxy()->SyncDesktopModules(ctx); }

 private:
  std::shared_ptr<wsldistroproxy::DistroProxy> proxy() const {
    std::lock_guard l(mu_);
    return wslproxy_;
  }

  // One pending restart is enough: the next pass reads the newest settings. Never waits, so
  // that a Run that has just ended cannot hold the caller.
  void askRestart() {
    if (IsRunning()) reconfigure_->TrySend(true);
  }

  base::Error withRecovery(const base::Error& err, const errordef::RecoveryPtr& r) const {
    return errs().WithRecovery(err, r->WithMetadata({.DistroName = Distro()}));
  }

  base::Error run(const base::Context& ctx) {
    auto p = proxy();
    AgentSettings s;
    {
      std::lock_guard l(mu_);
      s = settings_;
    }
    p->WithNotifyOnStarted(notifyOnProxyStarted_);
    p->WithKubeSystemContainers(s.ShowKubernetesSystemContainers);
    p->WithContainerIsolation(s.ContainerIsolation);
    p->WithCrossDistroMounts(s.EnableCrossDistroMounts);
    base::Error err = p->Run(ctx);
    if (!ctx.IsDone() && !base::Is(err, base::ErrCanceled)) {
      if (base::Is(err, windows::crossdistro::ErrCrossDistroMountDisabled)) {
        return withRecovery(err, recovery::EnableWslDistroMounts);
      }
      if (err) return withRecovery(err, recovery::WslDistroProxyNotRunning);
      return {};
    }
    return base::ErrCanceled;
  }

  mutable std::mutex mu_;
  AgentSettings settings_;
  std::shared_ptr<wsldistroproxy::DistroProxy> wslproxy_;
  std::mutex running_;
  std::shared_ptr<base::Channel<bool>> reconfigure_ = std::make_shared<base::Channel<bool>>(1);
  std::shared_ptr<base::Channel<bool>> notifyOnProxyStarted_ = std::make_shared<base::Channel<bool>>(1);
  std::shared_ptr<DistroChecker> distroChecker_;
  base::Duration readyTimeout_;
};

}  // namespace

std::shared_ptr<DistroChecker> NewDistroChecker(const std::string& distro, const std::string& address) {
  return std::make_shared<crossDistroChecker>(windows::crossdistro::NewClient("wslintegrationagent-" + distro, address));
}

std::shared_ptr<WslIntegrationAgent> newAgent(std::shared_ptr<wsldistroproxy::DistroProxy> proxy,
                                              std::shared_ptr<DistroChecker> checker, const AgentSettings& settings,
                                              base::Duration readyTimeout) {
  return std::make_shared<wslIntegrationAgent>(std::move(proxy), std::move(checker), settings, readyTimeout);
}

std::shared_ptr<WslIntegrationAgent> New(const std::string& distro, const AgentSettings& settings,
                                         const std::string& address) {
  auto runner = wsldistroproxy::NewDistroRunner(distro);
  auto proxy = wsldistroproxy::NewDistroProxy(
      distro, runner,
      [] {
        return windows::crossdistro::NewClient("wsl-distro-proxy",
                                               paths::GuestServiceHostSockets().WindowsWSLCrossDistroService());
      },
      // guestlink mounts it with drvfs, which takes the folder's Windows path.
      []() -> base::Result<std::string> {
        auto dir = paths::InstallPaths().Dir("resources");
        if (!dir.ok()) return dir;
        return platform::winfs::WindowsPath(*dir);
      });
  return newAgent(proxy, NewDistroChecker(distro, address), settings);
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent
