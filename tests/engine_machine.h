// A machine for the engines made of a real engine API service on this host: one service per
// run, ended by Stop or by its own death; readiness is the engine's own answer.
#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::corehost::engines::testing {

// Whether the process has ended (a zombie counts: its parent has not reaped it yet).
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold spaces or a ')', so the search is
  // for the last one: in "12 (a) b) Z 1" the state is two characters after it.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Run blocks for as long as the engine lives, so the other methods are called from other threads;
// m_ guards engine_ and stop_.
class engineMachine : public engine::Hypervisor {
 public:
  base::Error Cleanup(const base::Context&, bool, const std::string&) override { return {}; }
  void ResetState() override {}
  base::Error Run(const base::Context& ctx, const EngineSettings&) override {
    auto started = engineclient::enginetest::Engine::Start();
    if (!started) {
      // A failed start is reported too, or WaitForReady would wait until its context ended.
      ready_.Send(started.error()).IgnoreError();
      return started.error();
    }
    {
      std::lock_guard l(m_);
      engine_ = std::move(*started);
      // A fresh channel for each run, since one closed by an earlier Stop would end this run at
      // once.
      stop_ = std::make_shared<base::Channel<int>>();
    }
    // Sent after engine_ is set, so a woken waiter finds Host and Pid filled in.
    ready_.Send(base::Error{}).IgnoreError();
    std::shared_ptr<base::Channel<int>> stop;
    pid_t pid;
    {
      std::lock_guard l(m_);
      // Copies let the loop below run without the lock, which Stop and the getters need.
      stop = stop_;
      pid = engine_->Pid();
    }
    base::Error result;
    while (!stop->Closed() && !ctx.IsDone()) {
      if (gone(pid)) {
        result = base::Error::New("the machine died");
        break;
      }
      // Waits for Stop in slices of 50 ms, so a dead process is noticed soon after it ends.
      auto [tick, endTick] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
      (void)stop->Recv(tick);
      endTick();
    }
    std::lock_guard l(m_);
    engine_.reset();  // stops the service and removes what it made
    return result;
  }
  void Stop() override {
    std::lock_guard l(m_);
    // Before the first successful start there is no channel, and Stop does nothing.
    if (stop_) stop_->Close();
  }
  base::Error WaitForReady(const base::Context& ctx) override {
    // Takes one result off the channel, so each wait pairs with one Run.
    std::optional<base::Error> r = ready_.Recv(ctx);
    return r ? *r : ctx.Err();
  }

  std::string Host() {
    std::lock_guard l(m_);
    return engine_ ? engine_->Host() : "";
  }
  pid_t Pid() {
    std::lock_guard l(m_);
    return engine_ ? engine_->Pid() : -1;
  }
  std::string Dir() {
    std::lock_guard l(m_);
    return engine_ ? engine_->Dir() : "";
  }
  base::Result<std::string> ImportBusybox() {
    std::lock_guard l(m_);
    return engine_->ImportBusybox();
  }

 private:
  std::mutex m_;
  std::unique_ptr<engineclient::enginetest::Engine> engine_;
  std::shared_ptr<base::Channel<int>> stop_;
  // Room for one result lets Run report before anyone waits.
  base::Channel<base::Error> ready_{1};
};

class realDeps : public FakeDeps {
 public:
  explicit realDeps(std::shared_ptr<engineMachine> m) : machine_(std::move(m)) {}
  base::Error WaitForNorvakd(const base::Context& ctx, const engine::ContainerMode&) override {
    // The host is read at call time and is empty unless the machine has started.
    return enginedeps::WaitForEngineAPI(ctx, machine_->Host());
  }

 private:
  std::shared_ptr<engineMachine> machine_;
};

}  // namespace norvak::corehost::engines::testing
