// The backend summary the user interface shows: the engine's and its API's state, the resource
// saver's idle state, the pause flag, the mode and the session, merged from the backend's events
// and offered on request, as a latest-value stream and as a push stream.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/state/state_settings.h"
#include "common/pkg/backend/state/state.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::state {

using backend::state::BackendState;
using Event = backend::events::Event;

// What the summary shows as the engine's state: the API's state, unless the API runs, when the
// engine's own state decides.
std::string ShownState(const BackendState& s);

class Handler : public ipc::Handler, public ipc::StreamHandler, public events::EventListener {
 public:
  explicit Handler(std::shared_ptr<component::Settings<settings>> view);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;
  void RegisterStreams(ipc::Server& server) override;
  base::Error HandleEvent(Event event) override;

  // The summary as shown; never fails.
  BackendState GetBackendState(const base::Context& ctx);
  void UpdateMode(const std::string& mode);
  void UpdatePauseState(bool isPaused, const std::string& pauseText, const std::string& pauseError);

 private:
  base::Error sendDashboardEvent(const std::string& error);

  std::shared_ptr<ipc::Events> events;
  std::mutex m;
  BackendState lastState;
  Event lastNorvakEvent, lastNorvakAPIEvent, lastIdleEvent;
  base::Channel<ipc::ipcstream::Event>* engineStateStreamCh = nullptr;
  std::shared_ptr<component::Settings<settings>> settings_;
};

// The group over the backend's settings, subscribed to the dispatcher's events.
std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    const std::shared_ptr<events::Dispatcher>& dispatcher);

}  // namespace norvak::corehost::handlers::state
