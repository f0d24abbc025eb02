#include "win/backend/computesystem/computesystem.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"

namespace norvak::win::backend::computesystem {
namespace {

using namespace std::chrono_literals;
using NotificationChannel = base::Channel<base::Error>;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("hcs");
  return l;
}

// A failure code of the service with its number.
class numberedError : public base::ErrorImpl {
 public:
  explicit numberedError(uint32_t n, bool win32) : number(n), win32_(win32) {}
  std::string Message() const override {
    return win32_ ? base::Sprintf("the service failed with error number %d", number)
                  : base::Sprintf("the service failed with HRESULT 0x%08x", number);
  }
  uint32_t number;

 private:
  bool win32_;
};

// The service, or the error a missing library gives.
std::mutex g_serviceMu;
std::shared_ptr<ComputeService>& serviceSlot() {
  static base::NoDestructor<std::shared_ptr<ComputeService>> s;
  return *s;
}
const base::Error ErrNoService =
    base::Error::New("loading vmcompute.dll: the Host Compute Service is not available on this host");

base::Result<std::shared_ptr<ComputeService>> service() {
  auto s = CurrentComputeService();
  if (!s) return ErrNoService;
  return s;
}

base::Error textError(const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::ErrInvalid.Wrap("text holds a NUL");
  return {};
}

base::Error codeError(HRESULT code) { return code < 0 ? NumberedError(code) : base::Error{}; }

// Abandoned calls run on here, joined at process exit.
base::TaskGroup& callTasks() {
  static base::NoDestructor<base::TaskGroup> g;
  return *g;
}

// Runs a service call on a task of its own and waits for it or for ctx (bounded by timeout).
base::Error boundedCall(const base::Context& parent, base::Duration timeout, std::function<base::Error()> call) {
  base::Context ctx = parent;
  base::ScopedCancel release;
  if (timeout > base::Duration::zero()) {
    auto [c, cancel] = base::WithTimeout(parent, timeout);
    ctx = c;
    release.Reset(cancel);
  }
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  callTasks().Go("hcs-call", [done, call = std::move(call)](const base::Context&) { (void)done->TrySend(call()); });
  std::optional<base::Error> err = done->Recv(ctx);
  if (err) return *err;
  return ctx.Err();
}

// The notification channels of one registration.
struct watcherContext {
  std::map<hcsNotification, std::shared_ptr<NotificationChannel>> channels;
  // The exit is seen by every waiter (an operation in flight and the background wait), not by
  // whichever takes it first: it is latched and the latch closed.
  std::mutex exitMu;
  std::optional<base::Error> exitStatus;
  std::shared_ptr<NotificationChannel> exitLatch = std::make_shared<NotificationChannel>();
  HcsCallback handle = 0;
  std::string systemID;
};

struct callbackTable {
  std::shared_mutex mu;
  std::map<uintptr_t, std::shared_ptr<watcherContext>> entries;
  uintptr_t next = 0;
};
callbackTable& table() {
  static base::NoDestructor<callbackTable> t;
  return *t;
}

// Runs on the service's threads; never blocks them: a second notification of a type whose
// slot is still full is dropped (create, start and exit arrive once per system).
uint32_t notificationCallback(uint32_t type, uintptr_t context, HRESULT status, const char*) {
  base::Error err = status < 0 ? NumberedError(status) : base::Error{};
  std::shared_lock l(table().mu);
  auto it = table().entries.find(context);
  if (it == table().entries.end()) return 0;
  if (static_cast<hcsNotification>(type) == hcsNotification::SystemExited) {
    std::lock_guard el(it->second->exitMu);
    if (!it->second->exitStatus) it->second->exitStatus = err;
    it->second->exitLatch->Close();
    return 0;
  }
  auto ch = it->second->channels.find(static_cast<hcsNotification>(type));
  if (ch != it->second->channels.end()) (void)ch->second->TrySend(err);
  return 0;
}

base::Error waitForNotification(uintptr_t number, hcsNotification expected, std::optional<base::Duration> timeout) {
  std::shared_ptr<watcherContext> w;
  {
    std::shared_lock l(table().mu);
    auto it = table().entries.find(number);
    if (it == table().entries.end()) return ErrNotificationSourceClosed;
    w = it->second;
  }
  auto expectedCh = w->channels.find(expected);
  if (expectedCh == w->channels.end()) return ErrInvalidNotificationType;
  auto& exited = *w->exitLatch;
  auto& lost = *w->channels.at(hcsNotification::ServiceDisconnect);
  // The caller's context plays no part: only the time-out ends the wait.
  base::Context timer = base::Context::Background();
  base::ScopedCancel release;
  if (timeout) {
    auto [c, cancel] = base::WithTimeout(timer, *timeout);
    timer = c;
    release.Reset(cancel);
  }
  std::optional<base::Error> got;
  hcsNotification which = hcsNotification::Invalid;
  auto on = [&](hcsNotification n) -> std::function<void(std::optional<base::Error>)> {
    return [&, n](std::optional<base::Error> v) {
      got = std::move(v);
      which = n;
    };
  };
  auto& expectedSource = expected == hcsNotification::SystemExited ? exited : *expectedCh->second;
  // An operation that completed before the system exited has succeeded: when both are already
  // there, the exit must not win the draw.
  if (expected != hcsNotification::SystemExited &&
      base::TrySelect({base::SelectCase::Recv(expectedSource, on(expected))}) >= 0) {
    if (!got) return ErrNotificationSourceClosed;
    return *got;
  }
  std::vector<base::SelectCase> cases = {base::SelectCase::Recv(expectedSource, on(expected))};
  if (expected != hcsNotification::SystemExited) {
    cases.push_back(base::SelectCase::Recv(exited, on(hcsNotification::SystemExited)));
  }
  cases.push_back(base::SelectCase::Recv(lost, on(hcsNotification::ServiceDisconnect)));
  if (base::Select(timer, std::move(cases)) < 0) return ErrTimeout;
  // Both may have come while the select slept, and then the exit can win the draw over the
  // completion the service sent before it.
  if (which == hcsNotification::SystemExited && expected != hcsNotification::SystemExited &&
      base::TrySelect({base::SelectCase::Recv(expectedSource, on(expected))}) >= 0) {
    if (!got) return ErrNotificationSourceClosed;
    return *got;
  }
  if (which == hcsNotification::SystemExited) {
    std::lock_guard el(w->exitMu);
    if (!w->exitStatus) return ErrNotificationSourceClosed;  // unregistered
    return expected == hcsNotification::SystemExited ? *w->exitStatus : ErrUnexpectedExit;
  }
  if (!got) return ErrNotificationSourceClosed;
  if (which == expected) return *got;
  if (which == hcsNotification::SystemExited) return ErrUnexpectedExit;
  return ErrServiceLost;
}

// The outcome of an operation the service may complete later.
std::pair<base::Error, std::vector<ErrorEvent>> processAsync(const base::Error& callErr, const std::string& result,
                                                             uintptr_t number, hcsNotification expected,
                                                             base::Duration timeout) {
  auto events = ResultEvents(result);
  if (ErrorNumber(callErr) == static_cast<uint32_t>(kOperationPending)) {
    return {waitForNotification(number, expected, timeout), {}};
  }
  return {callErr, events};
}

// A call given up on: its outputs may still be written and are never read.
bool abandoned(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled);
}

bool isSystemError(const base::Error& err) { return base::As<SystemError>(err) != nullptr; }

std::string eventsText(const std::vector<ErrorEvent>& events) {
  std::string s;
  for (const auto& e : events) s += "\n" + e.String();
  return s;
}

}  // namespace

const base::Error ErrTimeout = base::Error::New("compute service: timeout waiting for notification");
const base::Error ErrAlreadyClosed = base::Error::New("compute service: the handle has already been closed");
const base::Error ErrNotificationSourceClosed =
    base::Error::New("compute service: the handle generating this notification has been closed");
const base::Error ErrInvalidNotificationType = base::Error::New("compute service: invalid notification type");
const base::Error ErrServiceLost = base::Error::New("lost communication with compute service");
const base::Error ErrUnexpectedExit = base::Error::New("unexpected container exit");
const base::Error ErrUnexpectedValue = base::Error::New("unexpected value returned from hcs");

void SetComputeService(std::shared_ptr<ComputeService> s) {
  std::lock_guard l(g_serviceMu);
  serviceSlot() = std::move(s);
}

std::shared_ptr<ComputeService> CurrentComputeService() {
  std::lock_guard l(g_serviceMu);
  return serviceSlot();
}

std::string String(hcsNotification n) {
  switch (n) {
    case hcsNotification::Invalid: return "Invalid";
    case hcsNotification::SystemExited: return "SystemExited";
    case hcsNotification::SystemCreateCompleted: return "SystemCreateCompleted";
    case hcsNotification::SystemStartCompleted: return "SystemStartCompleted";
    case hcsNotification::SystemPauseCompleted: return "SystemPauseCompleted";
    case hcsNotification::SystemResumeCompleted: return "SystemResumeCompleted";
    case hcsNotification::SystemCrashReport: return "SystemCrashReport";
    case hcsNotification::SystemSiloJobCreated: return "SystemSiloJobCreated";
    case hcsNotification::SystemSaveCompleted: return "SystemSaveCompleted";
    case hcsNotification::SystemRdpEnhancedModeStateChanged: return "SystemRdpEnhancedModeStateChanged";
    case hcsNotification::SystemShutdownFailed: return "SystemShutdownFailed";
    case hcsNotification::SystemGetPropertiesCompleted: return "SystemGetPropertiesCompleted";
    case hcsNotification::SystemModifyCompleted: return "SystemModifyCompleted";
    case hcsNotification::SystemCrashInitiated: return "SystemCrashInitiated";
    case hcsNotification::SystemGuestConnectionClosed: return "SystemGuestConnectionClosed";
    case hcsNotification::ProcessExited: return "ProcessExited";
    case hcsNotification::ServiceDisconnect: return "ServiceDisconnect";
  }
  return base::Sprintf("Unknown: %d", static_cast<uint32_t>(n));
}

base::Error NumberedError(HRESULT code, bool keepWhole) {
  uint32_t u = static_cast<uint32_t>(code);
  bool win32 = !keepWhole && ((u >> 16) & 0x1FFF) == 7;
  return base::Error(std::make_shared<numberedError>(win32 ? (u & 0xFFFF) : u, win32));
}

uint32_t ErrorNumber(const base::Error& err) {
  auto* n = base::As<numberedError>(err);
  return n ? n->number : 0;
}

std::string ErrorEvent::String() const {
  std::string s = "[Event Detail: " + Message;
  if (!StackTrace.empty()) s += " Stack Trace: " + StackTrace;
  if (!Provider.empty()) s += " Provider: " + Provider;
  if (EventID != 0) s = base::Sprintf("%s EventID: %d", s, EventID);
  if (Flags != 0) s = base::Sprintf("%s flags: %d", s, Flags);
  if (!Source.empty()) s += " Source: " + Source;
  return s + "]";
}

std::vector<ErrorEvent> ResultEvents(const std::string& result) {
  if (result.empty()) return {};
  hcsResult r;
  if (base::json::Unmarshal(result, r)) return {};
  return r.ErrorEvents;
}

std::string HcsError::Message() const { return Op + ": " + Err.Message() + eventsText(Events); }

bool HcsError::Temporary() const { return base::Is(Err, base::ErrDeadlineExceeded); }
bool HcsError::Timeout() const { return base::Is(Err, base::ErrDeadlineExceeded); }

std::string SystemError::Message() const { return Op + " " + ID + ": " + Err.Message() + eventsText(Events); }

base::Duration TimeoutFromText(const std::string& text, base::Duration def) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v <= 0) return def;
  return std::chrono::seconds(v);
}

const Timeouts& CurrentTimeouts() {
  static const Timeouts t{TimeoutFromText(platform::Getenv("NORVAK_HCS_CREATE_TIMEOUT"), 240s),
                          TimeoutFromText(platform::Getenv("NORVAK_HCS_START_TIMEOUT"), 240s),
                          TimeoutFromText(platform::Getenv("NORVAK_HCS_CALL_TIMEOUT"), 240s)};
  return t;
}

base::Error System::makeError(const std::string& op, const base::Error& cause, std::vector<ErrorEvent> events) const {
  if (isSystemError(cause)) return cause;
  return base::Error(std::make_shared<SystemError>(id_, op, cause, std::move(events)));
}

base::Error System::registerCallback(const base::Context& ctx) {
  auto w = std::make_shared<watcherContext>();
  for (auto n : {hcsNotification::ServiceDisconnect, hcsNotification::SystemExited,
                 hcsNotification::SystemCreateCompleted, hcsNotification::SystemStartCompleted,
                 hcsNotification::SystemPauseCompleted, hcsNotification::SystemResumeCompleted,
                 hcsNotification::SystemSaveCompleted}) {
    w->channels[n] = std::make_shared<NotificationChannel>(1);
  }
  w->systemID = id_;
  uintptr_t number;
  {
    std::unique_lock l(table().mu);
    number = table().next++;
    table().entries[number] = w;
  }
  auto s = service();
  auto handle = std::make_shared<HcsCallback>(0);
  base::Error err = !s.ok() ? s.error() : boundedCall(ctx, CurrentTimeouts().call, [svc = *s, sys = handle_, number, handle] {
    return codeError(svc->HcsRegisterComputeSystemCallback(sys, notificationCallback, number, handle.get()));
  });
  if (err) {
    std::unique_lock l(table().mu);
    table().entries.erase(number);
    return err;
  }
  w->handle = *handle;
  callbackNumber_ = number;
  registered_ = true;
  return {};
}

base::Error System::unregisterCallback(const base::Context& ctx) {
  if (!registered_) return {};
  std::shared_ptr<watcherContext> w;
  {
    std::shared_lock l(table().mu);
    auto it = table().entries.find(callbackNumber_);
    if (it != table().entries.end()) w = it->second;
  }
  if (!w || w->handle == 0) return {};
  auto s = service();
  if (!s.ok()) return s.error();
  // The table is not locked while the service removes the registration: its callback may run.
  if (auto err = boundedCall(ctx, CurrentTimeouts().call,
                             [svc = *s, h = w->handle] { return codeError(svc->HcsUnregisterComputeSystemCallback(h)); })) {
    return err;
  }
  for (auto& [n, ch] : w->channels) ch->Close();
  w->exitLatch->Close();
  std::unique_lock l(table().mu);
  table().entries.erase(callbackNumber_);
  w->handle = 0;
  registered_ = false;
  return {};
}

void System::signalExit(const base::Error& err) {
  closedWaitOnce_.Do([&] {
    waitError_ = err;
    waitBlock_.Close();
  });
}

void System::waitBackground() {
  base::Error err = waitForNotification(callbackNumber_, hcsNotification::SystemExited, std::nullopt);
  if (ErrorNumber(err) == static_cast<uint32_t>(kUnexpectedExit)) err = {};
  if (err) err = makeError("hcs::System::waitBackground", err, {});
  signalExit(err);
}

base::Result<std::shared_ptr<System>> CreateComputeSystem(const base::Context& ctx, const std::string& id,
                                                          const hcsschema::ComputeSystem& document) {
  std::shared_ptr<System> sys(new System(id));
  auto doc = base::json::Marshal(document);
  if (!doc.ok()) return doc.error();
  auto s = service();
  auto out = std::make_shared<std::pair<HcsSystem, std::string>>();
  base::Error callErr = !s.ok() ? s.error() : textError(id);
  if (!callErr) {
    callErr = boundedCall(ctx, CurrentTimeouts().create, [svc = *s, id, text = *doc, out] {
      return codeError(svc->HcsCreateComputeSystem(id, text, 0, &out->first, &out->second));
    });
  }
  std::string result;
  if (!abandoned(callErr)) {
    std::unique_lock l(sys->handleLock_);
    sys->handle_ = out->first;
    result = out->second;
  }
  if (!callErr || ErrorNumber(callErr) == static_cast<uint32_t>(kOperationPending)) {
    if (auto err = sys->registerCallback(ctx)) {
      sys->Terminate(ctx).IgnoreError();
      sys->CloseCtx(ctx).IgnoreError();
      return sys->makeError("hcs::CreateComputeSystem", err, {});
    }
  }
  auto [err, events] = processAsync(callErr, result, sys->callbackNumber_, hcsNotification::SystemCreateCompleted,
                                    CurrentTimeouts().create);
  if (err) {
    if (base::Is(err, ErrTimeout)) sys->Terminate(ctx).IgnoreError();
    if (sys->registered_) sys->CloseCtx(ctx).IgnoreError();
    return sys->makeError("hcs::CreateComputeSystem", err, std::move(events));
  }
  sys->waiter_ = base::Task("hcs-exit-waiter", [raw = sys.get()] { raw->waitBackground(); });
  auto props = sys->Properties(ctx, {});
  if (!props.ok()) {
    if (sys->registered_) sys->CloseCtx(ctx).IgnoreError();
    return props.error();
  }
  return sys;
}

base::Error System::Start(const base::Context& ctx) {
  std::shared_lock l(handleLock_);
  if (handle_ == 0) return makeError("hcs::System::Start", ErrAlreadyClosed, {});
  auto s = service();
  auto result = std::make_shared<std::string>();
  base::Error callErr = !s.ok() ? s.error() : boundedCall(ctx, CurrentTimeouts().start, [svc = *s, h = handle_, result] {
    return codeError(svc->HcsStartComputeSystem(h, "", result.get()));
  });
  auto [err, events] = processAsync(callErr, abandoned(callErr) ? "" : *result, callbackNumber_,
                                    hcsNotification::SystemStartCompleted,
                                    CurrentTimeouts().start);
  if (err) return makeError("hcs::System::Start", err, std::move(events));
  return {};
}

base::Error System::Terminate(const base::Context& ctx) {
  std::shared_lock l(handleLock_);
  if (handle_ == 0 || waitBlock_.Closed()) return {};
  auto s = service();
  auto result = std::make_shared<std::string>();
  base::Error err = !s.ok() ? s.error() : boundedCall(ctx, CurrentTimeouts().call, [svc = *s, h = handle_, result] {
    return codeError(svc->HcsTerminateComputeSystem(h, "", result.get()));
  });
  uint32_t n = ErrorNumber(err);
  if (!err || n == static_cast<uint32_t>(kSystemAlreadyStopped) || n == static_cast<uint32_t>(kSystemNotFound) ||
      n == static_cast<uint32_t>(kOperationPending)) {
    return {};
  }
  return makeError("hcs::System::Terminate", err, abandoned(err) ? std::vector<ErrorEvent>{} : ResultEvents(*result));
}

base::Error System::WaitCtx(const base::Context& ctx) {
  (void)waitBlock_.Recv(ctx);
  if (waitBlock_.Closed()) return waitError_;
  return ctx.Err();
}

base::Result<hcsschema::Properties> System::Properties(const base::Context& ctx, const std::vector<std::string>& types) {
  std::shared_lock l(handleLock_);
  const char* op = "hcs::System::Properties";
  if (handle_ == 0) return makeError(op, ErrAlreadyClosed, {});
  auto query = base::json::Marshal(hcsschema::PropertyQuery{types});
  if (!query.ok()) return makeError(op, query.error(), {});
  auto s = service();
  auto out = std::make_shared<std::pair<std::string, std::string>>();
  base::Error err = !s.ok() ? s.error() : boundedCall(ctx, CurrentTimeouts().call, [svc = *s, h = handle_, q = *query, out] {
    return codeError(svc->HcsGetComputeSystemProperties(h, q, &out->first, &out->second));
  });
  if (err) return makeError(op, err, abandoned(err) ? std::vector<ErrorEvent>{} : ResultEvents(out->second));
  if (out->first.empty()) return ErrUnexpectedValue;
  hcsschema::Properties props;
  if (auto perr = base::json::Unmarshal(out->first, props)) return makeError(op, perr, {});
  return props;
}

base::Error System::closeLocked(const base::Context& ctx) {
  if (handle_ == 0) return {};
  if (auto err = unregisterCallback(ctx)) return makeError("hcs::System::Close", err, {});
  auto s = service();
  base::Error err = !s.ok() ? s.error() : boundedCall(ctx, CurrentTimeouts().call, [svc = *s, h = handle_] {
    return codeError(svc->HcsCloseComputeSystem(h));
  });
  if (err) return makeError("hcs::System::Close", err, {});
  handle_ = 0;
  signalExit(ErrAlreadyClosed);
  return {};
}

base::Error System::CloseCtx(const base::Context& ctx) {
  std::unique_lock l(handleLock_);
  return closeLocked(ctx);
}

System::~System() {
  // The last handle goes with the object: the service ends a system that asked for it.
  {
    std::unique_lock l(handleLock_);
    if (auto err = closeLocked(base::Context::Background())) log().Warnf("closing %s: %v", id_, err);
  }
  // A registration the service would not remove still must not hold the exit waiter.
  if (registered_) {
    std::unique_lock l(table().mu);
    auto it = table().entries.find(callbackNumber_);
    if (it != table().entries.end()) {
      for (auto& [n, ch] : it->second->channels) ch->Close();
      it->second->exitLatch->Close();
      table().entries.erase(it);
    }
  }
  signalExit(ErrAlreadyClosed);
  waiter_.Join();
}

base::Error hcsGrantVmAccess(const std::string& vmID, const std::string& path) {
  auto s = service();
  if (!s.ok()) return s.error();
  if (auto err = textError(vmID)) return err;
  if (auto err = textError(path)) return err;
  HRESULT code = (*s)->HcsGrantVmAccess(vmID, path);
  return code < 0 ? NumberedError(code, true) : base::Error{};
}

}  // namespace norvak::win::backend::computesystem
