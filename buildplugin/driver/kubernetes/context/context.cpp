#include "buildplugin/driver/kubernetes/context/context.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "platform/env.h"

namespace norvak::buildplugin::driver::kubernetes::context {

namespace {

namespace kc = norvak::kubernetes::kubernetesconfig;
namespace kclient = norvak::kubernetes::client;

// A member of an entry; an entry that is no map (a user written as a bare word) has none.
std::string scalar(const YAML::Node& n, const char* key) {
  // yaml-cpp throws when a scalar is subscripted, so the map check has to come before the lookup.
  if (!n.IsMap()) return "";
  const YAML::Node v = n[key];
  // v is tested first: yaml-cpp throws if the type of a missing key's node is asked for. A list or
  // a map under the key also reads as "".
  return v && v.IsScalar() ? v.Scalar() : "";
}

// A member given inline (base64 "<key>-data") or as a file, relative to the kubeconfig's folder.
base::Result<std::string> material(const kc::Entry& e, const char* key) {
  const YAML::Node& b = *e.Body;
  // Inline data wins over a file; an empty "-data" member counts as absent and falls through to
  // the file.
  if (std::string data = scalar(b, (std::string(key) + "-data").c_str()); !data.empty()) {
    auto d = base::Base64Decode(data);
    if (!d.ok()) return base::Errorf("%s-data: %w", key, d.error());
    return *d;
  }
  std::string file = scalar(b, key);
  // Neither form present is a success with empty text, which callers take as "not configured".
  // Errors are left for data that does not decode and files that cannot be read.
  if (file.empty()) return std::string();
  // With Origin /home/me/.kube/config, "ca.pem" becomes /home/me/.kube/ca.pem. Without an Origin a
  // relative name is left to the process's working directory.
  if (!file.starts_with("/") && !e.Origin.empty()) file = (std::filesystem::path(e.Origin).parent_path() / file).string();
  return base::ReadFile(file);
}

// A kubeconfig loaded by the usual rules (an explicit file alone when one is named), with an
// optional context and namespace of its own.
class kubeconfigClientConfig final : public ClientConfig {
 public:
  kubeconfigClientConfig(kc::PathOptions rules, std::string explicitPath, std::string context, std::string ns)
      : rules_(std::move(rules)), explicit_(std::move(explicitPath)), context_(std::move(context)), ns_(std::move(ns)) {}

  // Follows the selected context to its cluster and user entries. A missing cluster or server is
  // an error, while a missing user just leaves the credentials empty. The parsed kubeconfig is
  // cached by load(), but certificate, key and token files are read again on each call.
  base::Result<kclient::RESTConfig> RESTConfig() override {
    auto c = load();
    if (!c.ok()) return c.error();
    // ctx points into c, so c has to stay alive for as long as the entry is used.
    auto ctx = contextEntry(*c);
    if (!ctx.ok()) return ctx.error();
    const YAML::Node& body = *(*ctx)->Body;
    auto cluster = c->Clusters.find(scalar(body, "cluster"));
    if (cluster == c->Clusters.end()) {
      return base::Errorf("invalid configuration: context was not found for specified context: %s", name(*c));
    }
    norvak::kubernetes::client::RESTConfig r;
    const YAML::Node& cl = *cluster->second.Body;
    r.Host = scalar(cl, "server");
    if (r.Host.empty()) return base::Error::New("invalid configuration: no server found for cluster " + cluster->first);
    // Compared as text: just the exact spelling "true" turns verification off, so "True" or "yes"
    // leaves it on.
    r.Insecure = scalar(cl, "insecure-skip-tls-verify") == "true";
    r.ProxyURL = scalar(cl, "proxy-url");
    auto ca = material(cluster->second, "certificate-authority");
    if (!ca.ok()) return ca.error();
    r.CAData = *ca;
    if (auto user = c->Users.find(scalar(body, "user")); user != c->Users.end()) {
      auto cert = material(user->second, "client-certificate");
      if (!cert.ok()) return cert.error();
      auto key = material(user->second, "client-key");
      if (!key.ok()) return key.error();
      r.CertData = *cert;
      r.KeyData = *key;
      const YAML::Node& u = *user->second.Body;
      r.BearerToken = scalar(u, "token");
      // An inline token takes precedence, and then the file is not even opened. Surrounding
      // whitespace such as a final newline is cut, as it would otherwise become part of the token.
      if (std::string file = scalar(u, "tokenFile"); r.BearerToken.empty() && !file.empty()) {
        auto t = base::ReadFile(file);
        if (!t.ok()) return t.error();
        r.BearerToken = std::string(base::TrimSpace(*t));
      }
      r.Username = scalar(u, "username");
      r.Password = scalar(u, "password");
    }
    return r;
  }

  // An override is returned without loading anything, and is the one case that reports true.
  // Otherwise a load failure is an error, but a context that cannot be found yields "default",
  // unlike in RESTConfig, which fails on it.
  base::Result<std::pair<std::string, bool>> Namespace() override {
    if (!ns_.empty()) return std::pair{ns_, true};
    auto c = load();
    if (!c.ok()) return c.error();
    auto ctx = contextEntry(*c);
    if (!ctx.ok()) return std::pair{std::string("default"), false};
    std::string ns = scalar(*(*ctx)->Body, "namespace");
    return std::pair{ns.empty() ? std::string("default") : ns, false};
  }

 private:
  // The lock is held for the whole load, so concurrent first callers parse the files once. Only a
  // success is cached; after a failure the next call tries again. Callers get their own copy of
  // the configuration.
  base::Result<kc::Config> load() {
    std::lock_guard g(mu_);
    if (loaded_) return *loaded_;
    kc::PathOptions rules = rules_;
    if (!explicit_.empty()) {
      struct stat st {};
      // A named file has to exist: stat turns a missing one into an error that carries the path
      // and the system's reason.
      if (::stat(explicit_.c_str(), &st) != 0) return base::PathErrno("stat", explicit_, errno);
      // Replaces the list in the local copy, so the named file stands alone there and rules_ stays
      // as it was given.
      rules.envFiles = {explicit_};
    }
    auto c = kc::LoadStartingConfig(rules);
    if (!c.ok()) return c.error();
    loaded_ = *c;
    return *c;
  }
  // The context asked for at construction wins over the file's current-context.
  std::string name(const kc::Config& c) const { return context_.empty() ? c.CurrentContext : context_; }
  // The returned pointer refers into c.Contexts and is valid no longer than the c passed in.
  base::Result<const kc::Entry*> contextEntry(const kc::Config& c) const {
    const std::string n = name(c);
    if (n.empty()) return base::Error::New("invalid configuration: no configuration has been provided");
    auto it = c.Contexts.find(n);
    if (it == c.Contexts.end()) return base::Errorf("context %q does not exist", n);
    return &it->second;
  }

  kc::PathOptions rules_;
  std::string explicit_, context_, ns_;
  std::mutex mu_;
  // Guarded by mu_; empty until the first successful load and not reset afterwards.
  std::optional<kc::Config> loaded_;
};

// One cluster, user and namespace, made in memory.
class staticClientConfig final : public ClientConfig {
 public:
  staticClientConfig(norvak::kubernetes::client::RESTConfig r, std::string ns) : r_(std::move(r)), ns_(std::move(ns)) {}
  base::Result<norvak::kubernetes::client::RESTConfig> RESTConfig() override {
    // Checked on use rather than at construction, so an endpoint without a host still yields an
    // object whose Namespace works.
    if (r_.Host.empty()) return base::Error::New("invalid configuration: no server found for cluster cluster");
    return r_;
  }
  base::Result<std::pair<std::string, bool>> Namespace() override {
    // The flag is false even for a stored namespace: it is the context's own setting, not an
    // override.
    return std::pair{ns_.empty() ? std::string("default") : ns_, false};
  }

 private:
  norvak::kubernetes::client::RESTConfig r_;
  std::string ns_;
};

// The user's folder as the Kubernetes client finds it: $HOME, else the account's.
std::string userHome() {
  if (std::string home = platform::Getenv("HOME"); !home.empty()) return home;
  // getpwuid returns null when the user id has no account entry; the empty result then makes
  // DefaultKubeconfigPath use a relative path.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

// Copies the values out, so later changes to the Endpoint do not reach the returned object. Unset
// TLS parts become empty strings, the reverse of what FromKubeConfig does, and the secrets are
// revealed into plain fields here.
ClientConfigPtr Endpoint::KubernetesConfig() const {
  norvak::kubernetes::client::RESTConfig r;
  r.Host = Host;
  r.Insecure = SkipTLSVerify;
  r.ProxyURL = ProxyURL;
  if (TLS) {
    r.CAData = TLS->CA.value_or("");
    r.CertData = TLS->Cert.value_or("");
    r.KeyData = TLS->Key.value_or("");
  }
  if (UsernamePassword) {
    r.Username = UsernamePassword->Username;
    r.Password = UsernamePassword->Password.Reveal();
  }
  r.BearerToken = Token.Reveal();
  return std::make_shared<staticClientConfig>(std::move(r), DefaultNamespace);
}

base::Result<Endpoint> WithTLSData(cli::context::store::Reader& s, const std::string& contextName, const EndpointMeta& m) {
  auto tls = cli::context::LoadTLSData(s, contextName, KubernetesEndpoint);
  if (!tls.ok()) return tls.error();
  Endpoint e;
  // Assigning through the base reference fills the EndpointMeta part alone; TLS is joined to it on
  // the next line.
  static_cast<EndpointMeta&>(e) = m;
  e.TLS = *tls;
  return e;
}

base::Result<Endpoint> FromKubeConfig(const std::string& path, const std::string& kubeContext,
                                      const std::string& namespaceOverride) {
  kubeconfigClientConfig cc(kc::PathOptions{}, path, kubeContext, namespaceOverride);
  // Both calls go to the same object, so the kubeconfig is parsed once and namespace and cluster
  // come from the same reading.
  auto ns = cc.Namespace();
  if (!ns.ok()) return ns.error();
  auto r = cc.RESTConfig();
  if (!r.ok()) return r.error();
  Endpoint e;
  e.Host = r->Host;
  e.SkipTLSVerify = r->Insecure;
  e.DefaultNamespace = ns->first;
  e.ProxyURL = r->ProxyURL;
  if (!r->Username.empty() || !r->Password.empty()) e.UsernamePassword = context::UsernamePassword{r->Username, r->Password};
  e.Token = r->BearerToken;
  // TLS stays unset when all three parts are empty, and otherwise holds just the non-empty ones. A
  // kubeconfig with an authority but no client certificate gives CA alone.
  if (!r->CAData.empty() || !r->KeyData.empty() || !r->CertData.empty()) {
    cli::context::TLSData tls;
    if (!r->CAData.empty()) tls.CA = r->CAData;
    if (!r->KeyData.empty()) tls.Key = r->KeyData;
    if (!r->CertData.empty()) tls.Cert = r->CertData;
    e.TLS = tls;
  }
  return e;
}

base::Result<std::optional<cli::context::store::DefaultEndpoint>> ResolveDefault() {
  auto e = FromKubeConfig(DefaultKubeconfigPath(), "", "");
  // Whatever goes wrong, be it a missing file, an unknown cluster or an unreadable certificate,
  // comes back as a success holding no endpoint.
  if (!e.ok()) return std::optional<cli::context::store::DefaultEndpoint>();
  cli::context::store::DefaultEndpoint d;
  // The cast cuts the Endpoint down to its metadata; the TLS material travels separately in d.TLS.
  d.Endpoint = std::make_shared<cli::context::store::Typed<EndpointMeta>>(static_cast<const EndpointMeta&>(*e));
  if (e->TLS) d.TLS = cli::context::ToStoreTLSData(e->TLS);
  return std::optional(d);
}

void Register() {
  cli::context::store::RegisterEndpointType(
      {KubernetesEndpoint, [] { return std::make_shared<cli::context::store::Typed<EndpointMeta>>(); }, ResolveDefault});
}

std::string DefaultKubeconfigPath() {
  if (std::string env = platform::Getenv("KUBECONFIG"); !env.empty()) return env;
  const std::string home = userHome();
  // HOME=/home/me gives /home/me/.kube/config; with no home at all the path is relative to the
  // working directory.
  return home.empty() ? ".kube/config" : home + "/.kube/config";
}

// The path handed on is not empty, so load() treats it as an explicit file: one that is missing
// fails on first use, not here.
ClientConfigPtr NewKubernetesConfig(const std::string& path) {
  return std::make_shared<kubeconfigClientConfig>(kc::PathOptions{}, path.empty() ? DefaultKubeconfigPath() : path, "", "");
}

base::Result<ClientConfigPtr> ConfigFromEndpoint(const std::string& endpoint, cli::context::store::Reader* s) {
  if (endpoint.starts_with("kubernetes://")) {
    auto u = base::ParseURL(endpoint);
    if (!u.ok()) return u.error();
    kc::PathOptions rules = kc::PathOptionsForHome(userHome());
    std::string explicitPath;
    auto q = u->Query();
    // A missing parameter and an empty one ("?kubeconfig=") both mean that no file was named, and
    // the rules built from the home folder apply.
    if (auto it = q.find("kubeconfig"); it != q.end() && !it->second.empty() && !it->second.front().empty()) {
      explicitPath = it->second.front();
      rules.envFiles.push_back(explicitPath);
    }
    auto cc = std::make_shared<kubeconfigClientConfig>(rules, explicitPath, "", "");
    // The endpoint's configuration is loaded now: a file that does not load fails here.
    if (auto ns = cc->Namespace(); !ns.ok()) return ns.error();
    return ClientConfigPtr(cc);
  }
  return ConfigFromContext(endpoint, s);
}

base::Result<ClientConfigPtr> ConfigFromContext(const std::string& name, cli::context::store::Reader* s) {
  if (!s) return base::Errorf("context %q: no context store", name);
  auto meta = s->GetMetadata(name);
  if (!meta.ok()) return meta.error();
  auto ep = meta->Endpoints.find(KubernetesEndpoint);
  // m is null both when the context has no such endpoint and when As finds no EndpointMeta in it;
  // either way the user's kubeconfig is used.
  const EndpointMeta* m = ep == meta->Endpoints.end() ? nullptr : cli::context::store::As<EndpointMeta>(ep->second);
  if (!m) return NewKubernetesConfig("");
  auto joined = WithTLSData(*s, name, *m);
  if (!joined.ok()) return joined.error();
  return joined->KubernetesConfig();
}

}  // namespace norvak::buildplugin::driver::kubernetes::context
