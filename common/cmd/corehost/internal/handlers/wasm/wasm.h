// The wasm route group: the latest step of the WebAssembly runtimes' installation, as a stream
// the user interface follows. The WebAssembly manager reports each step to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cmd/corehost/internal/wasm/wasm.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::wasm {

class Handler : public ipc::Handler, public corehost::wasm::HandleWasmEventListener {
 public:
  Handler();
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;
  // Publishes state; a subscriber that comes later receives the latest one at once.
  base::Error HandleWasmEvent(const std::string& state) override;

 private:
  std::shared_ptr<ipc::Events> events;
};

}  // namespace norvak::corehost::handlers::wasm
