/*
 * Offers the installation state as an event stream: HandleWasmEvent publishes each text to one
 * events object, which feeds the route's streams and is stopped with the handler.
 */
#include "common/cmd/corehost/internal/handlers/wasm/wasm.h"

#include "common/cmd/corehost/internal/handlers/access.h"

namespace norvak::corehost::handlers::wasm {

Handler::Handler() : events(ipc::NewEvents()) {}

Handler::~Handler() { events->Stop(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/wasm/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowAny}},
  };
}

base::Error Handler::HandleWasmEvent(const std::string& state) { return events->Publish(ipc::Payload(state)); }

}  // namespace norvak::corehost::handlers::wasm
