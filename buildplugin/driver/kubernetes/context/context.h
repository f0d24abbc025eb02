// Where a Kubernetes builder node finds its cluster: a "kubernetes://" endpoint naming a
// kubeconfig file (the user's by the usual rules otherwise), or a command-line context whose
// "kubernetes" endpoint describes the cluster, with its TLS files from the context store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/describe.h"
#include "base/result.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/context/store/store.h"
#include "cli/context/tlsdata.h"
#include "common/pkg/kubernetes/client/client.h"

namespace norvak::buildplugin::driver::kubernetes::context {

inline constexpr const char* KubernetesEndpoint = "kubernetes";

// The cluster's client configuration and namespace.
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual base::Result<norvak::kubernetes::client::RESTConfig> RESTConfig() = 0;
  // The namespace and whether it was overridden.
  virtual base::Result<std::pair<std::string, bool>> Namespace() = 0;
};
using ClientConfigPtr = std::shared_ptr<ClientConfig>;

// A password or token: stored and sent as it is, but no formatter prints it, so it cannot
// reach a log by a record's text.
class Secret {
 public:
  Secret() = default;
  Secret(std::string v) : v_(std::move(v)) {}  // NOLINT: a text becomes a secret where it is kept
  Secret(const char* v) : v_(v) {}  // NOLINT: as above
  const std::string& Reveal() const { return v_; }
  bool empty() const { return v_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string v_;
};

struct UsernamePassword {
  std::string Username;
  Secret Password;
};
BOOST_DESCRIBE_STRUCT(UsernamePassword, (), (Username, Password))
NORVAK_TAGS(UsernamePassword, {"Username", R"(json:"username,omitempty")"}, {"Password", R"(json:"password,omitempty")"})

struct EndpointMeta : cli::context::norvak::EndpointMetaBase {
  std::string DefaultNamespace;
  std::string ProxyURL;
  std::optional<context::UsernamePassword> UsernamePassword;
  Secret Token;
};
BOOST_DESCRIBE_STRUCT(EndpointMeta, (cli::context::norvak::EndpointMetaBase),
                      (DefaultNamespace, ProxyURL, UsernamePassword, Token))
NORVAK_TAGS(EndpointMeta, {"DefaultNamespace", R"(json:",omitempty")"}, {"ProxyURL", R"(json:",omitempty")"},
            {"UsernamePassword", R"(json:"usernamePassword,omitempty")"}, {"Token", R"(json:"token,omitempty")"})

struct Endpoint : EndpointMeta {
  std::optional<cli::context::TLSData> TLS;
  // A configuration of exactly this cluster, user and namespace.
  ClientConfigPtr KubernetesConfig() const;
};

// The endpoint a kubeconfig's context describes (its current one when kubeContext is empty),
// with its TLS material read in.
base::Result<Endpoint> FromKubeConfig(const std::string& path, const std::string& kubeContext,
                                      const std::string& namespaceOverride);
// The default context's "kubernetes" endpoint from the user's kubeconfig; none when it does not
// load.
base::Result<std::optional<cli::context::store::DefaultEndpoint>> ResolveDefault();
// Adds the endpoint type "kubernetes" to the context store's types.
void Register();

base::Result<Endpoint> WithTLSData(cli::context::store::Reader& s, const std::string& contextName, const EndpointMeta& m);

// The kubeconfig file path used when none is named: $KUBECONFIG as one path, else
// ~/.kube/config.
std::string DefaultKubeconfigPath();
// The file at path (the default path when empty), read when first used.
ClientConfigPtr NewKubernetesConfig(const std::string& path);
base::Result<ClientConfigPtr> ConfigFromEndpoint(const std::string& endpoint, cli::context::store::Reader* s);
base::Result<ClientConfigPtr> ConfigFromContext(const std::string& name, cli::context::store::Reader* s);

}  // namespace norvak::buildplugin::driver::kubernetes::context

namespace norvak::base::json {

template <>
struct Codec<buildplugin::driver::kubernetes::context::Secret> {
  static Error Encode(const buildplugin::driver::kubernetes::context::Secret& s, Writer& w) { return w.Value(s.Reveal()); }
  static Error Decode(std::string_view data, buildplugin::driver::kubernetes::context::Secret& s) {
    std::string v;
    if (auto err = Unmarshal(data, v)) return err;
    s = buildplugin::driver::kubernetes::context::Secret(std::move(v));
    return {};
  }
  static bool IsEmpty(const buildplugin::driver::kubernetes::context::Secret& s) { return s.empty(); }
};

}  // namespace norvak::base::json
