// The engine's WebAssembly runtimes in the VM: installed and removed through the VM's
// lifecycle server, with the installation's progress announced to the UI.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "osmason/pkg/common/client/client.h"

namespace norvak::corehost::wasm {

class HandleWasmEventListener {
 public:
  virtual ~HandleWasmEventListener() = default;
  // state: "installing", "installed" or "error".
  virtual base::Error HandleWasmEvent(const std::string& state) = 0;
};

class Manager {
 public:
  // vmClient: nullptr for the lifecycle server's own pipe, with the client name "WasmManager".
  Manager(std::shared_ptr<HandleWasmEventListener> listener,
          std::shared_ptr<osmason::common::client::Client> vmClient = nullptr);

  // Announces "installing", then "installed" or, with the server's error, "error".
  base::Error Install();
  // Nothing is announced.
  base::Error Uninstall();

 private:
  std::mutex mutex;  // one installation or removal at a time
  std::shared_ptr<osmason::common::client::Client> vmClient;
  std::shared_ptr<HandleWasmEventListener> listener;
};

}  // namespace norvak::corehost::wasm
