#include "buildplugin/driver/remote/remote.h"

#include <mutex>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "buildengine/client/client.h"
#include "buildengine/client/connhelper/connhelper.h"
#include "buildengine/util/tracing/tracing.h"
#include "buildplugin/util/progress/progress.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/conn.h"
#include "platform/filepath.h"
#include "platform/pipe.h"

namespace norvak::buildplugin::driver::remote {
namespace {

struct tlsOpts {
  std::string serverName;
  std::string caCert;
  std::string cert;
  std::string key;
};

base::Result<httpclient::TLSConfig> loadTLS(const tlsOpts& opts) {
  httpclient::TLSConfig cfg;
  cfg.ServerName = opts.serverName;
  // The connection carries gRPC, whose servers admit only peers that agree on HTTP/2.
  cfg.NextProtos = {"h2"};
  cfg.RootCAs = std::make_shared<httpclient::CertPool>();  // never the system's roots
  if (!opts.caCert.empty()) {
    auto pem = base::ReadFile(opts.caCert);
    if (!pem.ok()) return base::Wrap(pem.error(), "could not read ca certificate");
    if (!cfg.RootCAs->AppendCertsFromPEM(*pem)) return base::Error::New("failed to append ca certs");
  }
  if (!opts.cert.empty() || !opts.key.empty()) {
    auto pair = httpclient::LoadX509KeyPair(opts.cert, opts.key);
    if (!pair.ok()) return base::Wrap(pair.error(), "could not read certificate/key");
    cfg.Certificates.push_back(*pair);
  }
  return cfg;
}

class remoteDriver final : public driver::Driver {
 public:
  remoteDriver(InitConfig cfg, FactoryPtr f) : cfg_(std::move(cfg)), factory_(std::move(f)) {}

  base::Error Bootstrap(const base::Context& ctx, const Logger& l) override {
    auto c = Client(ctx, {});
    if (!c.ok()) return c.error();
    return util::progress::Wrap("[internal] waiting for connection", l, [&](util::progress::SubLogger&) {
      auto [cancelCtx, cancel] = base::WithCancelCause(ctx);
      // The time-out's cause is the deadline-exceeded error.
      auto [waitCtx, stop] = base::WithTimeout(cancelCtx, std::chrono::seconds(20));
      base::Error err = (*c)->Wait(waitCtx);
      stop();
      cancel(base::ErrCanceled);
      return err;
    });
  }

  base::Result<BuildClient> Client(const base::Context& ctx,
                                   const std::vector<buildengine::client::ClientOptPtr>& opts) override {
    std::call_once(clientOnce_, [&] {
      std::vector<buildengine::client::ClientOptPtr> all{buildengine::client::WithContextDialer(
          [this](const base::Context& c, const std::string&) { return Dial(c); }),
          buildengine::client::WithTracerDelegate(&buildengine::util::tracing::DefaultExporter())};
      all.insert(all.end(), opts.begin(), opts.end());
      auto c = buildengine::client::New(ctx, "", all);
      if (c.ok()) {
        client_ = BuildClient(std::move(*c));
      } else {
        err_ = c.error();
      }
    });
    if (err_) return err_;
    return client_;
  }

  const InitConfig& Config() const override { return cfg_; }

  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context& ctx) override {
    auto helper = buildengine::client::connhelper::GetConnectionHelper(cfg_.EndpointAddr);
    if (!helper.ok()) return helper.error();
    if (*helper) return (*helper)->ContextDialer(ctx, cfg_.EndpointAddr);
    const auto sep = cfg_.EndpointAddr.find("://");
    if (sep == std::string::npos) return base::Errorf("invalid endpoint address: %s", cfg_.EndpointAddr);
    auto conn = DialContext(ctx, std::string_view(cfg_.EndpointAddr).substr(0, sep),
                            std::string_view(cfg_.EndpointAddr).substr(sep + 3));
    if (!conn.ok() || !tls_) return conn;
    auto cfg = loadTLS(*tls_);
    if (!cfg.ok()) return base::Wrap(cfg.error(), "error loading tls config");
    return httpclient::ClientHandshake(ctx, std::move(*conn), *cfg, tls_->serverName);
  }

  std::shared_ptr<driver::Factory> Factory() const override { return factory_; }
  std::map<Feature, bool> Features(const base::Context&) override {
    return {{OCIExporter, true}, {NorvakExporter, true}, {CacheExport, true},
            {MultiPlatform, true}, {DirectPush, true},  {NorvakLoad, defaultLoad}};
  }
  base::Result<std::string> HostGatewayIP(const base::Context&) override {
    return base::Error::New("host-gateway is not supported by the remote driver");
  }
  base::Result<driver::Info> Info(const base::Context& ctx) override {
    auto c = Client(ctx, {});
    // An unreachable daemon is a state, not a failure.
    if (!c.ok() || !(*c)->ListWorkers(ctx).ok()) return driver::Info{.Status = Status::Inactive};
    return driver::Info{.Status = Status::Running};
  }
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string(); }

  std::optional<tlsOpts> tls_;
  bool defaultLoad = false;

 private:
  InitConfig cfg_;
  FactoryPtr factory_;
  std::once_flag clientOnce_;
  BuildClient client_;
  base::Error err_;
};

class factory final : public driver::Factory {
 public:
  std::string Name() const override { return std::string(kDriverName); }
  std::string Usage() const override { return std::string(kDriverName); }
  int Priority(const base::Context&, const std::string& endpoint, const APIClient&, const Headers&) override {
    return IsValidEndpoint(endpoint) ? 90 : 20;
  }
  bool AllowsInstances() const override { return true; }

  base::Result<std::unique_ptr<driver::Driver>> New(const base::Context&, const InitConfig& cfg) override {
    if (!cfg.Files.empty()) return base::Error::New("setting config file is not supported for remote driver");
    if (!cfg.CraftmilldFlags.empty()) return base::Error::New("setting craftmill flags is not supported for remote driver");
    auto d = std::make_unique<remoteDriver>(cfg, shared_from_this());
    tlsOpts opts;
    bool tlsWanted = false;
    for (const auto& [k, v] : cfg.DriverOpts) {
      auto path = [&, k = k, v = v](std::string& out) -> base::Error {
        // The files are this machine's, whose paths are Linux paths; Windows forms are taken too.
        if (!v.starts_with('/') && !platform::WindowsIsAbs(v)) {
          return base::Errorf("non-absolute path '%s' provided for %s", v, k);
        }
        out = v;
        tlsWanted = true;
        return {};
      };
      base::Error err;
      if (k == "key") {
        err = path(opts.key);
      } else if (k == "cert") {
        err = path(opts.cert);
      } else if (k == "cacert") {
        err = path(opts.caCert);
      } else if (k == "servername") {
        opts.serverName = v;
        tlsWanted = true;
      } else if (k == "default-load") {
        auto b = base::ParseBool(v);
        if (!b.ok()) return b.error();
        d->defaultLoad = *b;
      } else {
        return base::Errorf("invalid driver option %s for remote driver", k);
      }
      if (err) return err;
    }
    if (tlsWanted) {
      if (opts.serverName.empty()) {
        auto u = base::ParseURL(cfg.EndpointAddr);
        if (!u.ok()) return u.error();
        opts.serverName = u->Hostname();
      }
      std::vector<std::string> missing;
      if (opts.caCert.empty()) missing.push_back("cacert");
      if (!opts.cert.empty() && opts.key.empty()) missing.push_back("key");
      if (!opts.key.empty() && opts.cert.empty()) missing.push_back("cert");
      if (!missing.empty()) return base::Errorf("tls enabled, but missing keys %s", base::Join(missing, ", "));
      d->tls_ = opts;
    }
    return std::unique_ptr<driver::Driver>(std::move(d));
  }
};

}  // namespace

base::Error IsValidEndpoint(std::string_view endpoint) {
  static const std::set<std::string> schemes = {"kube-pod", "norvak-container", "npipe", "ssh", "tcp", "unix"};
  auto u = base::ParseURL(endpoint);
  if (!u.ok()) return base::Wrap(u.error(), base::Sprintf("failed to parse endpoint %s", endpoint));
  if (!schemes.contains(u->Scheme)) return base::Errorf("unrecognized url scheme %s", u->Scheme);
  return {};
}

base::Result<std::unique_ptr<netconn::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) {
  auto up = [](auto r) -> base::Result<std::unique_ptr<netconn::Conn>> {
    if (!r.ok()) return r.error();
    return std::unique_ptr<netconn::Conn>(std::move(*r));
  };
  if (network == "npipe") return up(platform::DialPipe(ctx, address));
  if (network == "unix") return up(platform::DialUnix(ctx, address));
  if (network == "tcp") return up(platform::DialTCP(ctx, address));
  return base::Errorf("dial %s: unknown network %s", network, network);
}

void Init() { RegisterOnce<factory>(); }

namespace {
const bool registered = (Init(), true);
}  // namespace

}  // namespace norvak::buildplugin::driver::remote
