#include "common/cmd/corehost/internal/config/unavailable.h"

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::config {
namespace {

base::Error notAvailable(const char* component) { return base::Errorf("%s: %w", component, ErrNotAvailable()); }

// No engine is built in: nothing runs, and the backend keeps serving its APIs until it stops.
class noEngines : public Engines {
 public:
  base::Error Run(const base::Context& ctx) override {
    logger::Component("engines").Warnf("%v: no container engine runs", notAvailable("engines"));
    ctx.Wait();
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

// Nothing was started, so there is nothing to stop.
class noAPIProxy : public APIProxyServer {
 public:
  void Shutdown() override {}
};

class noAuthenticator : public Authenticator {
 public:
  base::Error AutoLogin(const base::Context&) override { return notAvailable("sign-in"); }
  void OnSignInStatusChange(std::function<void(bool)>) override {}
};

class integrityStub : public Integrity {
 public:
  void Stop() override {}
};

class noWslUpdater : public sys::WslUpdater {
 public:
  base::Result<bool> UpdateRequired(const base::Context&, bool) override { return notAvailable("WSL updater"); }
};

class noWasmEvents : public wasm::HandleWasmEventListener {
 public:
  base::Error HandleWasmEvent(const std::string&) override { return notAvailable("wasm events"); }
};

}  // namespace

const base::Error& ErrNotAvailable() {
  static const base::Error err = base::Error::New("not available");
  return err;
}

std::shared_ptr<Engines> NotAvailableEngines() { return std::make_shared<noEngines>(); }
std::shared_ptr<APIProxyServer> NotAvailableAPIProxy() { return std::make_shared<noAPIProxy>(); }
std::shared_ptr<Authenticator> NotAvailableAuthenticator() { return std::make_shared<noAuthenticator>(); }
std::shared_ptr<Integrity> IntegrityStub() { return std::make_shared<integrityStub>(); }
std::shared_ptr<sys::WslUpdater> NotAvailableWslUpdater() { return std::make_shared<noWslUpdater>(); }
std::shared_ptr<wasm::HandleWasmEventListener> NotAvailableWasmEvents() { return std::make_shared<noWasmEvents>(); }

}  // namespace norvak::corehost::config
