// The engine endpoint of a context, stored under the endpoint name "norvak".
#pragma once

#include <string>

#include "base/describe.h"
#include "base/result.h"
#include "cli/context/store/store.h"
#include "cli/context/tlsdata.h"
#include "common/pkg/httpclient/tls.h"
#include "engineclient/client/client.h"

namespace norvak::cli::context::norvak {

inline constexpr const char* NorvakEndpoint = "norvak";

struct EndpointMetaBase {
  std::string Host;
  bool SkipTLSVerify = false;
  friend bool operator==(const EndpointMetaBase&, const EndpointMetaBase&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointMetaBase, (), (Host, SkipTLSVerify))
NORVAK_TAGS(EndpointMetaBase, {"Host", R"(json:",omitempty")"})
using EndpointMeta = EndpointMetaBase;

base::Result<EndpointMeta> EndpointFromContext(const store::Metadata& metadata);

// An engine endpoint with its TLS material (absent: none stored).
struct Endpoint : EndpointMeta {
  std::optional<TLSData> TLS;
  // The engine client options of this endpoint: its host, TLS configuration and API version.
  base::Result<std::vector<engineclient::client::Opt>> ClientOpts() const;
  // Absent without TLS material and with verification on.
  base::Result<std::shared_ptr<httpclient::TLSConfig>> tlsConfig() const;

 private:
  base::Error hostOpts(std::vector<engineclient::client::Opt>& result) const;
};

base::Result<Endpoint> WithTLSData(store::Reader& s, std::string_view contextName, const EndpointMeta& m);

}  // namespace norvak::cli::context::norvak
