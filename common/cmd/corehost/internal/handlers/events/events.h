// Any program pushes a backend event into the backend's dispatcher here and reads the log of
// recent ones: the VM's lifecycle server reports the engine's state changes this way.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/events/ring.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::events {

using Event = corehost::events::Event;

class Handler : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override;
  std::vector<Event> GetEvents(const base::Context& ctx);
  base::Error PushEvent(const base::Context& ctx, Event event);

 private:
  friend std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::events::Dispatcher> dispatcher);
  std::shared_ptr<corehost::events::Dispatcher> dispatcher;
  std::shared_ptr<corehost::events::Logger> logger;
  // Serialises both routes, so that pushes through them are delivered one at a time and a read
  // never sees half of a push.
  std::mutex m;
};

// The handler with an event log of its own on the dispatcher.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::events::Dispatcher> dispatcher);

}  // namespace norvak::corehost::handlers::events
