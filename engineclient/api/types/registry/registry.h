// Registry credentials, the engine's registry service configuration and registry results.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/json.h"
#include "base/result.h"
#include "engineclient/api/types/ocispec/descriptor.h"

namespace norvak::engineclient::api::types::registry {

// The request header that carries encoded credentials.
inline constexpr std::string_view AuthHeader = "X-Registry-Auth";

// Credentials for one registry. Secret-bearing: never log it.
struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string Auth;
  std::string Email;
  std::string ServerAddress;
  std::string IdentityToken;
  std::string RegistryToken;
  // For logs and messages: the secret fields show only whether they are set.
  std::string String() const;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthConfig, (),
                      (Username, Password, Auth, Email, ServerAddress, IdentityToken, RegistryToken))
NORVAK_TAGS(AuthConfig, {"Username", R"(json:"username,omitempty")"}, {"Password", R"(json:"password,omitempty")"},
            {"Auth", R"(json:"auth,omitempty")"}, {"Email", R"(json:"email,omitempty")"},
            {"ServerAddress", R"(json:"serveraddress,omitempty")"},
            {"IdentityToken", R"(json:"identitytoken,omitempty")"},
            {"RegistryToken", R"(json:"registrytoken,omitempty")"})

// The credentials as compact JSON in URL-safe, padded base64: the value of AuthHeader.
base::Result<std::string> EncodeAuthConfig(const AuthConfig& auth);

struct AuthenticateOKBody {
  std::string IdentityToken;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(AuthenticateOKBody, (), (IdentityToken, Status))

struct DistributionInspect {
  ocispec::Descriptor Descriptor;
  std::optional<std::vector<ocispec::Platform>> Platforms;
};
BOOST_DESCRIBE_STRUCT(DistributionInspect, (), (Descriptor, Platforms))

// An IP network, in JSON its CIDR text ("10.0.0.0/8"); decoding keeps only the network part.
class NetIPNet {
 public:
  NetIPNet() = default;
  static base::Result<NetIPNet> Parse(std::string_view cidr);
  std::string String() const;
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const NetIPNet&, const NetIPNet&) = default;

 private:
  std::array<uint8_t, 16> addr_{};
  int bits_ = 0;
  bool v4_ = false;
};

struct IndexInfo {
  std::string Name;
  std::optional<std::vector<std::string>> Mirrors;
  bool Secure = false;
  bool Official = false;
};
BOOST_DESCRIBE_STRUCT(IndexInfo, (), (Name, Mirrors, Secure, Official))

struct ServiceConfigFields {
  std::optional<std::vector<NetIPNet>> AllowNondistributableArtifactsCIDRs;
  std::optional<std::vector<std::string>> AllowNondistributableArtifactsHostnames;
  std::optional<std::vector<NetIPNet>> InsecureRegistryCIDRs;
  std::optional<std::map<std::string, std::optional<IndexInfo>>> IndexConfigs;
  std::optional<std::vector<std::string>> Mirrors;
};
BOOST_DESCRIBE_STRUCT(ServiceConfigFields, (),
                      (AllowNondistributableArtifactsCIDRs, AllowNondistributableArtifactsHostnames,
                       InsecureRegistryCIDRs, IndexConfigs, Mirrors))
NORVAK_TAGS(ServiceConfigFields, {"AllowNondistributableArtifactsCIDRs", R"(json:",omitempty")"},
            {"AllowNondistributableArtifactsHostnames", R"(json:",omitempty")"})

// The engine's registry service configuration. Written with sorted keys; the two legacy fields are
// written as null when present and left out when absent, whatever they hold.
struct ServiceConfig : ServiceConfigFields {
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data) {
    return base::json::Unmarshal(data, static_cast<ServiceConfigFields&>(*this));
  }
};

struct SearchResult {
  int StarCount = 0;
  bool IsOfficial = false;
  std::string Name;
  bool IsAutomated = false;
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(SearchResult, (), (StarCount, IsOfficial, Name, IsAutomated, Description))
NORVAK_TAGS(SearchResult, {"StarCount", R"(json:"star_count")"}, {"IsOfficial", R"(json:"is_official")"},
            {"Name", R"(json:"name")"}, {"IsAutomated", R"(json:"is_automated")"},
            {"Description", R"(json:"description")"})

}  // namespace norvak::engineclient::api::types::registry
