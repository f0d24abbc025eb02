// The scheduler of the OpenAI-compatible inference routes: it picks a back-end, checks the
// model is stored, obtains a runner from the loader and proxies the request to it. The loader
// starts runners on demand in a fixed number of slots, shares one runner among the requests
// for the same back-end, model and mode, keeps a memory budget, evicts runners idle for five
// minutes and drains them all at shutdown. Its idle timer and its drain are registrations on
// the event loop: the scheduler holds no thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/describe.h"
#include "base/loop.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/inference/inference.h"
#include "common/pkg/inference/models/models.h"
#include "common/pkg/logger/logger.h"

namespace norvak::inference::scheduling {

struct OpenAIInferenceRequest {
  std::string Model;
};
BOOST_DESCRIBE_STRUCT(OpenAIInferenceRequest, (), (Model))
NORVAK_TAGS(OpenAIInferenceRequest, {"Model", R"(json:"model")"})
// Reads the one field the scheduler needs of a request body.
base::Result<OpenAIInferenceRequest> ParseRequest(std::string_view body);

extern const base::Error ErrBackendNotFound;
extern const base::Error ErrInstallerNotStarted;
extern const base::Error ErrInstallerShuttingDown;
extern const base::Error ErrLoadsDisabled;
extern const base::Error ErrModelTooBig;
extern const base::Error ErrRunnerInitTimeout;

inline constexpr size_t kMaxRequestBytes = 10 * 1024 * 1024;

// What the loader may be told for tests: its clock and its readiness probing.
struct LoaderOptions {
  std::function<base::Time()> now = base::Now;
  int readinessAttempts = 60;
  base::Duration readinessInterval = std::chrono::milliseconds(500);
  // The socket of a slot (default: the host's unix socket of that inference slot).
  std::function<std::string(int)> socket;
};

struct runnerKey {
  std::string backend, model;
  BackendMode mode = BackendMode::Completion;
  auto operator<=>(const runnerKey&) const = default;
};

class runner;

class loader {
 public:
  loader(logger::ComponentLogger log, std::map<std::string, std::shared_ptr<Backend>> backends, LoaderOptions o);
  ~loader();
  base::Result<std::shared_ptr<runner>> load(const base::Context& ctx, const std::string& backend,
                                             const std::string& model, BackendMode mode);
  void release(const std::shared_ptr<runner>& r);
  // Enables loads until ctx ends, then drains: `drained` is called once every runner has gone.
  void start(const base::Context& ctx, std::function<void()> drained);
  // Evicts every runner not in use (or, with idleOnly, only those idle for over five
  // minutes); the runners left. Lock held.
  size_t evict(bool idleOnly);
  // When the idle timer should fire next; negative for never. Lock held.
  base::Duration idleCheckDuration() const;
  // For tests: the references of the slot serving key, -1 when none does.
  int referencesOf(const runnerKey& key);
  size_t slotCount() const { return slots_.size(); }

  bool lock(const base::Context& ctx);
  void lockUnconditionally() { (void)guard_.Recv(); }
  void unlock() { (void)guard_.TrySend(1); }

 private:
  void signalWaiters();
  // Lock held. A timer replaced is kept until the lock is released: its callback may be
  // waiting for the lock, and dropping it waits for that callback.
  void armIdleTimer();
  void idleTimerFired(uint64_t generation);
  void drainStep();  // lock held

  logger::ComponentLogger log_;
  std::map<std::string, std::shared_ptr<Backend>> backends_;
  LoaderOptions opts_;
  uint64_t totalMemory_ = 1;
  base::Channel<int> guard_{1};
  bool loadsEnabled_ = false;
  bool draining_ = false;
  uint64_t availableMemory_ = 1;
  std::set<std::shared_ptr<base::Channel<int>>> waiters_;
  std::map<runnerKey, size_t> runners_;
  std::vector<std::shared_ptr<runner>> slots_;
  std::vector<unsigned> references_;
  std::vector<uint64_t> allocations_;
  std::vector<base::Time> timestamps_;
  base::LoopRegistration idleTimer_;
  uint64_t timerGeneration_ = 0;
  std::vector<base::LoopRegistration> staleTimers_;
  base::LoopRegistration whenDone_;
  std::function<void()> drained_;
};

class Scheduler {
 public:
  Scheduler(logger::ComponentLogger log, std::map<std::string, std::shared_ptr<Backend>> backends,
            std::shared_ptr<Backend> defaultBackend, std::shared_ptr<models::Manager> modelManager,
            LoaderOptions loaderOptions = {});
  std::vector<Route> Routes();
  // Installs the back-ends, then serves loads until ctx ends; `drained` is called once the
  // runners have been drained after that.
  void Start(const base::Context& ctx, std::function<void()> drained);
  // Answers a request that names a back-end and a mode through the right runner.
  base::Error handleOpenAIInference(ipc::HTTPContext& c);
  loader& Loader() { return *loader_; }
  // Called once per request that reached a runner.
  void OnRequest(std::function<void(const std::string& backend, const std::string& model, ipc::HTTPContext& c)> fn) {
    onRequest_ = std::move(fn);
  }

 private:
  base::Error waitInstalled(const std::string& backend);

  logger::ComponentLogger log_;
  std::map<std::string, std::shared_ptr<Backend>> backends_;
  std::shared_ptr<Backend> defaultBackend_;
  std::shared_ptr<models::Manager> modelManager_;
  std::atomic<bool> installerStarted_{false};
  std::mutex installMu_;
  std::map<std::string, base::Error> installErrors_;  // none: installed
  std::unique_ptr<loader> loader_;
  std::function<void(const std::string&, const std::string&, ipc::HTTPContext&)> onRequest_;
};

// The mode of an inference path, or nothing.
std::optional<BackendMode> backendModeForRequest(std::string_view path);

}  // namespace norvak::inference::scheduling
