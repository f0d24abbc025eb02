/*
 * Merges the backend's events into one summary, guarded by the mutex m, and hands that summary
 * out. HandleEvent accepts each kind of state by its own timestamp, forwards engine events to the
 * push stream and then publishes a fresh summary through sendDashboardEvent; GetBackendState gives
 * the summary on request. The mode also changes through a settings callback and the pause fields
 * through UpdatePauseState, and neither of these publishes anything. lastState keeps the engine's
 * raw state, and ShownState is applied only to what goes out.
 */
#include "common/cmd/corehost/internal/handlers/state/state.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::state {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("statehandler");
  return log;
}

std::string modeOf(bool windowsContainers) { return windowsContainers ? "windows" : "linux"; }

}  // namespace

// An engine that is "running" while its API is "starting" shows as "starting"; once the API is
// "running", an engine state of "stopping" shows through.
std::string ShownState(const BackendState& s) { return s.NorvakAPI == "running" ? s.Norvak : s.NorvakAPI; }

Handler::Handler(std::shared_ptr<component::Settings<settings>> view)
    : events(ipc::NewEvents()), settings_(std::move(view)) {
  lastState.Norvak = "stopped";
  lastState.NorvakAPI = "stopped";
  lastState.Idle = "running";
  lastState.State = "stopped";
  lastState.Mode = modeOf(settings_->Get().UseWindowsContainers);
  settings_->OnChanges([this](const settings&, const settings& now) { UpdateMode(modeOf(now.UseWindowsContainers)); });
}

Handler::~Handler() {
  // The callback captures this, so it is taken out before the members it uses are destroyed.
  settings_->OnChanges(nullptr);
  events->Stop();
}

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    const std::shared_ptr<events::Dispatcher>& dispatcher) {
  auto h = std::make_shared<Handler>(component::NewSettings<settings>(factory));
  dispatcher->Subscribe(h);
  return h;
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/backend/state",
       [this](ipc::Session& s) { return s.JsonResponse(GetBackendState(s.RequestContext())); }, {AllowAny}},
      {Method::GET, "/engine/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowAny}},
  };
}

void Handler::RegisterStreams(ipc::Server& server) {
  auto& ch = ipc::ipcstream::PushEventsChan(server, "/engine/state");
  std::lock_guard lock(m);
  engineStateStreamCh = &ch;
}

base::Error Handler::HandleEvent(Event event) {
  std::lock_guard lock(m);
  // An equal timestamp is accepted, so of two events with the same time the one handled last wins.
  // Each kind compares against its own last event: an engine event at 30 does not hold back an
  // idle event at 25.
  if (!event.NorvakAPI.empty() && event.Timestamp >= lastNorvakAPIEvent.Timestamp) {
    lastState.NorvakAPI = event.NorvakAPI;
    lastNorvakAPIEvent = event;
  }
  if (!event.Norvak.empty() && event.Timestamp >= lastNorvakEvent.Timestamp) {
    lastState.Norvak = event.Norvak;
    // An empty session or mode keeps the earlier value; both are taken only along with an accepted
    // engine state.
    if (!event.SessionID.empty()) lastState.SessionID = event.SessionID;
    if (!event.Mode.empty()) lastState.Mode = event.Mode;
    lastNorvakEvent = event;
  }
  if (!event.Idle.empty() && event.Timestamp >= lastIdleEvent.Timestamp) {
    lastState.Idle = event.Idle;
    lastIdleEvent = event;
  }
  // Every engine event reaches the push stream, even one older than the summary's.
  if (!event.Norvak.empty() && engineStateStreamCh) {
    auto e = ipc::ipcstream::NewEvent("engine", event.Norvak, event.Content);
    e.Timestamp = event.Timestamp;
    e.Error = event.Error;
    engineStateStreamCh->Send(std::move(e)).IgnoreError();
  }
  return sendDashboardEvent(event.Error);
}

// Expects the caller to hold m, since it reads lastState without locking. The error comes from the
// current event, even when that event's states were too old to be merged.
base::Error Handler::sendDashboardEvent(const std::string& error) {
  const std::string shown = ShownState(lastState);
  Log().Infof("sending to Dashboard: %s", shown);
  Event e;
  e.Mode = lastState.Mode;
  e.NorvakAPI = lastState.NorvakAPI;
  e.Idle = lastState.Idle;
  e.SessionID = lastState.SessionID;
  e.Norvak = shown;
  e.State = shown;
  e.Error = error;
  return events->Publish(ipc::Payload(e));
}

BackendState Handler::GetBackendState(const base::Context&) {
  std::lock_guard lock(m);
  BackendState s = lastState;
  s.Norvak = ShownState(s);
  s.State = s.Norvak;
  return s;
}

void Handler::UpdateMode(const std::string& mode) {
  std::lock_guard lock(m);
  lastState.Mode = mode;
}

void Handler::UpdatePauseState(bool isPaused, const std::string& pauseText, const std::string& pauseError) {
  std::lock_guard lock(m);
  lastState.IsPaused = isPaused;
  lastState.PauseText = pauseText;
  lastState.PauseError = pauseError;
}

}  // namespace norvak::corehost::handlers::state
