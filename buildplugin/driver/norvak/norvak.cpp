/*
 * Drives the build engine inside a Norvak daemon, reached by upgrading connections of the daemon's
 * own API. The factory refuses configurations it cannot serve, sends Cadenza contexts to the cloud
 * driver with a rewritten configuration, and otherwise creates a driver. That driver opens build
 * clients over the upgraded connections and probes the engine's workers once for features and once
 * for the host gateway, keeping both answers. Starting, stopping and removing do nothing here, as
 * the daemon runs on its own.
 */
#include "buildplugin/driver/norvak/norvak.h"

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/semver.h"
#include "base/strings.h"
#include "buildengine/client/client.h"
#include "buildengine/util/tracing/tracing.h"
#include "cli/command/defaultcontext.h"
#include "cli/context/store/store.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "platform/env.h"
#include "platform/netconn/conn.h"

namespace norvak::buildplugin::driver::norvak {

namespace {

// The presence of this label on a worker, whatever its value, is what Features goes by.
constexpr std::string_view kSnapshotterLabel = "org.tavroproject.craftmill.worker.snapshotter";
constexpr std::string_view kHostGatewayLabel = "org.tavroproject.craftmill.worker.tavro.host-gateway-ip";

struct versionRow {
  const char* constraint;
  const char* craftmill;
};
// Order matters, because resolveCraftmillVersion takes the first row that matches. Many rows give
// only an upper bound and rely on earlier rows for the lower one, and broad rows such as ~20.10-0
// must follow the exact ones. So 20.10.22 gets v0.8.2+eeb7b65, while 20.10.24 drops through to
// v0.8+unknown. The -0 endings extend a bound to pre-releases.
constexpr versionRow tavroCraftmillVersions[] = {
    {">= 18.06.0-0, < 18.06.1-0", "v0.0.0+9acf51e"}, {">= 18.06.1-0, < 18.09.0-0", "v0.0.0+98f1604"},
    {">= 18.09.0-0, < 18.09.1-0", "v0.0.0+c7bb575"}, {"~18.09.1-0", "v0.3.3"},
    {"> 18.09.1-0, < 18.09.6-0", "v0.3.3+d9f7592"},  {">= 18.09.6-0, < 18.09.7-0", "v0.4.0+ed4da8b"},
    {">= 18.09.7-0, < 19.03.0-0", "v0.4.0+05766c5"}, {"<= 19.03.0-beta2", "v0.4.0+b302896"},
    {"<= 19.03.0-beta3", "v0.4.0+8818c67"},          {"<= 19.03.0-beta5", "v0.5.1+f238f1e"},
    {"< 19.03.2-0", "v0.5.1+1f89ec1"},               {"<= 19.03.2-beta1", "v0.6.1"},
    {">= 19.03.2-0, < 19.03.3-0", "v0.6.1+588c73e"}, {">= 19.03.3-0, < 19.03.5-beta2", "v0.6.2"},
    {"<= 19.03.5-rc1", "v0.6.2+ff93519"},            {"<= 19.03.5", "v0.6.3+928f3b4"},
    {"<= 19.03.6-rc1", "v0.6.3+926935b"},            {">= 19.03.6-rc2, < 19.03.7-0", "v0.6.3+57e8ad5"},
    {">= 19.03.7-0, < 19.03.9-0", "v0.6.4"},         {">= 19.03.9-0, < 19.03.13-0", "v0.6.4+a7d7b7f"},
    {"<= 19.03.13-beta2", "v0.6.4+da1f4bf"},         {"<= 19.03.14", "v0.6.4+df89d4d"},
    {"< 20.10.0", "v0.6.4+396bfe2"},                 {"20.10.0-0 - 20.10.2-0", "v0.8.1"},
    {">= 20.10.3-0, < 20.10.4-0", "v0.8.1+68bb095"}, {"20.10.4-0 - 20.10.6", "v0.8.2"},
    {"20.10.7-0 - 20.10.10-0", "v0.8.2+244e8cde"},   {"20.10.11-0 - 20.10.18-0", "v0.8.2+bc07b2b8"},
    {">= 20.10.19-0, < 20.10.20-0", "v0.8.2+3a1eeca5"}, {">= 20.10.20-0, < 20.10.21-0", "v0.8.2+c0149372"},
    {">= 20.10.21-0, <= 20.10.23", "v0.8.2+eeb7b65"}, {"~20.10-0", "v0.8+unknown"},
    {"~22.06-0", "v0.10.3"},                          {">= 23.0.0-0, < 23.0.1-0", "v0.10.6"},
    {"23.0.1", "v0.10.6+4f0ee09"},                    {">= 23.0.2-0, < 23.0.4-0", "v0.10.6+70f2ad5"},
    {">= 23.0.4-0, < 23.0.7-0", "v0.10.6+d52b2d5"},   {"~23-0", "v0.10+unknown"},
};

using engineclient::client::ClientPtr;

httpclient::Header headersOf(const Headers& meta) {
  httpclient::Header h;
  for (const auto& [key, values] : meta) {
    // Adds instead of setting, so a key with several values keeps them all.
    for (const auto& v : values) h.Add(key, v);
  }
  return h;
}

base::Result<std::unique_ptr<netconn::Conn>> upgrade(const ClientPtr& api, const base::Context& ctx,
                                                     std::string_view path, std::string_view proto,
                                                     const Headers& meta) {
  return engineclient::client::DialHijack(*api, ctx, path, proto, headersOf(meta));
}

// The command-line context record of an init configuration, when it carries one.
const cli::command::NorvakContext* norvakContext(const InitConfig& cfg) {
  // The pointer form of any_cast gives null for an empty or differently typed value where the
  // reference form would throw. The pointer refers into cfg, which must outlive its use.
  const auto* meta = std::any_cast<cli::context::store::Metadata>(&cfg.NorvakContextMetadata);
  if (meta == nullptr) return nullptr;
  return cli::context::store::As<cli::command::NorvakContext>(meta->Metadata);
}

base::Error notConnecting(const base::Error& engineErr) { return ErrNotConnecting.Wrap(engineErr.Message()); }

class factory;

// One driver per configuration. The feature and host gateway answers are cached per object, so a
// new driver probes again.
class norvakDriver : public Driver {
 public:
  norvakDriver(std::shared_ptr<driver::Factory> f, InitConfig cfg) : factory_(std::move(f)), cfg_(std::move(cfg)) {}

  base::Error Bootstrap(const base::Context&, const Logger&) override { return {}; }

  // Builds a client whose two dialers open upgraded connections on demand. They capture the API
  // handle, headers and context by value, since they may run after this call has returned.
  base::Result<BuildClient> Client(const base::Context& ctx,
                                   const std::vector<buildengine::client::ClientOptPtr>& opts) override {
    const ClientPtr api = cfg_.NorvakAPI;
    const Headers meta = cfg_.DialMeta;
    // The connections live as long as the context Client was given.
    std::vector<buildengine::client::ClientOptPtr> all = {
        buildengine::client::WithContextDialer([api, meta, ctx](const base::Context&, const std::string&) {
          // Uses the captured context, not the one the dialer is handed, so a connection does not
          // end with a shorter-lived dial context.
          return upgrade(api, ctx, "/grpc", "h2c", meta);
        }),
        buildengine::client::WithSessionDialer(
            [api](const base::Context& sctx, const std::string& proto, const Headers& sessionMeta) {
              // Sessions differ from the dialer above: they follow the context and headers of the
              // session, and DialMeta is not sent.
              return upgrade(api, sctx, "/session", proto, sessionMeta);
            }),
        buildengine::client::WithTracerDelegate(&buildengine::util::tracing::DefaultExporter())};
    // The caller's options come after the built-in ones.
    all.insert(all.end(), opts.begin(), opts.end());
    // The address stays empty because the context dialer above ignores it.
    auto c = buildengine::client::New(ctx, "", all);
    if (!c.ok()) return c.error();
    return BuildClient(std::move(*c));
  }

  const InitConfig& Config() const override { return cfg_; }

  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context& ctx) override {
    return upgrade(cfg_.NorvakAPI, ctx, "/grpc", "h2c", cfg_.DialMeta);
  }

  std::shared_ptr<driver::Factory> Factory() const override { return factory_; }

  // Probes the workers on the first call and answers later calls from the stored map. If the
  // client or the listing fails, snapshotter stays false and NorvakLoad is the one feature
  // reported as true; that answer is kept as well, so a later call does not retry.
  std::map<Feature, bool> Features(const base::Context& ctx) override {
    std::call_once(featuresOnce_, [&] {
      bool snapshotter = false;
      if (auto c = Client(ctx, {}); c.ok()) {
        if (auto workers = (*c)->ListWorkers(ctx); workers.ok()) {
          // One worker with the label is enough.
          for (const auto& w : *workers) snapshotter = snapshotter || w.Labels.contains(std::string(kSnapshotterLabel));
        }
        (*c)->Close().IgnoreError();  // a probe's client: nothing was sent that a close could lose
      }
      features_ = {{NorvakLoad, true},     {OCIExporter, snapshotter},   {NorvakExporter, snapshotter},
                   {CacheExport, snapshotter}, {MultiPlatform, snapshotter}, {DirectPush, snapshotter}};
    });
    return features_;
  }

  base::Result<std::string> HostGatewayIP(const base::Context& ctx) override {
    // Stores the whole result, errors included, so a failed first lookup is repeated to later
    // callers without another probe.
    std::call_once(hostGatewayOnce_, [&] { hostGateway_ = findHostGateway(ctx); });
    return hostGateway_;
  }

  // Asks for the server version just to see whether the daemon answers. A reply means running, and
  // a failure comes back as an error instead of another status.
  base::Result<driver::Info> Info(const base::Context& ctx) override {
    auto v = cfg_.NorvakAPI->ServerVersion(ctx);
    if (!v.ok()) return notConnecting(v.error());
    return driver::Info{.Status = Status::Running};
  }

  bool IsTavroDriver() const override { return true; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }

  base::Result<std::string> Version(const base::Context& ctx) override {
    auto v = cfg_.NorvakAPI->ServerVersion(ctx);
    if (!v.ok()) return notConnecting(v.error());
    // Daemons covered by the table get the engine version listed there. For others the daemon's
    // own version stands in: 24.0.5-tavro matches no row and gives 24.0.5.
    if (auto craftmill = resolveCraftmillVersion(v->Version); !craftmill.empty()) return craftmill;
    return std::string(base::TrimSuffix(v->Version, "-tavro"));
  }

 private:
  // The first worker with a non-empty gateway label decides. If its value is not an IP address the
  // search ends with an error and does not move on to the next worker.
  base::Result<std::string> findHostGateway(const base::Context& ctx) {
    auto c = Client(ctx, {});
    if (!c.ok()) return c.error();
    auto workers = (*c)->ListWorkers(ctx);
    (*c)->Close().IgnoreError();  // a probe's client: nothing was sent that a close could lose
    // Checked after the close, so the client is closed whether or not the listing worked.
    if (!workers.ok()) return base::Wrap(workers.error(), "listing workers");
    for (const auto& w : *workers) {
      auto it = w.Labels.find(std::string(kHostGatewayLabel));
      if (it == w.Labels.end() || it->second.empty()) continue;
      // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the parse result
      // matters; the label's text is returned as it is.
      unsigned char buf[16];
      if (::inet_pton(AF_INET, it->second.c_str(), buf) == 1 || ::inet_pton(AF_INET6, it->second.c_str(), buf) == 1) {
        return it->second;
      }
      return base::Errorf("failed to parse host-gateway IP: %s", it->second);
    }
    return base::Error::New("host-gateway IP not found");
  }

  std::shared_ptr<driver::Factory> factory_;
  InitConfig cfg_;
  std::once_flag featuresOnce_;
  std::map<Feature, bool> features_;
  std::once_flag hostGatewayOnce_;
  // A placeholder that the first HostGatewayIP call overwrites with a real answer or error.
  base::Result<std::string> hostGateway_ = base::Error::New("host-gateway IP not looked up");
};

// Hands creation over to the cloud factory, so the caller receives that factory's driver and no
// norvakDriver is made. Either step can fail, and the wrapping text tells which.
base::Result<std::unique_ptr<Driver>> cadenzaCloudRedirect(const base::Context& ctx, const InitConfig& cfg) {
  auto cloud = GetFactory("cloud", false);
  if (!cloud.ok()) return base::Wrap(cloud.error(), "getting cloud factory");
  auto redirected = cloudBuilderInitConfig(cfg);
  if (!redirected.ok()) return base::Wrap(redirected.error(), "initializing cloud builder config");
  return (*cloud)->New(ctx, *redirected);
}

class factory : public Factory {
 public:
  bool AllowsInstances() const override { return false; }
  std::string Name() const override { return std::string(kDriverName); }
  std::string Usage() const override { return std::string(kDriverName); }

  // Tests the daemon by making the same upgrade a build would use. The result is 10 if it succeeds
  // and 99 if there is no API or the upgrade fails, so a failure is not reported as an error.
  int Priority(const base::Context& ctx, const std::string&, const APIClient& api, const Headers& dialMeta) override {
    if (!api) return 99;
    auto conn = upgrade(api, ctx, "/grpc", "h2c", dialMeta);
    if (!conn.ok()) return 99;
    (*conn)->Close().IgnoreError();  // only the upgrade's answer was wanted
    return 10;
  }

  // Both checks come before the Cadenza redirect, so a Cadenza context also needs API access and
  // may not bring configuration files.
  base::Result<std::unique_ptr<Driver>> New(const base::Context& ctx, const InitConfig& cfg) override {
    if (!cfg.NorvakAPI) return base::Error::New("norvak driver requires norvak API access");
    if (!cfg.Files.empty()) {
      return base::Error::New("setting config file is not supported for norvak driver, use norvakd configuration file");
    }
    if (isCadenza(cfg)) return cadenzaCloudRedirect(ctx, cfg);
    // The driver shares ownership of its factory, which therefore must itself be held by a
    // shared_ptr.
    return std::unique_ptr<Driver>(std::make_unique<norvakDriver>(shared_from_this(), cfg));
  }
};

}  // namespace

// Looks only for a metadata entry that is neither empty nor null and does not check its shape. An
// entry of {} passes here, and cloudBuilderInitConfig then reports the missing organization.
bool isCadenza(const InitConfig& cfg) {
  const auto* nc = norvakContext(cfg);
  if (nc == nullptr || !nc->AdditionalFields) return false;
  auto it = nc->AdditionalFields->find(std::string(cli::command::CadenzaMetadataKey));
  return it != nc->AdditionalFields->end() && !it->second.bytes.empty() && it->second.bytes != "null";
}

// Returns an empty string when the version cannot be parsed or no row fits, as for 24.0.5, and
// Version reads that as a cue to use the daemon's own version. A row whose constraint does not
// parse is skipped.
std::string resolveCraftmillVersion(std::string_view engineVersion) {
  auto v = base::semver::ParseLenient(engineVersion);
  if (!v) return "";
  for (const auto& row : tavroCraftmillVersions) {
    auto c = base::semver::NewConstraint(row.constraint);
    if (c && c->Check(*v)) return row.craftmill;
  }
  return "";
}

const std::map<std::string, std::string>& builderDriverOptionsStage() {
  // Built on first use and not destroyed at exit, so the returned reference stays valid during
  // shutdown.
  static const base::NoDestructor<std::map<std::string, std::string>> opts(std::map<std::string, std::string>{
      {"internal.auth.host", "https://login-stage.norvak.com"},
      {"internal.auth.entry", "registry-stage.norvak.com"},
      {"internal.address", "tcp://cadenza-stage.norvak.com:443"},
      {"internal.hub.host", "https://hub-stage.norvak.com"},
  });
  return *opts;
}

// Derives the cloud driver's configuration from the Cadenza entry of the context metadata.
// Organization and architecture are both required, and each missing piece has its own error.
base::Result<InitConfig> cloudBuilderInitConfig(const InitConfig& cfg) {
  const auto* nc = norvakContext(cfg);
  if (nc == nullptr) return base::Error::New("missing Norvak context metadata");
  // The optional keeps a missing or unusable entry apart from an empty object, which goes on to
  // the organization check.
  std::optional<std::map<std::string, base::json::RawMessage>> fields;
  if (nc->AdditionalFields) {
    auto it = nc->AdditionalFields->find(std::string(cli::command::CadenzaMetadataKey));
    if (it != nc->AdditionalFields->end()) {
      std::map<std::string, base::json::RawMessage> m;
      // Unmarshal returns an error, so the negation means success. The brace test admits JSON
      // objects alone, which keeps a bare null out.
      if (!base::json::Unmarshal(it->second.bytes, m) && it->second.bytes.starts_with('{')) fields = std::move(m);
    }
  }
  if (!fields) return base::Error::New("missing Norvak context Cadenza metadata");
  auto text = [&](const std::string& key) {
    std::string out;
    // A missing key and a value that is not a string both end up empty; clearing drops whatever a
    // failed decode may have left behind.
    if (auto it = fields->find(key); it != fields->end() && base::json::Unmarshal(it->second.bytes, out)) out.clear();
    return out;
  };
  const std::string org = text("organization");
  if (org.empty()) return base::Error::New("no Cadenza organization found in Norvak context metadata");
  const std::string arch = text("architecture");
  if (arch.empty()) return base::Error::New("no Cadenza architecture found in Norvak context metadata");
  // Starts from a copy, so fields not assigned below, such as the API handle, carry over
  // unchanged.
  InitConfig out = cfg;
  out.Name = "cadenza-eap";
  // Organization acme with architecture amd64 gives acme/cadenza-eap_linux-amd64.
  out.EndpointAddr = base::Sprintf("%s_%s-%s", org + "/cadenza-eap", "linux", arch);
  // Replaces the caller's driver options instead of merging with them. Any non-empty value of the
  // variable selects the stage set, even 0.
  out.DriverOpts = platform::Getenv("MILLCTL_CADENZA_BUILDER_USE_STAGE").empty()
                       ? std::map<std::string, std::string>{}
                       : builderDriverOptionsStage();
  return out;
}

// Runs during static initialization through the constant below, and can also be called directly.
void Init() { RegisterOnce<factory>(); }

namespace {
// Every program that links the driver has it registered before its first lookup.
const bool registered = (Init(), true);
}  // namespace

}  // namespace norvak::buildplugin::driver::norvak
