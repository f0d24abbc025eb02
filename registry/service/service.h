// Where and how an image repository is reached: repository information, the registry
// mirrors and insecure registries of a service configuration, the v2 endpoints to try for a
// host with their TLS settings, and the ping that learns a registry's challenges.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/registry/registry.h"
#include "registry/client/auth/auth.h"
#include "registry/client/auth/challenge/challenge.h"
#include "registry/client/transport/transport.h"
#include "registry/registry.h"

namespace norvak::registry::service {

using IndexInfo = engineclient::api::types::registry::IndexInfo;
using AuthConfig = engineclient::api::types::registry::AuthConfig;

// The public registry's names, settings of the system.
inline constexpr std::string_view OfficialIndexName = "norvak.io";
inline constexpr std::string_view LegacyIndexHostname = "index.norvak.io";
inline constexpr std::string_view OfficialIndexServer = "https://index.norvak.io/v1/";
inline constexpr std::string_view OfficialV2Endpoint = "https://registry-1.norvak.io";

// An IP network of the insecure-registry list.
struct IPNet {
  std::string Text;            // as written back: "127.0.0.0/8"
  std::vector<uint8_t> IP;     // 4 or 16 bytes, masked
  int Bits = 0;
  bool Contains(const std::vector<uint8_t>& addr) const;
  static std::optional<IPNet> Parse(std::string_view cidr);
};

struct ServiceConfig {
  std::vector<IPNet> InsecureRegistryCIDRs;
  std::map<std::string, IndexInfo> IndexConfigs;
  std::vector<std::string> Mirrors;
};

struct APIEndpoint {
  bool Mirror = false;
  base::URL URL;
  bool Official = false;
  std::shared_ptr<httpclient::TLSConfig> TLSConfig;
  // Set when checks are off only because the host's name resolved into an insecure network:
  // connections then go only to addresses of those networks, so a resolver that answers one
  // address for the check and another for the dial cannot lead past verification.
  std::vector<IPNet> DialOnly;
};

struct RepositoryInfo {
  Named Name;  // without tag or digest
  IndexInfo Index;
  bool Official = false;
};

class PingResponseError : public base::ErrorImpl {
 public:
  explicit PingResponseError(base::Error e) : Err(std::move(e)) {}
  std::string Message() const override { return Err.Message(); }
  base::Error Unwrap() const override { return Err; }
  base::Error Err;
};

class Service {
 public:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  base::Result<std::vector<APIEndpoint>> LookupPullEndpoints(const std::string& hostname) const;
  base::Result<std::vector<APIEndpoint>> LookupPushEndpoints(const std::string& hostname) const;
  const ServiceConfig& Config() const { return config_; }

 private:
  base::Result<std::vector<APIEndpoint>> lookupV2Endpoints(const std::string& hostname, bool mirrors) const;
  mutable std::shared_mutex mu_;
  ServiceConfig config_;
};

base::Result<std::shared_ptr<Service>> NewService(const std::vector<std::string>& mirrors,
                                                  const std::vector<std::string>& insecure);
base::Result<ServiceConfig> NewServiceConfig(const std::vector<std::string>& mirrors,
                                             const std::vector<std::string>& insecure);

base::Result<RepositoryInfo> ParseRepositoryInfo(const Named& name);
base::Result<std::string> ValidateMirror(const std::string& mirror);
base::Result<std::string> ValidateIndexName(const std::string& name);
std::string GetAuthConfigKey(const IndexInfo& index);
// The certificates root, fixed by the first call.
std::string CertsDir();
base::Error ReadCertsDirectory(httpclient::TLSConfig& config, const std::string& dir);
// The folder name of a host's certificates: ":" dropped, "/" turned into "\".
std::string CleanPath(std::string_view host);
base::Error ValidateHostPort(const std::string& s);
// Loopback by name, literal or resolution.
bool IsInsecure(const std::string& host);

base::Result<std::shared_ptr<client::auth::challenge::Manager>> PingV2Registry(
    const base::URL& endpoint, std::shared_ptr<httpclient::RoundTripper> transport);

std::vector<client::transport::Modifier> Headers(const std::string& user_agent,
                                                 const std::optional<httpclient::Header>& extra);

// The credentials of one record, whatever the URL.
client::auth::Store NewStaticCredentialStore(std::optional<AuthConfig> config);

// A dial that goes only to addresses inside `allowed` (all addresses when it is empty).
httpclient::DialContextFunc RestrictedDialer(std::vector<IPNet> allowed, base::Duration connect_timeout);

}  // namespace norvak::registry::service
