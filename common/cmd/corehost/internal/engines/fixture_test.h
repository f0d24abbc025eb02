// Fakes for the engines' collaborators: a hypervisor and dependencies that tests drive step by
// step, a publisher that records events, settings held in memory and a recovery dialog stand-in.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel_watch.h"
#include "common/cmd/corehost/internal/engines/engine/runslot.h"
#include "common/cmd/corehost/internal/engines/engines.h"

namespace norvak::corehost::engines::testing {

// A latch a test opens once.
class Gate {
 public:
  void Open() { ch_.Close(); }
  bool Wait(const base::Context& ctx) {
    (void)ch_.Recv(ctx);
    return ch_.Closed();
  }
  bool IsOpen() const { return ch_.Closed(); }

 private:
  base::Channel<int> ch_;
};

class FakeHypervisor : public engine::Hypervisor {
 public:
  base::Error Cleanup(const base::Context&, bool, const std::string& folder) override {
    std::lock_guard l(m);
    cleaned.push_back(folder);
    return cleanupErr;
  }
  void ResetState() override {
    std::lock_guard l(m);
    runs++;
    crash = std::make_shared<base::Channel<base::Error>>(1);
    cv.notify_all();
  }
  base::Error Run(const base::Context& ctx, const EngineSettings&) override {
    if (lateRun) {
      // As the privileged-service engines' runs, which Stop ends only once they are in progress;
      // this one begins only after the first Stop.
      runMayBegin.Wait(base::Context::Background());
      engine::RunSlot::Run run(slot, ctx);
      run.ctx().Wait();
      return {};
    }
    std::shared_ptr<base::Channel<base::Error>> c;
    {
      std::lock_guard l(m);
      c = crash;
    }
    std::optional<base::Error> err = c->Recv(ctx);
    return err ? *err : base::Error{};
  }
  // With withoutThread, the machine's end is told from the event loop, as the WSL engine's is.
  base::Task Start(std::string name, const base::Context& ctx, const EngineSettings& settings,
                   std::function<void(base::Error)> done) override {
    if (!withoutThread) return engine::Hypervisor::Start(std::move(name), ctx, settings, std::move(done));
    std::lock_guard l(m);
    machine = base::ChannelWatch("fake machine", ctx, {crash.get()}, [c = crash, ctx, done] {
      bool closed = false;
      std::optional<base::Error> err = c->TryRecv(&closed);
      if (!err && !closed && !ctx.IsDone()) return base::ChannelWatch::kWait;
      done(err ? *err : base::Error{});
      return base::ChannelWatch::kEnd;
    });
    return {};
  }
  void Stop() override {
    if (lateRun) {
      slot.Stop();
      runMayBegin.Open();
      return;
    }
    std::lock_guard l(m);
    crash->Close();
  }
  base::Error WaitForReady(const base::Context& ctx) override {
    std::lock_guard l(m);
    if (!readyErrs.empty()) {
      base::Error e = readyErrs.front();
      readyErrs.pop_front();
      return e;
    }
    (void)ctx;
    return {};
  }
  // The machine fails (or ends, with an empty error) while it runs.
  void Crash(base::Error err) {
    std::lock_guard l(m);
    (void)crash->TrySend(std::move(err));
  }
  void WaitRuns(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return runs >= n; });
  }

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<base::Channel<base::Error>> crash = std::make_shared<base::Channel<base::Error>>(1);
  std::deque<base::Error> readyErrs;  // answers of WaitForReady, one per run; none: ready
  std::vector<std::string> cleaned;
  base::Error cleanupErr;
  int runs = 0;
  bool withoutThread = false;
  bool lateRun = false;
  engine::RunSlot slot;  // lateRun's
  Gate runMayBegin;
  base::ChannelWatch machine;  // the run's, withoutThread
};

class FakeDeps : public engine::Dependencies {
 public:
  base::Error Reset(const engine::ContainerMode&) override { return resetErr; }
  void CloseAllConnections(const engine::ContainerMode&) override {}
  void StartForwardingDials(const engine::ContainerMode&) override {}
  base::Error GracefulShutdown(const base::Context&, const engine::ContainerMode&) override { return {}; }
  base::Error WaitForNorvakd(const base::Context& ctx, const engine::ContainerMode&) override {
    probing.Open();
    apiUp.Wait(ctx);
    return probeErr;
  }
  std::shared_ptr<base::Channel<base::Error>> Errors(const engine::ContainerMode&) override { return forwarder; }
  base::Error SetNorvakContext(const base::Context&, const engine::ContainerMode&, bool) override { return {}; }
  base::Error StartWSLUpdate(const base::Context&, const std::string&) override {
    wslUpdates++;
    return wslUpdateErr;
  }

  base::Error resetErr, probeErr, wslUpdateErr;
  Gate apiUp, probing;
  std::atomic<int> wslUpdates{0};
  std::shared_ptr<base::Channel<base::Error>> forwarder = std::make_shared<base::Channel<base::Error>>(1);
};

class RecordingPublisher : public engine::EventPublisher {
 public:
  base::Error PushEvent(const backend::events::Event& ev) override {
    std::lock_guard l(m);
    events.push_back(ev);
    cv.notify_all();
    return {};
  }
  // Waits until n events were published and answers a copy of all of them.
  std::vector<backend::events::Event> WaitFor(size_t n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return events.size() >= n; });
    return events;
  }
  std::vector<std::string> States() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Norvak);
    return out;
  }
  void WaitState(const std::string& state, size_t count = 1) {
    std::unique_lock l(m);
    cv.wait(l, [&] {
      size_t seen = 0;
      for (const auto& e : events) seen += e.Norvak == state;
      return seen >= count;
    });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<backend::events::Event> events;
};

using Record = ::norvak::corehost::engines::Settings;

// A settings record held in memory, read and updated by the component under test.
template <typename T>
class MemorySettingsOf : public component::Settings<T>, public component::SettingsUpdater<T> {
 public:
  void EndNotify() override {}
  T Get() override {
    std::lock_guard l(m);
    return s;
  }
  T GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<T>> Notify() override { return notify; }
  void OnChanges(component::ChangeCallback<T>) override {}
  base::Error Store(const std::function<void(T*)>& edit) override {
    std::lock_guard l(m);
    edit(&s);
    return {};
  }

  std::mutex m;
  T s;
  std::shared_ptr<base::Channel<T>> notify = std::make_shared<base::Channel<T>>(1);
};
using MemorySettings = MemorySettingsOf<Record>;

// The recovery dialog: records each error it was shown and answers the next scripted label.
class ScriptedDialog : public ErrorReporter {
 public:
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override {
    {
      std::lock_guard l(m);
      shown.push_back(err.Message());
      cv.notify_all();
    }
    if (holdAnswer) answerGate.Wait(ctx);  // the user takes their time
    std::lock_guard l(m);
    if (answers.empty()) return base::Error::New("no window");
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  void WaitShown(size_t n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return shown.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> answers;
  std::vector<std::string> shown;
  bool holdAnswer = false;
  Gate answerGate;
};

// The manager's collaborators for a run of the WSL 2 mode against a real machine: the settings
// select that mode and give the engine API two minutes to answer.
inline Collaborators WSLRunCollaborators(const std::shared_ptr<MemorySettings>& settings,
                                         std::shared_ptr<engine::Dependencies> deps,
                                         std::shared_ptr<engine::EventPublisher> publisher,
                                         std::shared_ptr<ErrorReporter> dialog) {
  settings->s.WslEngineEnabled = true;
  settings->s.LifecycleTimeoutSeconds = 120;
  Collaborators c;
  c.settings = settings;
  c.updater = settings;
  c.deps = std::move(deps);
  c.dispatcher = std::move(publisher);
  c.errorReporter = std::move(dialog);
  return c;
}

}  // namespace norvak::corehost::engines::testing
