// The driver of builder nodes whose build engine the remote build service runs: a builder of the
// service is "<account>/<builder>", each node one engine instance of it, reached over gRPC with
// TLS and a bearer token on every call, and its results pulled into the local engine by digest.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/client/solve.h"
#include "buildplugin/driver/cloud/auth.h"
#include "buildplugin/driver/driver.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "buildplugin/util/progress/progress.h"
#include "common/pkg/httpclient/tls.h"
#include "engineclient/api/types/system/info.h"

namespace norvak::buildplugin::driver::cloud {

inline constexpr std::string_view kDriverName = "cloud";

// The service's addresses, when a builder's options name none.
inline constexpr std::string_view kDefaultAddress = "tcp://cadenza.norvak.cloud:443";
inline constexpr std::string_view kDefaultAuthHost = "https://auth.norvak.io";
inline constexpr std::string_view kDefaultAuthEntry = "https://index.norvak.io/v1/";
inline constexpr std::string_view kDefaultHubHost = "https://hub.norvak.com";

// The domains whose hosts may receive the user's credentials and builds.
inline constexpr std::string_view kAllowedDomains[] = {"localhost", "norvak.io", "norvak.com", "norvak.cloud"};

// Registers the factory under "cloud"; once is enough, again changes nothing.
void Init();

struct tlsOpts {
  bool insecure = false;
  std::string serverName;
  std::string caCert;
};

// One node of a cloud builder.
class Driver final : public driver::Driver {
 public:
  Driver(FactoryPtr f, InitConfig cfg) : factory_(std::move(f)), cfg_(std::move(cfg)) {}

  base::Error Bootstrap(const base::Context&, const Logger&) override { return {}; }
  base::Result<BuildClient> Client(const base::Context& ctx,
                                   const std::vector<buildengine::client::ClientOptPtr>& opts) override;
  const InitConfig& Config() const override { return cfg_; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context&) override {
    return base::Error::New("cloud driver does not support dialing");
  }
  std::shared_ptr<driver::Factory> Factory() const override { return factory_; }
  std::map<Feature, bool> Features(const base::Context&) override;
  base::Result<std::string> HostGatewayIP(const base::Context&) override {
    return base::Error::New("host-gateway is not supported by the cloud driver");
  }
  base::Result<driver::Info> Info(const base::Context& ctx) override;
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string(); }

  // The build's exports with those that would send the image back as an archive turned into
  // exports that leave it with the service, when the local engine can pull it from there.
  std::vector<buildengine::client::ExportEntry> CheckCloudPull(const base::Context& ctx,
                                                                util::norvakutil::Client& engine,
                                                                std::vector<buildengine::client::ExportEntry> exports,
                                                                const std::vector<std::string>& tags);
  // Pulls the built image (descriptor: Base64 of its JSON content descriptor) into the local
  // engine and gives it the tags.
  base::Error CloudPull(const base::Context& ctx, const std::string& descriptor, const std::string& platform,
                        util::norvakutil::Client& engine, const std::vector<std::string>& tags,
                        util::progress::SubLogger& l);

  // The TLS settings of the status probe.
  base::Result<std::shared_ptr<httpclient::TLSConfig>> tlsConfig() const;

  bool defaultLoad = false;
  std::string builder;
  std::string address;
  tlsOpts tls;
  std::shared_ptr<tokenSource> tokens;
  std::shared_ptr<const std::vector<std::string>> headers;

 private:
  FactoryPtr factory_;
  InitConfig cfg_;
};

// The version text sent to the service.
std::string getMillctlVersion();
// Where the user works: "run-cloud", "local", the name of a CI service or "ci".
std::string getUserContext(const std::vector<std::string>& environ, const InitConfig& cfg);
// "memory_bytes=...&num_cpu=..." of this host.
std::string getHostInfo();
// The CI variables that are set, as a query text.
std::string getEnvironment(const std::vector<std::string>& environ);
// Refuses a URL whose host lies outside the service's domains.
base::Error verifyDomain(std::string_view url);
// The request metadata of the process's first cloud driver, as alternating key and value.
std::vector<std::string> makeHeaders(const std::vector<std::string>& environ, const InitConfig& cfg);

// One engine instance of a builder group, as the account service lists it.
struct CloudBuilder {
  std::string Name;
  std::string Platform;
  std::string Endpoint;
  // The architecture of a two-part platform ("linux/amd64": "amd64"); empty otherwise.
  std::string Arch() const;
};

// The instances of the group "<account>/<group>", amd64 first.
base::Result<std::vector<CloudBuilder>> GetBuilderInstances(const base::Context& ctx, const std::string& group,
                                                            const std::map<std::string, std::string>& opts);
base::Result<std::vector<CloudBuilder>> getBuilderInstances(const base::Context& ctx, const std::string& group,
                                                            const std::string& baseURL, const std::string& token);
// The instances of an account service answer.
base::Result<std::vector<CloudBuilder>> decodeInstances(std::string_view body);

// Whether the local engine can pull an image with a registry token.
base::Result<bool> daemonSupportsRegistryTokenPull(const base::Context& ctx, util::norvakutil::Client& engine);
base::Result<bool> daemonInfoSupportsRegistryTokenPull(const engineclient::api::types::system::Info& info);

// Shows an engine's pull answer as one status per layer and waits for its end.
base::Error printMagicPull(httpclient::ReadCloser& body, util::progress::SubLogger& l);

}  // namespace norvak::buildplugin::driver::cloud
