#include <algorithm>

#include "base/atoi.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "buildplugin/driver/kubernetes/driver_internal.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"

namespace norvak::buildplugin::driver::kubernetes {

namespace {

constexpr const char* kServiceAccount = "/var/run/secrets/kubernetes.io/serviceaccount";

base::Result<std::vector<manifest::Toleration>> parseTolerations(const std::string& value) {
  std::vector<manifest::Toleration> out;
  for (const auto& item : base::Split(value, ";")) {
    manifest::Toleration t;
    for (const auto& field : base::Split(item, ",")) {
      auto kv = base::Split(field, "=");
      if (kv.size() != 2) continue;
      const std::string &k = kv[0], &v = kv[1];
      if (k == "key") {
        t.Key = v;
      } else if (k == "value") {
        t.Value = v;
      } else if (k == "operator") {
        t.Operator = v;
      } else if (k == "effect") {
        t.Effect = v;
      } else if (k == "tolerationSeconds") {
        auto n = base::ParseInt<int64_t>(v);
        if (!n.ok()) return n.error();
        t.TolerationSeconds = *n;
      } else {
        return base::Errorf("invalid tolaration %q", value);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

class factory final : public Factory {
 public:
  explicit factory(ClientConfigPtr cc = nullptr) : cc_(std::move(cc)) {}
  std::string Name() const override { return std::string(kDriverName); }
  std::string Usage() const override { return std::string(kDriverName); }
  int Priority(const base::Context&, const std::string&, const APIClient& api, const Headers&) override {
    return api ? 40 : 80;
  }
  bool AllowsInstances() const override { return true; }
  base::Result<std::unique_ptr<Driver>> New(const base::Context& ctx, const InitConfig& cfg) override;

 private:
  ClientConfigPtr cc_;
};

base::Result<std::unique_ptr<Driver>> factory::New(const base::Context&, const InitConfig& cfg) {
  ClientConfigPtr cc = cc_;
  if (!cc) {
    auto fromEndpoint = context::ConfigFromEndpoint(cfg.EndpointAddr, cfg.ContextStore);
    if (fromEndpoint.ok()) {
      cc = *fromEndpoint;
    } else if (auto fromDefault = context::ConfigFromEndpoint("default", cfg.ContextStore); fromDefault.ok()) {
      cc = *fromDefault;
    } else {
      logger::Component("kubernetes").Errorf("%s", fromDefault.error().Message());
    }
    const bool usable = cc && cc->RESTConfig().ok();
    if (!usable && !platform::Getenv("KUBERNETES_SERVICE_HOST").empty() &&
        base::ReadFile(std::string(kServiceAccount) + "/token").ok()) {
      logger::Component("kubernetes").Debugf("using kube config in cluster");
      cc = std::make_shared<ClientConfigInCluster>();
    }
    if (!cc) return base::Errorf("%s driver requires kubernetes API access", kDriverName);
  }
  auto name = millctlNameToDeploymentName(cfg.Name);
  if (!name.ok()) return name.error();
  auto ns = cc->Namespace();
  if (!ns.ok()) return base::Wrap(ns.error(), "cannot determine Kubernetes namespace, specify manually");
  auto rest = cc->RESTConfig();
  if (!rest.ok()) return rest.error();
  auto client = norvak::kubernetes::client::Client::New(*rest);
  if (!client.ok()) return client.error();
  auto opts = processDriverOpts(*name, ns->first, cfg);
  if (!opts.ok()) return opts.error();
  auto manifests = manifest::NewDeployment(opts->deployment);
  if (!manifests.ok()) return manifests.error();
  auto d = std::make_unique<kubernetesDriver>();
  d->cfg = cfg;
  d->factory = shared_from_this();
  d->clientConfig = cc;
  d->minReplicas = opts->deployment.Replicas;
  d->deployment = manifests->Deployment;
  d->configMaps = manifests->ConfigMaps;
  d->client = *client;
  d->ns = opts->ns;
  d->defaultLoad = opts->defaultLoad;
  d->timeout = opts->timeout;
  podchooser::PodClient pods{d->client, d->ns};
  if (opts->loadbalance == "random") {
    auto c = std::make_shared<podchooser::RandomPodChooser>();
    c->Pods = pods;
    c->Deployment = d->deployment;
    d->podChooser = c;
  } else {
    auto c = std::make_shared<podchooser::StickyPodChooser>();
    c->Key = cfg.ContextPathHash;
    c->Pods = pods;
    c->Deployment = d->deployment;
    d->podChooser = c;
  }
  return std::unique_ptr<Driver>(std::move(d));
}

}  // namespace

void Init() {
  RegisterOnce<factory>();
  context::Register();
}

FactoryPtr NewFactoryWithConfig(ClientConfigPtr cc) { return std::make_shared<factory>(std::move(cc)); }

base::Result<std::string> millctlNameToDeploymentName(std::string_view name) {
  auto n = ParseBuilderName(name);
  if (!n.ok()) return n.error();
  std::string out = *n;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

base::Result<std::map<std::string, std::string>> splitMultiValues(std::string_view in, std::string_view itemsep,
                                                                  std::string_view kvsep) {
  while (!in.empty() && in.front() == '"') in.remove_prefix(1);
  while (!in.empty() && in.back() == '"') in.remove_suffix(1);
  std::map<std::string, std::string> out;
  for (const auto& item : base::Split(in, itemsep)) {
    auto kv = base::Split(item, kvsep);
    if (kv.size() != 2) return base::Errorf("invalid key-value pair: %s", item);
    out[kv[0]] = kv[1];
  }
  return out;
}

base::Result<driverOpts> processDriverOpts(const std::string& deploymentName, const std::string& ns, const InitConfig& cfg) {
  driverOpts o;
  manifest::DeploymentOpt& d = o.deployment;
  d.Name = deploymentName;
  d.Image = DefaultImage;
  d.Replicas = 1;
  d.CraftmillFlags = cfg.CraftmilldFlags;
  d.ConfigFiles = cfg.Files;
  d.Platforms = cfg.Platforms;
  d.Qemu.Image = DefaultQemuImage;
  o.loadbalance = "sticky";
  o.ns = ns;
  o.timeout = std::chrono::seconds(120);
  const bool imageGiven = cfg.DriverOpts.contains("image");
  auto parseBool = [](const std::string& v, bool& out) -> base::Error {
    auto b = base::ParseBool(v);
    if (!b.ok()) return b.error();
    out = *b;
    return {};
  };
  auto multi = [](const std::string& v, const char* what, std::map<std::string, std::string>& out) -> base::Error {
    auto m = splitMultiValues(v, ",", "=");
    if (!m.ok()) return base::Wrap(m.error(), what);
    out = *m;
    return {};
  };
  for (const auto& [k, v] : cfg.DriverOpts) {
    base::Error err;
    if (k == "image") {
      if (!v.empty()) d.Image = v;
    } else if (k == "namespace") {
      o.ns = v;
    } else if (k == "replicas") {
      auto n = base::Atoi<int>(v);
      if (!n.ok()) return n.error();
      d.Replicas = *n;
    } else if (k == "rootless") {
      err = parseBool(v, d.Rootless);
      if (!err && !imageGiven) d.Image = DefaultRootlessImage;
    } else if (k == "loadbalance") {
      if (v != "random" && v != "sticky") return base::Errorf("invalid loadbalance %q", v);
      o.loadbalance = v;
    } else if (k == "labels") {
      err = multi(v, "cannot parse labels", d.CustomLabels);
    } else if (k == "annotations") {
      err = multi(v, "cannot parse annotations", d.CustomAnnotations);
    } else if (k == "nodeselector") {
      err = multi(v, "cannot parse node selector", d.NodeSelector);
    } else if (k == "tolerations") {
      auto t = parseTolerations(v);
      if (!t.ok()) return t.error();
      d.Tolerations = *t;
    } else if (k == "requests.cpu") {
      d.RequestsCPU = v;
    } else if (k == "requests.memory") {
      d.RequestsMemory = v;
    } else if (k == "requests.ephemeral-storage") {
      d.RequestsEphemeralStorage = v;
    } else if (k == "limits.cpu") {
      d.LimitsCPU = v;
    } else if (k == "limits.memory") {
      d.LimitsMemory = v;
    } else if (k == "limits.ephemeral-storage") {
      d.LimitsEphemeralStorage = v;
    } else if (k == "schedulername") {
      d.SchedulerName = v;
    } else if (k == "serviceaccount") {
      d.ServiceAccountName = v;
    } else if (k == "timeout") {
      auto t = base::ParseDuration(v);
      if (!t.ok()) return base::Wrap(t.error(), "cannot parse timeout");
      o.timeout = *t;
    } else if (k == "qemu.install") {
      err = parseBool(v, d.Qemu.Install);
    } else if (k == "qemu.image") {
      if (!v.empty()) d.Qemu.Image = v;
    } else if (k == "default-load") {
      err = parseBool(v, o.defaultLoad);
    } else {
      return base::Errorf("invalid driver option %s for driver %s", k, kDriverName);
    }
    if (err) return err;
  }
  return o;
}

base::Result<norvak::kubernetes::client::RESTConfig> ClientConfigInCluster::RESTConfig() {
  const std::string host = platform::Getenv("KUBERNETES_SERVICE_HOST"), port = platform::Getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::Error::New("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  auto token = base::ReadFile(std::string(kServiceAccount) + "/token");
  if (!token.ok()) return token.error();
  auto ca = base::ReadFile(std::string(kServiceAccount) + "/ca.crt");
  if (!ca.ok()) return ca.error();
  norvak::kubernetes::client::RESTConfig r;
  r.Host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  r.BearerToken = std::string(base::TrimSpace(*token));
  r.CAData = *ca;
  return r;
}

base::Result<std::pair<std::string, bool>> ClientConfigInCluster::Namespace() {
  auto ns = base::ReadFile(std::string(kServiceAccount) + "/namespace");
  if (!ns.ok()) return ns.error();
  return std::pair{std::string(base::TrimSpace(*ns)), true};
}

}  // namespace norvak::buildplugin::driver::kubernetes
