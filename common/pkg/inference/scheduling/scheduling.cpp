#include "common/pkg/inference/scheduling/scheduling.h"

#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/paths/paths.h"
#include "lodestow/distribution/distribution.h"

namespace norvak::inference::scheduling {

const base::Error ErrBackendNotFound = base::Error::New("backend not found");
const base::Error ErrInstallerNotStarted = base::Error::New("backend installer not started");
const base::Error ErrInstallerShuttingDown = base::Error::New("backend installer shutting down");
const base::Error ErrLoadsDisabled = base::Error::New("backend loading disabled");
const base::Error ErrModelTooBig = base::Error::New("model too big");
const base::Error ErrRunnerInitTimeout = base::Error::New("inference backend took too long to initialize");

namespace {

constexpr auto kIdleEviction = std::chrono::seconds(300);
constexpr auto kIdleCheckSlack = std::chrono::milliseconds(100);
// The path from its first "/v1/" on; unchanged when there is none.
std::string runnerPath(const std::string& path) {
  auto at = path.find("/v1/");
  return at == std::string::npos ? path : path.substr(at);
}

}  // namespace

// One back-end process (or relay) serving one model in one mode on a slot's socket.
class runner {
 public:
  runner(logger::ComponentLogger log, std::shared_ptr<Backend> backend, std::string model, BackendMode mode,
         std::string socket)
      : log_(std::move(log)), backend_(std::move(backend)), model_(std::move(model)), mode_(mode),
        socket_(std::move(socket)), transport_(std::make_shared<httpclient::Transport>()) {
    transport_->DialContext = [path = socket_](const base::Context& ctx, const std::string&, const std::string&) {
      return httpclient::NetDialer()(ctx, "unix", path);
    };
    transport_->MaxIdleConns = 100;
    transport_->IdleConnTimeout = std::chrono::seconds(90);
    client_.Transport = transport_;
  }

  runnerKey key() const { return {backend_->Name(), model_, mode_}; }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    backend_->Run(ctx, socket_, model_, mode_, [this, name = backend_->Name(), model = model_](base::Error err) {
      if (err) log_.Warnf("Backend %s running model %s exited with error: %v", name, model, err);
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }

  base::Error wait(const base::Context& ctx, int attempts, base::Duration interval) {
    for (int i = 1; i <= attempts; ++i) {
      auto req = httpclient::NewRequestWithContext(ctx, "GET", "http://localhost/v1/models");
      if (!req.ok()) return base::Errorf("readiness request creation failed: %w", req.error());
      auto resp = client_.Do(*req);
      if (resp.ok()) {
        (*resp)->Body->Close().IgnoreError();  // only the status counts
        if ((*resp)->StatusCode == 200) return {};
      }
      if (i == attempts) break;
      if (ctx.WaitFor(interval)) return ctx.Err();
    }
    return ErrRunnerInitTimeout;
  }

  // Ends the back-end and waits for it: the llama.cpp back-end's stop is bounded by its kill.
  void terminate() {
    if (cancel_) cancel_();
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return done_; });
    }
    transport_->CloseIdleConnections();
  }

  // Proxies the request to the runner, passing streamed answers on as they arrive.
  base::Error serve(ipc::HTTPContext& c) {
    const auto query = c.RequestURI().find('?');
    const std::string target =
        runnerPath(c.Path()) + (query != std::string::npos ? c.RequestURI().substr(query) : std::string());
    return Proxy(c, client_, "http://localhost" + target, "localhost", log_);
  }

 private:
  logger::ComponentLogger log_;
  std::shared_ptr<Backend> backend_;
  std::string model_;
  BackendMode mode_;
  std::string socket_;
  std::shared_ptr<httpclient::Transport> transport_;
  httpclient::Client client_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

base::Result<OpenAIInferenceRequest> ParseRequest(std::string_view body) {
  OpenAIInferenceRequest r;
  if (auto err = base::json::Unmarshal(body, r)) return err;
  return r;
}

std::optional<BackendMode> backendModeForRequest(std::string_view path) {
  if (path.ends_with("/v1/chat/completions") || path.ends_with("/v1/completions")) return BackendMode::Completion;
  if (path.ends_with("/v1/embeddings")) return BackendMode::Embedding;
  return std::nullopt;
}

// ---- the loader ----

loader::loader(logger::ComponentLogger log, std::map<std::string, std::shared_ptr<Backend>> backends, LoaderOptions o)
    : log_(std::move(log)), backends_(std::move(backends)), opts_(std::move(o)) {
  if (!opts_.socket) opts_.socket = [](int n) { return paths::HostServiceSockets().InferenceBackend(n); };
  size_t n = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  slots_.resize(n);
  references_.assign(n, 0);
  allocations_.assign(n, 0);
  timestamps_.assign(n, base::Time{});
  unlock();
}

loader::~loader() {
  (void)idleTimer_.Reset();
  staleTimers_.clear();
  (void)whenDone_.Reset();
}

bool loader::lock(const base::Context& ctx) { return guard_.Recv(ctx).has_value(); }

void loader::signalWaiters() {
  for (const auto& w : waiters_) (void)w->TrySend(1);
}

base::Result<std::shared_ptr<runner>> loader::load(const base::Context& ctx, const std::string& backend,
                                                   const std::string& model, BackendMode mode) {
  auto be = backends_.find(backend);
  if (be == backends_.end()) return ErrBackendNotFound;
  if (1 > totalMemory_) return ErrModelTooBig;
  base::LongWork waiting;  // a load may wait for a slot or a runner's start
  if (!lock(ctx)) return ctx.Err();
  auto waiter = std::make_shared<base::Channel<int>>(1);
  waiters_.insert(waiter);
  struct unlocker {
    loader* l;
    std::shared_ptr<base::Channel<int>> w;
    ~unlocker() {
      l->waiters_.erase(w);
      l->unlock();
    }
  } held{this, waiter};
  const runnerKey key{backend, model, mode};
  while (loadsEnabled_) {
    if (auto it = runners_.find(key); it != runners_.end()) {
      references_[it->second]++;
      timestamps_[it->second] = base::Time{};
      return slots_[it->second];
    }
    if (availableMemory_ == 0 || runners_.size() == slots_.size()) evict(false);
    if (availableMemory_ >= 1 && runners_.size() < slots_.size()) {
      size_t slot = 0;
      while (slots_[slot]) ++slot;
      const std::string m = ModeString(mode);
      log_.Infof("Loading %s backend runner with model %s in %s mode", backend, model, m);
      auto r = std::make_shared<runner>(log_, be->second, model, mode, opts_.socket(static_cast<int>(slot)));
      r->start();
      if (auto err = r->wait(ctx, opts_.readinessAttempts, opts_.readinessInterval)) {
        r->terminate();
        log_.Warnf("Initialization for %s backend runner with model %s in %s mode failed: %v", backend, model, m, err);
        return base::Errorf("error waiting for runner to be ready: %w", err);
      }
      availableMemory_ -= 1;
      runners_[key] = slot;
      slots_[slot] = r;
      references_[slot] = 1;
      allocations_[slot] = 1;
      return r;
    }
    unlock();
    const bool signalled = waiter->Recv(ctx).has_value();
    lockUnconditionally();
    if (!signalled) return ctx.Err();
  }
  return ErrLoadsDisabled;
}

void loader::release(const std::shared_ptr<runner>& r) {
  lockUnconditionally();
  if (auto it = runners_.find(r->key()); it != runners_.end() && slots_[it->second] == r) {
    if (--references_[it->second] == 0) {
      timestamps_[it->second] = opts_.now();
      if (!draining_) armIdleTimer();
    }
  }
  signalWaiters();
  if (draining_) drainStep();
  auto stale = std::move(staleTimers_);
  unlock();
}

size_t loader::evict(bool idleOnly) {
  for (auto it = runners_.begin(); it != runners_.end();) {
    const size_t slot = it->second;
    const bool idle = references_[slot] == 0 &&
                      (!idleOnly || opts_.now() - timestamps_[slot] > std::chrono::nanoseconds(kIdleEviction));
    if (!idle) {
      ++it;
      continue;
    }
    log_.Infof("Evicting %s backend runner with model %s in %s mode", it->first.backend, it->first.model,
               ModeString(it->first.mode));
    slots_[slot]->terminate();
    slots_[slot].reset();
    availableMemory_ += allocations_[slot];
    allocations_[slot] = 0;
    timestamps_[slot] = base::Time{};
    it = runners_.erase(it);
  }
  return runners_.size();
}

base::Duration loader::idleCheckDuration() const {
  std::optional<base::Time> oldest;
  for (const auto& [key, slot] : runners_) {
    if (references_[slot] != 0) continue;
    if (!oldest || timestamps_[slot] < *oldest) oldest = timestamps_[slot];
  }
  if (!oldest) return std::chrono::seconds(-1);
  const auto elapsed = opts_.now() - *oldest;
  if (std::chrono::nanoseconds(kIdleEviction) - elapsed < std::chrono::nanoseconds(0)) return base::Duration(0);
  return std::chrono::duration_cast<base::Duration>(kIdleEviction + kIdleCheckSlack - elapsed);
}

int loader::referencesOf(const runnerKey& key) {
  lockUnconditionally();
  auto it = runners_.find(key);
  const int n = it == runners_.end() ? -1 : static_cast<int>(references_[it->second]);
  unlock();
  return n;
}

void loader::armIdleTimer() {
  ++timerGeneration_;
  if (idleTimer_) staleTimers_.push_back(std::move(idleTimer_));
  const auto d = idleCheckDuration();
  if (d < base::Duration(0)) return;
  idleTimer_ = base::EventLoop::Process().After("inference idle eviction", d,
                                                [this, g = timerGeneration_] { idleTimerFired(g); });
}

void loader::idleTimerFired(uint64_t generation) {
  lockUnconditionally();
  if (generation == timerGeneration_ && !draining_) {
    evict(true);
    armIdleTimer();
  }
  auto stale = std::move(staleTimers_);
  unlock();
}

void loader::start(const base::Context& ctx, std::function<void()> drained) {
  lockUnconditionally();
  loadsEnabled_ = true;
  draining_ = false;
  drained_ = std::move(drained);
  unlock();
  whenDone_ = base::EventLoop::Process().WhenDone("inference drain", ctx, [this] {
    lockUnconditionally();
    loadsEnabled_ = false;
    draining_ = true;
    signalWaiters();
    drainStep();
    unlock();
  });
}

void loader::drainStep() {
  if (evict(false) != 0 || !drained_) return;
  auto drained = std::move(drained_);
  drained_ = nullptr;
  drained();
}

// ---- the scheduler ----

Scheduler::Scheduler(logger::ComponentLogger log, std::map<std::string, std::shared_ptr<Backend>> backends,
                     std::shared_ptr<Backend> defaultBackend, std::shared_ptr<models::Manager> modelManager,
                     LoaderOptions loaderOptions)
    : log_(std::move(log)), backends_(backends), defaultBackend_(std::move(defaultBackend)),
      modelManager_(std::move(modelManager)),
      loader_(std::make_unique<loader>(log_, std::move(backends), std::move(loaderOptions))) {}

std::vector<Route> Scheduler::Routes() {
  auto h = [this](ipc::HTTPContext& c) { return handleOpenAIInference(c); };
  return {
      {"POST", "/engines/:backend/v1/chat/completions", h}, {"POST", "/engines/:backend/v1/completions", h},
      {"POST", "/engines/:backend/v1/embeddings", h},       {"POST", "/engines/v1/chat/completions", h},
      {"POST", "/engines/v1/completions", h},               {"POST", "/engines/v1/embeddings", h},
  };
}

void Scheduler::Start(const base::Context& ctx, std::function<void()> drained) {
  installerStarted_ = true;
  for (const auto& [name, backend] : backends_) {
    base::Error err = backend->Install(ctx);
    if (err) log_.Warnf("Backend installation failed for %s: %v", name, err);
    if (err && ctx.IsDone()) err = base::Join({ErrInstallerShuttingDown, ctx.Err()});
    std::lock_guard<std::mutex> g(installMu_);
    installErrors_[name] = err;
  }
  loader_->start(ctx, std::move(drained));
}

base::Error Scheduler::waitInstalled(const std::string& backend) {
  if (!backends_.count(backend)) return ErrBackendNotFound;
  if (!installerStarted_) return ErrInstallerNotStarted;
  std::lock_guard<std::mutex> g(installMu_);
  auto it = installErrors_.find(backend);
  if (it == installErrors_.end()) return ErrInstallerNotStarted;
  return it->second;
}

base::Error Scheduler::handleOpenAIInference(ipc::HTTPContext& c) {
  std::shared_ptr<Backend> backend = defaultBackend_;
  if (const std::string name = c.Param("backend"); !name.empty()) {
    auto it = backends_.find(name);
    backend = it == backends_.end() ? nullptr : it->second;
  }
  if (!backend) return TextError(c, 404, "backend not found");
  if (c.Body().size() > kMaxRequestBytes) return TextError(c, 400, "request too large");
  if (auto err = waitInstalled(backend->Name())) {
    if (base::Is(err, ErrBackendNotFound)) return TextError(c, 404, err.Message());
    if (base::Is(err, ErrInstallerNotStarted)) return TextError(c, 503, err.Message());
    if (base::Is(err, base::ErrCanceled)) return TextError(c, 503, "service unavailable");
    return TextError(c, 503, "backend installation failed: " + err.Message());
  }
  auto mode = backendModeForRequest(c.Path());
  if (!mode) return TextError(c, 500, "unknown request path");
  auto req = ParseRequest(c.Body());
  if (!req.ok()) return TextError(c, 400, "invalid request");
  if (req->Model.empty()) return TextError(c, 400, "model is required");
  if (backend->Name() != "ollama") {
    auto m = modelManager_->GetModel(req->Model);
    if (!m.ok()) {
      if (base::Is(m.error(), lodestow::distribution::ErrModelNotFound)) return TextError(c, 404, m.error().Message());
      return TextError(c, 500, "model unavailable");
    }
  }
  auto r = loader_->load(c.Context(), backend->Name(), req->Model, *mode);
  if (!r.ok()) return TextError(c, 500, "unable to load runner: " + r.error().Message());
  if (onRequest_) onRequest_(backend->Name(), req->Model, c);
  base::Error err;
  {
    base::LongWork streaming;  // a streamed answer may take as long as the model likes
    err = (*r)->serve(c);
  }
  loader_->release(*r);
  return err;
}

}  // namespace norvak::inference::scheduling
