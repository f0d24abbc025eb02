/*
 * Assembles the Kubernetes manager from paths, client factories and adapters, and builds the route
 * group over it. NewKubernetes fills one options object and moves it into the manager. The manager
 * needs a way to show questions before the notification routes exist, so it receives a holder that
 * setNotifier fills in later. Both ends share that holder, and a question asked before it is
 * filled fails with an error.
 */
#include "common/cmd/corehost/internal/config/kubernetes.h"

#include <mutex>

#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes.h"
#include "common/cmd/corehost/internal/handlers/notify/notify.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/cmd/corehost/internal/registryaccess/policy.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::config {
namespace {

namespace k8s = corehost::kubernetes;

// The backend's own port manager, the one the port routes front.
class portManager : public k8s::Ports {
 public:
  explicit portManager(std::shared_ptr<tunnelry::Implementation> m) : m(std::move(m)) {}
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context& ctx) override {
    return m->ListExposed(ctx);
  }
  base::Error Expose(const base::Context& ctx, const backend::ports::PortForward& f) override {
    return m->Expose(ctx, f);
  }
  base::Error Unexpose(const base::Context& ctx, const backend::ports::PortForward& f) override {
    return m->Unexpose(ctx, f);
  }

 private:
  std::shared_ptr<tunnelry::Implementation> m;
};

// A notifier whose real handler arrives after construction. The mutex guards only the pointer, so
// Set may run while a question is being shown.
class lateNotify : public k8s::Notify {
 public:
  base::Result<std::string> DisplayQuestion(const base::Context& ctx, const base::Error& err) override {
    // The pointer is copied under the lock and called outside it: a question that stays open does
    // not block Set, and the copy keeps the handler alive if Set replaces it meanwhile.
    std::shared_ptr<handlers::notify::Handler> h;
    {
      std::lock_guard g(m);
      h = handler;
    }
    if (!h) return base::Error::New("no notification routes");
    return h->DisplayQuestion(ctx, err);
  }
  void Set(std::shared_ptr<handlers::notify::Handler> h) {
    std::lock_guard g(m);
    handler = std::move(h);
  }

 private:
  std::mutex m;
  std::shared_ptr<handlers::notify::Handler> handler;
};

}  // namespace

KubernetesParts NewKubernetes(const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
                              const std::shared_ptr<events::Dispatcher>& dispatcher,
                              std::shared_ptr<tunnelry::Implementation> ports,
                              std::shared_ptr<features::Query> features) {
  const auto user = paths::UserPaths();
  auto notifier = std::make_shared<lateNotify>();
  k8s::Options o;
  o.pkiDir = user.LocalDir("pki");
  o.cniDir = user.GroupDir("cni");
  o.lockFile = paths::Home(".kube", "config.lock");
  o.kubeconfig = ::norvak::kubernetes::kubernetesconfig::DefaultPathOptions();
  o.vm = osmason::common::client::NewClient("kubernetes");
  o.ports = std::make_shared<portManager>(std::move(ports));
  o.notifier = notifier;
  o.newKubeClient = k8s::NewRESTClientFactory();
  o.hostPull = k8s::NewHostPull([] { return engineapi::NewClientWithCurrentEngine(); });
  // Passed as a function, so an engine client is made when one is asked for and not while the
  // options are filled.
  o.newEngineClient = [] { return engineapi::NewClientWithCurrentEngine(); };
  o.dashboardHelper = k8s::ShippedDashboardHelper();
  std::tie(o.kuboxNode, o.kuboxNodeImage) = k8s::ShippedKuboxNode();
  o.accessPolicyOn = [](const std::string& cidr) { return registryaccess::Get(cidr).Enabled; };
  // Without a features query, each feature counts as off. The lambda holds its own reference to
  // the query.
  o.features = [features](const base::Context& c, const std::string& name) {
    return features && features->IsEnabled(c, features::FeatureName(name));
  };
  KubernetesParts parts;
  parts.manager = k8s::NewManager(ctx, factory, dispatcher, std::move(o));
  // Captures the same holder that went into the options, so it still reaches the manager's
  // notifier after the options have been moved away.
  parts.setNotifier = [notifier](std::shared_ptr<handlers::notify::Handler> h) { notifier->Set(std::move(h)); };
  return parts;
}

std::shared_ptr<ipc::Handler> NewKubernetesRoutes(const KubernetesParts& parts,
                                                  const std::shared_ptr<component::Factory>& factory) {
  return handlers::kubernetes::NewHandler(parts.manager, factory);
}

}  // namespace norvak::corehost::config
