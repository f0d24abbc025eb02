#include "common/cmd/corehost/internal/config/unavailable.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/pkg/netutil/address.h"

namespace norvak::corehost::config {
namespace {

base::Error notAvailable(const char* component) { return base::Errorf("%s: %w", component, ErrNotAvailable()); }

class integrityStub : public Integrity {
 public:
  void Stop() override {}
};


class enginesOfTheManager : public app::EngineAPI {
 public:
  explicit enginesOfTheManager(std::shared_ptr<engines::API> api) : api_(std::move(api)) {}
  std::string State() override { return api_ ? api_->State() : "stopped"; }
  base::Error Start(const base::Context& ctx) override { return api_ ? api_->Start(ctx) : notAvailable("engines"); }
  base::Error Stop(const base::Context& ctx) override { return api_ ? api_->Stop(ctx) : base::Error(); }

 private:
  std::shared_ptr<engines::API> api_;
};

// Usage tracking is off for this run: there is no one to send the events to.
class noTracker : public app::Tracker {
 public:
  void TrackEvent(const app::UsageEvent&) override {}
};

// The settings manager's view of the process's proxy manager.
class systemProxy : public app::SystemProxy {
 public:
  base::Error UpdateAndApplyProxyConfiguration() override {
    return systemproxy::DefaultManager()->UpdateAndApplyProxyConfiguration();
  }
  base::Error StartWindowsNorvakdProxy() override { return systemproxy::DefaultManager()->StartWindowsNorvakdProxy(); }
  base::Result<std::string> ObfuscateProxyCredentials(const std::string& address) override {
    return deprecated::migrations::ObfuscateProxyCredentials(address);
  }
  base::Error ValidateNetwork(const std::string& networkType, const std::string& cidr, const std::string& httpProxy,
                              const std::string& httpsProxy) override {
    netutil::AddressParser parser;
    parser.NetworkType = networkType;
    parser.TunnelryCIDR = cidr;
    parser.HTTPProxy = httpProxy;
    parser.HTTPSProxy = httpsProxy;
    return parser.Validate();
  }
};

}  // namespace

const base::Error& ErrNotAvailable() {
  static const base::Error err = base::Error::New("not available");
  return err;
}

std::shared_ptr<Integrity> IntegrityStub() { return std::make_shared<integrityStub>(); }

app::Collaborators SettingsCollaborators(std::shared_ptr<engines::API> api,
                                         std::shared_ptr<app::IdleMonitor> idleMonitor) {
  app::Collaborators c;
  c.engines = std::make_shared<enginesOfTheManager>(std::move(api));
  c.tracker = std::make_shared<noTracker>();
  c.idleMonitor = std::move(idleMonitor);
  c.systemProxy = std::make_shared<systemProxy>();
  return c;
}

}  // namespace norvak::corehost::config
