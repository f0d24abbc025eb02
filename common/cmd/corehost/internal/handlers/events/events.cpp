/*
 * Connects two open routes to the event dispatcher: a POST delivers an event through it, and a GET
 * returns what the handler's own logger has collected from it.
 */
#include "common/cmd/corehost/internal/handlers/events/events.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/ipc/session.h"

namespace norvak::corehost::handlers::events {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::events::Dispatcher> dispatcher) {
  auto h = std::make_shared<Handler>();
  // The logger has to be made before the next line moves the dispatcher away and leaves the
  // pointer null.
  h->logger = corehost::events::NewLogger(*dispatcher);
  h->dispatcher = std::move(dispatcher);
  return h;
}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/events",
           [this](ipc::Session& s) { return s.JsonResponse(GetEvents(s.RequestContext())); },
           {AllowAny}},
          {ipc::Method::POST, "/events",
           WithBody<Event>([this](ipc::Session& s, Event& e) { return PushEvent(s.RequestContext(), std::move(e)); }),
           {AllowAny}}};
}

std::vector<Event> Handler::GetEvents(const base::Context&) {
  // The result is built before the lock is released.
  std::lock_guard lock(m);
  return logger->Log();
}

base::Error Handler::PushEvent(const base::Context&, Event event) {
  // Held for the whole dispatch; the mutex is not recursive, so a listener run within this call
  // must not call the handler again.
  std::lock_guard lock(m);
  return dispatcher->PushEvent(std::move(event));
}

}  // namespace norvak::corehost::handlers::events
