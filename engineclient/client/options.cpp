// Construction of the client and its options.
#include <boost/core/demangle.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <typeinfo>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/sockets/sockets.h"
#include "engineclient/tlsconfig/tlsconfig.h"
#include "platform/env.h"

namespace norvak::engineclient::client {
namespace {

// What Go's %T prints for the transport: its dynamic type, or <nil>.
std::string TypeName(const std::shared_ptr<httpclient::RoundTripper>& rt) {
  if (!rt) return "<nil>";
  const auto& r = *rt;
  return base::Concat({"*", boost::core::demangle(typeid(r).name())});
}

std::shared_ptr<httpclient::Transport> PlainTransport(const httpclient::Client& hc) {
  return std::dynamic_pointer_cast<httpclient::Transport>(hc.Transport);
}

base::Result<std::shared_ptr<httpclient::Client>> defaultHTTPClient(const base::URL& host) {
  auto tr = std::make_shared<httpclient::Transport>();
  tr->MaxIdleConns = 6;
  tr->IdleConnTimeout = std::chrono::seconds(30);
  if (auto err = sockets::ConfigureTransport(*tr, host.Scheme, host.Host)) return err;
  auto hc = std::make_shared<httpclient::Client>();
  hc->Transport = tr;
  hc->CheckRedirect = CheckRedirect;
  return hc;
}

base::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewPathError("open", path, base::Errno(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<std::shared_ptr<httpclient::TLSConfig>> LoadTLS(const std::string& ca_path, const std::string& cert_path,
                                                             const std::string& key_path) {
  auto cfg = tlsconfig::ClientDefault();
  if (!ca_path.empty()) {
    auto pem = ReadFileText(ca_path);
    if (!pem.ok()) return base::Wrap(pem.error(), "Could not read CA certificate " + base::Quote(ca_path));
    cfg->RootCAs = std::make_shared<httpclient::CertPool>();
    if (!cfg->RootCAs->AppendCertsFromPEM(*pem)) {
      return base::Error::New("failed to append certificates from PEM file: " + base::Quote(ca_path));
    }
  }
  if (!cert_path.empty() || !key_path.empty()) {
    auto pair = httpclient::LoadX509KeyPair(cert_path, key_path);
    if (!pair.ok()) return base::Wrap(pair.error(), "Could not load X509 key pair");
    cfg->Certificates.push_back(std::move(*pair));
  }
  return cfg;
}

}  // namespace

Client::~Client() = default;

base::Result<ClientPtr> NewClientWithOpts(std::vector<Opt> ops) {
  auto host = ParseHostURL(DefaultNorvakHost);
  if (!host.ok()) return host.error();
  auto hc = defaultHTTPClient(*host);
  if (!hc.ok()) return hc.error();
  ClientPtr c(new Client());
  c->host_ = std::string(DefaultNorvakHost);
  c->version_ = std::string(DefaultVersion);
  c->client_ = std::move(*hc);
  c->proto_ = host->Scheme;
  c->addr_ = host->Host;
  for (auto& op : ops) {
    if (!op) continue;
    if (auto err = op(*c)) return err;
  }
  c->baseTransport_ = PlainTransport(*c->client_);
  if (c->scheme_.empty()) {
    c->scheme_ = c->baseTransport_ && c->baseTransport_->TLSClientConfig ? "https" : "http";
  }
  return c;
}

Opt WithHTTPClient(std::shared_ptr<httpclient::Client> client) {
  return [client](Client& c) -> base::Error {
    if (client) c.client_ = client;
    return {};
  };
}

Opt WithHTTPHeaders(std::map<std::string, std::string> headers) {
  return [headers](Client& c) -> base::Error {
    c.customHTTPHeaders_ = headers;
    return {};
  };
}

Opt WithVersion(std::string version) {
  return [version](Client& c) -> base::Error {
    std::string v = base::HasPrefix(version, "v") && !c.olderRevision_ ? version.substr(1) : version;
    if (!v.empty()) {
      c.version_ = v;
      c.manualOverride_ = true;
    }
    return {};
  };
}

Opt WithDefaultVersion(std::string version) {
  return [version](Client& c) -> base::Error {
    if (!version.empty()) c.version_ = version;
    return {};
  };
}

Opt WithOlderRevision() {
  return [](Client& c) -> base::Error {
    c.olderRevision_ = true;
    // Idle connections stay open until the engine closes them; the per-host limit still holds.
    if (auto tr = PlainTransport(*c.client_)) {
      tr->MaxIdleConns = 0;
      tr->IdleConnTimeout = {};
    }
    return {};
  };
}

Opt WithVersionFromEnv() {
  return [](Client& c) -> base::Error { return WithVersion(platform::Getenv(EnvOverrideAPIVersion))(c); };
}

Opt WithHost(std::string host) {
  return [host](Client& c) -> base::Error {
    auto u = ParseHostURL(host);
    if (!u.ok()) return u.error();
    c.host_ = host;
    c.proto_ = u->Scheme;
    c.addr_ = u->Host;
    c.basePath_ = u->Path;
    auto tr = PlainTransport(*c.client_);
    if (!tr) return base::Error::New("cannot apply host to transport: " + TypeName(c.client_->Transport));
    if (auto err = sockets::ConfigureTransport(*tr, c.proto_, c.addr_)) return err;
    // The older revision waits on a network host's connect for as long as the system does.
    if (c.olderRevision_ && c.proto_ != "npipe" && c.proto_ != "unix") tr->DialContext = httpclient::NetDialer();
    return {};
  };
}

Opt WithDialContext(httpclient::DialContextFunc dial) {
  return [dial](Client& c) -> base::Error {
    if (auto tr = PlainTransport(*c.client_)) {
      tr->DialContext = dial;
      return {};
    }
    return base::Error::New("cannot apply dialer to transport: " + TypeName(c.client_->Transport));
  };
}

Opt WithUserAgent(std::string ua) {
  return [ua](Client& c) -> base::Error {
    c.userAgent_ = ua;
    return {};
  };
}

Opt WithAPIVersionNegotiation() {
  return [](Client& c) -> base::Error {
    c.negotiateVersion_ = true;
    return {};
  };
}

Opt WithScheme(std::string scheme) {
  return [scheme](Client& c) -> base::Error {
    c.scheme_ = scheme;
    return {};
  };
}

Opt WithTLSClientConfig(std::string ca_path, std::string cert_path, std::string key_path) {
  return [=](Client& c) -> base::Error {
    auto tr = PlainTransport(*c.client_);
    if (!tr) return base::Error::New("cannot apply tls config to transport: " + TypeName(c.client_->Transport));
    auto cfg = LoadTLS(ca_path, cert_path, key_path);
    if (!cfg.ok()) return base::Wrap(cfg.error(), "failed to create tls config");
    tr->TLSClientConfig = *cfg;
    return {};
  };
}

Opt WithTimeout(base::Duration timeout) {
  return [timeout](Client& c) -> base::Error {
    c.client_->Timeout = timeout;
    return {};
  };
}

Opt WithTLSClientConfigFromEnv() {
  return [](Client& c) -> base::Error {
    std::string dir = platform::Getenv("NORVAK_CERT_PATH");
    if (dir.empty()) return {};
    auto cfg = LoadTLS(dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem");
    if (!cfg.ok()) return cfg.error();
    (*cfg)->InsecureSkipVerify = platform::Getenv("NORVAK_TLS_VERIFY").empty();
    auto tr = std::make_shared<httpclient::Transport>();
    tr->TLSClientConfig = *cfg;
    tr->DialContext = c.olderRevision_ ? httpclient::NetDialer() : httpclient::NetDialer(std::chrono::seconds(30));
    auto hc = std::make_shared<httpclient::Client>();
    hc->Transport = tr;
    hc->CheckRedirect = CheckRedirect;
    c.client_ = hc;
    return {};
  };
}

Opt WithHostFromEnv() {
  return [](Client& c) -> base::Error {
    std::string host = platform::Getenv("NORVAK_HOST");
    if (host.empty()) return {};
    return WithHost(host)(c);
  };
}

Opt FromEnv() {
  return [](Client& c) -> base::Error {
    for (const auto& op : {WithTLSClientConfigFromEnv(), WithHostFromEnv(), WithVersionFromEnv()}) {
      if (auto err = op(c)) return err;
    }
    return {};
  };
}

base::Result<base::URL> ParseHostURL(std::string_view host) {
  auto sep = host.find("://");
  if (sep == std::string_view::npos || sep + 3 == host.size()) {
    return base::Error::New("unable to parse norvak host `" + std::string(host) + "`");
  }
  std::string proto(host.substr(0, sep));
  std::string addr(host.substr(sep + 3));
  std::string base_path;
  if (proto == "tcp") {
    auto parsed = base::ParseURL("tcp://" + addr);
    if (!parsed.ok()) return parsed.error();
    addr = parsed->Host;
    base_path = parsed->Path;
  }
  base::URL u;
  u.Scheme = proto;
  u.Host = addr;
  u.Path = base_path;
  return u;
}

const base::Error ErrRedirect = base::Error::New("unexpected redirect in response");

base::Error CheckRedirect(const httpclient::Request&, const std::vector<httpclient::RequestPtr>& via) {
  if (!via.empty() && via.front()->Method == "GET") return httpclient::ErrUseLastResponse;
  return ErrRedirect;
}

std::shared_ptr<httpclient::TLSConfig> Client::tlsConfig() const {
  return baseTransport_ ? baseTransport_->TLSClientConfig : nullptr;
}

base::Error Client::Close() {
  if (baseTransport_) baseTransport_->CloseIdleConnections();
  return {};
}

DialFunc Client::Dialer() const {
  auto tr = baseTransport_;
  auto tls = tlsConfig();
  std::string proto = proto_, addr = addr_;
  return [tr, tls, proto, addr](const base::Context& ctx) -> base::Result<std::unique_ptr<netconn::Conn>> {
    if (tr && tr->DialContext && !tls) return tr->DialContext(ctx, proto, addr);
    // The remaining ways are not bound to the caller's context: an upgraded stream
    // outlives the call that opened it.
    auto bg = base::Context::Background();
    if (proto == "unix") return httpclient::NetDialer()(bg, "unix", addr);
    if (proto == "npipe") return sockets::DialPipe(bg, addr, std::chrono::seconds(32));
    auto conn = httpclient::NetDialer()(bg, proto, addr);
    if (!conn.ok() || !tls) return conn;
    auto colon = addr.rfind(':');
    std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
    return httpclient::ClientHandshake(bg, std::move(*conn), *tls, host);
  };
}

}  // namespace norvak::engineclient::client
