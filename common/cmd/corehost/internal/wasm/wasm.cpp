#include "common/cmd/corehost/internal/wasm/wasm.h"

#include "base/format.h"

namespace norvak::corehost::wasm {

Manager::Manager(std::shared_ptr<HandleWasmEventListener> listener,
                 std::shared_ptr<osmason::common::client::Client> vmClient)
    : vmClient(vmClient ? std::move(vmClient) : std::shared_ptr(osmason::common::client::NewClient("WasmManager"))),
      listener(std::move(listener)) {}

base::Error Manager::Install() {
  std::lock_guard lock(mutex);
  if (base::Error err = listener->HandleWasmEvent("installing")) return base::Errorf("sending installing event: %w", err);
  if (base::Error err = vmClient->InstallWasmRuntimes()) {
    if (base::Error sent = listener->HandleWasmEvent("error")) return base::Errorf("sending error event: %w", sent);
    return err;
  }
  if (base::Error err = listener->HandleWasmEvent("installed")) return base::Errorf("sending installed event: %w", err);
  return {};
}

base::Error Manager::Uninstall() {
  std::lock_guard lock(mutex);
  return vmClient->UninstallWasmRuntimes();
}

}  // namespace norvak::corehost::wasm
