// The context "default", computed from the options and the environment and never stored, in
// front of the real context store; and the metadata record this library keeps for every context.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/context/store/store.h"

namespace norvak::cli::command {

inline constexpr const char* DefaultContextName = "default";
// Marker keys among a context's additional metadata fields, written by the product's cloud
// services and read by whatever must treat such a context apart (the builders among them).
inline constexpr std::string_view CadenzaMetadataKey = "cadenza.norvak.com";
inline constexpr std::string_view CloudMetadataKey = "cloud.norvak.com";

// A context's own metadata: a description and every other member as stored.
struct NorvakContext {
  std::string Description;
  std::optional<std::map<std::string, base::json::RawMessage>> AdditionalFields;
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const NorvakContext&, const NorvakContext&) = default;
};

struct DefaultContext {
  context::store::Metadata Meta;
  context::store::ContextTLSData TLS;
};
using DefaultContextResolver = std::function<base::Result<DefaultContext>()>;

// What the default context is computed from: the host options (-H) and the TLS options.
struct DefaultContextOptions {
  std::vector<std::string> Hosts;
  bool TLS = false;
  std::string CAFile, CertFile, KeyFile;
  bool SkipTLSVerify = false;
};

context::store::Config DefaultContextStoreConfig();
base::Result<DefaultContext> ResolveDefaultContext(const DefaultContextOptions& opts,
                                                   const context::store::Config& config);
// The engine endpoint of the default context: the host from the options or NORVAK_HOST, the TLS
// files named in the options.
base::Result<context::norvak::Endpoint> resolveDefaultNorvakEndpoint(const DefaultContextOptions& opts);
base::Result<std::string> getServerHost(const std::vector<std::string>& hosts, bool tls);

class ContextStoreWithDefault : public context::store::Store {
 public:
  ContextStoreWithDefault(std::unique_ptr<context::store::Store> store, DefaultContextResolver resolver)
      : store_(std::move(store)), resolver_(std::move(resolver)) {}
  base::Error CreateOrUpdate(const context::store::Metadata& meta) override;
  base::Result<context::store::Metadata> GetMetadata(std::string_view name) override;
  context::store::StorageInfo GetStorageInfo(std::string_view contextName) override;
  base::Result<std::string> GetTLSData(std::string_view contextName, std::string_view endpointName,
                                       std::string_view fileName) override;
  base::Result<std::vector<context::store::Metadata>> List() override;
  base::Result<std::map<std::string, context::store::EndpointFiles>> ListTLSFiles(std::string_view name) override;
  base::Error Remove(std::string_view name) override;
  base::Error ResetEndpointTLSMaterial(std::string_view contextName, std::string_view endpointName,
                                       const context::store::EndpointTLSData* data) override;
  base::Error ResetTLSMaterial(std::string_view name, const context::store::ContextTLSData* data) override;

 private:
  std::unique_ptr<context::store::Store> store_;
  DefaultContextResolver resolver_;
};

}  // namespace norvak::cli::command
