#include "registry/service/service.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/reference/reference.h"
#include "platform/env.h"

namespace norvak::registry::service {
namespace {

namespace fs = std::filesystem;
using engineclient::errdefs::InvalidParameter;

const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("registry"));
  return *l;
}

base::Error invalidParamf(std::string message) { return InvalidParameter(base::Error::New(std::move(message))); }
base::Error invalidParamWrapf(const base::Error& cause, const std::string& message) {
  return InvalidParameter(base::Wrap(cause, message));
}

std::string normalizeIndexName(const std::string& name) {
  return name == LegacyIndexHostname ? std::string(OfficialIndexName) : name;
}

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
  std::string s(text);
  in6_addr v6;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(b, b + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&v6);
    std::vector<uint8_t> out(b, b + 16);
    // An IPv4-mapped address is that IPv4 address.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, out.begin())) return std::vector<uint8_t>(out.begin() + 12, out.end());
    return out;
  }
  return std::nullopt;
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; none for anything else.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(s.substr(1, close - 1), s.substr(close + 2));
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return std::nullopt;
  return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
}

std::vector<std::vector<uint8_t>> resolve(const std::string& host) {
  if (auto ip = parseIP(host)) return {*ip};
  std::vector<std::vector<uint8_t>> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (auto ip = parseIP(text)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

std::string hostOnly(const std::string& s) {
  auto split = splitHostPort(s);
  return split ? split->first : s;
}

bool isLoopback(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  return std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip.back() == 1;
}

// The networks of `nets` that hold an address of the host, and whether the host was a name.
std::vector<IPNet> cidrMatches(const std::vector<IPNet>& nets, const std::string& hostname, bool& by_name) {
  std::vector<IPNet> out;
  if (nets.empty()) return out;
  std::string host = hostOnly(hostname);
  by_name = !parseIP(host).has_value();
  for (const auto& addr : resolve(host)) {
    for (const auto& n : nets) {
      if (n.Contains(addr) && std::find_if(out.begin(), out.end(), [&](const IPNet& x) { return x.Text == n.Text; }) == out.end()) {
        out.push_back(n);
      }
    }
  }
  return out;
}

const base::Regexp& hostPortRegexp() {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile(
      R"(^(?:(?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*)|\[[a-fA-F0-9:]+\])(?::[0-9]+)?$)"));
  return *re;
}

std::shared_ptr<httpclient::TLSConfig> serverDefault() {
  auto c = std::make_shared<httpclient::TLSConfig>();
  c->MinVersion = 0x0303;
  c->PreferServerCipherSuites = true;
  c->CipherSuites = {0xc02c, 0xc030, 0xc02b, 0xc02f, 0xc00a, 0xc009, 0xc014, 0xc013};
  return c;
}

std::string hostCertsDir(const std::string& hostname) { return (fs::path(CertsDir()) / CleanPath(hostname)).string(); }

base::Result<std::shared_ptr<httpclient::TLSConfig>> newTLSConfig(const std::string& hostname, bool secure) {
  auto c = serverDefault();
  c->InsecureSkipVerify = !secure;
  if (secure) {
    std::string dir = hostCertsDir(hostname);
    log().Debugf("hostDir: %s", dir);
    if (auto err = ReadCertsDirectory(*c, dir)) return err;
  }
  return c;
}

bool hasFile(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string redactedURL(const base::URL& u) {
  base::URL copy = u;
  if (copy.User) copy.User = base::UserPassword(copy.User->username, "xxxxx");
  return copy.String();
}

class staticCredentialStore : public client::auth::CredentialStore {
 public:
  explicit staticCredentialStore(std::optional<AuthConfig> c) : auth_(std::move(c)) {}
  std::pair<std::string, std::string> Basic(const base::URL&) override {
    if (!auth_) return {};
    return {auth_->Username, auth_->Password};
  }
  std::string RefreshToken(const base::URL&, const std::string&) override { return auth_ ? auth_->IdentityToken : ""; }
  void SetRefreshToken(const base::URL&, const std::string&, const std::string&) override {}

 private:
  std::optional<AuthConfig> auth_;
};

}  // namespace

bool IPNet::Contains(const std::vector<uint8_t>& addr) const {
  if (addr.size() != IP.size()) return false;
  for (int i = 0; i < Bits; i++) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((addr[i / 8] & mask) != (IP[i / 8] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  int bits = 0;
  auto b = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (ec != std::errc() || p != b.data() + b.size() || b.empty() || bits < 0 ||
      bits > static_cast<int>(ip->size() * 8)) {
    return std::nullopt;
  }
  IPNet n;
  n.IP = *ip;
  n.Bits = bits;
  for (size_t i = 0; i < n.IP.size(); i++) {
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    n.IP[i] &= static_cast<uint8_t>(0xff << (8 - keep));
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(n.IP.size() == 4 ? AF_INET : AF_INET6, n.IP.data(), text, sizeof text);
  n.Text = std::string(text) + "/" + std::to_string(bits);
  return n;
}

base::Result<std::string> ValidateIndexName(const std::string& name) {
  std::string n = normalizeIndexName(name);
  if (base::HasPrefix(n, "-") || base::HasSuffix(n, "-")) {
    return invalidParamf(base::Sprintf("invalid index name (%s). Cannot begin or end with a hyphen", n));
  }
  return n;
}

base::Result<std::string> ValidateMirror(const std::string& mirror) {
  auto u = base::ParseURL(mirror);
  if (!u.ok()) return invalidParamWrapf(u.error(), base::Sprintf("invalid mirror: %q is not a valid URI", mirror));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return invalidParamf(base::Sprintf("invalid mirror: unsupported scheme %q in %q", u->Scheme, u->String()));
  }
  if (!u->RawQuery.empty() || !u->Fragment.empty()) {
    return invalidParamf(base::Sprintf("invalid mirror: query or fragment at end of the URI %q", mirror));
  }
  if (u->User) {
    return invalidParamf(base::Sprintf("invalid mirror: username/password not allowed in URI %q", redactedURL(*u)));
  }
  std::string out = mirror;
  if (base::HasSuffix(out, "/")) out.pop_back();
  return out + "/";
}

base::Error ValidateHostPort(const std::string& s) {
  std::string host = s;
  std::string port;
  if (auto split = splitHostPort(s)) std::tie(host, port) = *split;
  if (!hostPortRegexp().MatchString(s) && !parseIP(host)) return base::Errorf("invalid host %q", host);
  if (!port.empty()) {
    int64_t p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec == std::errc::result_out_of_range) return base::Errorf("strconv.Atoi: parsing %q: value out of range", port);
    if (ec != std::errc() || ptr != port.data() + port.size()) {
      return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", port);
    }
    if (p < 0 || p > 65535) return base::Errorf("invalid port %q", port);
  }
  return {};
}

base::Result<ServiceConfig> NewServiceConfig(const std::vector<std::string>& mirrors,
                                             const std::vector<std::string>& insecure) {
  ServiceConfig c;
  for (const auto& m : mirrors) {
    auto v = ValidateMirror(m);
    if (!v.ok()) return v.error();
    if (std::find(c.Mirrors.begin(), c.Mirrors.end(), *v) == c.Mirrors.end()) c.Mirrors.push_back(*v);
  }
  IndexInfo official{std::string(OfficialIndexName), c.Mirrors, true, true};
  std::vector<std::string> entries = insecure;
  entries.push_back("::1/128");
  entries.push_back("127.0.0.0/8");
  std::map<std::string, IndexInfo> indexes;
  for (std::string entry : entries) {
    if (auto v = ValidateIndexName(entry); !v.ok()) return v.error();
    std::string lower = base::ToLower(entry);
    if (base::HasPrefix(lower, "http://")) {
      log().Warnf("insecure registry %s should not contain 'http://' and 'http://' has been removed from the insecure registry config", entry);
      entry = entry.substr(7);
    } else if (base::HasPrefix(lower, "https://")) {
      log().Warnf("insecure registry %s should not contain 'https://' and 'https://' has been removed from the insecure registry config", entry);
      entry = entry.substr(8);
    } else if (entry.find("://") != std::string::npos) {
      return invalidParamf(base::Sprintf("insecure registry %s should not contain '://'", entry));
    }
    if (auto net = IPNet::Parse(entry)) {
      bool known = std::any_of(c.InsecureRegistryCIDRs.begin(), c.InsecureRegistryCIDRs.end(),
                               [&](const IPNet& n) { return n.Text == net->Text; });
      if (!known) c.InsecureRegistryCIDRs.push_back(*net);
      continue;
    }
    if (auto err = ValidateHostPort(entry)) {
      return invalidParamWrapf(err, base::Sprintf("insecure registry %s is not valid", entry));
    }
    indexes[entry] = IndexInfo{entry, std::vector<std::string>{}, false, false};
  }
  indexes[std::string(OfficialIndexName)] = official;
  c.IndexConfigs = std::move(indexes);
  return c;
}

base::Result<std::shared_ptr<Service>> NewService(const std::vector<std::string>& mirrors,
                                                  const std::vector<std::string>& insecure) {
  auto c = NewServiceConfig(mirrors, insecure);
  if (!c.ok()) return c.error();
  return std::make_shared<Service>(std::move(*c));
}

base::Result<std::vector<APIEndpoint>> Service::LookupPullEndpoints(const std::string& hostname) const {
  std::shared_lock lock(mu_);
  return lookupV2Endpoints(hostname, true);
}

base::Result<std::vector<APIEndpoint>> Service::LookupPushEndpoints(const std::string& hostname) const {
  std::shared_lock lock(mu_);
  return lookupV2Endpoints(hostname, false);
}

base::Result<std::vector<APIEndpoint>> Service::lookupV2Endpoints(const std::string& hostname, bool mirrors) const {
  // Whether the index is secure, and the networks its connections must stay in when it is
  // insecure only because its name resolved into one.
  auto security = [this](const std::string& name, std::vector<IPNet>& dial_only) {
    auto it = config_.IndexConfigs.find(name);
    if (it != config_.IndexConfigs.end()) return it->second.Secure;
    bool by_name = false;
    auto matched = cidrMatches(config_.InsecureRegistryCIDRs, name, by_name);
    if (matched.empty()) return true;
    if (by_name) dial_only = matched;
    return false;
  };
  std::vector<APIEndpoint> out;
  if (hostname == OfficialIndexName || hostname == LegacyIndexHostname) {
    if (mirrors) {
      for (std::string m : config_.Mirrors) {
        if (!base::HasPrefix(m, "http://") && !base::HasPrefix(m, "https://")) m = "https://" + m;
        auto u = base::ParseURL(m);
        if (!u.ok()) return InvalidParameter(u.error());
        APIEndpoint e;
        e.Mirror = true;
        e.URL = *u;
        bool secure = security(u->Host, e.DialOnly);
        auto tls = newTLSConfig(u->Host, secure);
        if (!tls.ok()) return tls.error();
        e.TLSConfig = *tls;
        out.push_back(std::move(e));
      }
    }
    APIEndpoint official;
    official.URL = *base::ParseURL(OfficialV2Endpoint);
    official.Official = true;
    official.TLSConfig = serverDefault();
    out.push_back(std::move(official));
    return out;
  }
  APIEndpoint e;
  bool secure = security(hostname, e.DialOnly);
  auto tls = newTLSConfig(hostname, secure);
  if (!tls.ok()) return tls.error();
  e.TLSConfig = *tls;
  e.URL.Scheme = "https";
  e.URL.Host = hostname;
  out.push_back(e);
  if ((*tls)->InsecureSkipVerify) {
    e.URL.Scheme = "http";
    out.push_back(e);
  }
  return out;
}

bool IsInsecure(const std::string& hostname) {
  std::string host = hostOnly(hostname);
  if (host == "127.0.0.1" || host == "::1" || base::ToLower(host) == "localhost") return true;
  auto addrs = resolve(host);
  return std::any_of(addrs.begin(), addrs.end(), isLoopback);
}

base::Result<RepositoryInfo> ParseRepositoryInfo(const Named& name) {
  RepositoryInfo info;
  info.Name = name;
  info.Name.Tag.clear();
  info.Name.Digest.clear();
  std::string domain = normalizeIndexName(name.Domain);
  if (domain == OfficialIndexName) {
    info.Index = IndexInfo{std::string(OfficialIndexName), std::vector<std::string>{}, true, true};
    info.Official = engineclient::reference::FamiliarName(name).find('/') == std::string::npos;
  } else {
    info.Index = IndexInfo{domain, std::vector<std::string>{}, !IsInsecure(domain), false};
  }
  return info;
}

std::string GetAuthConfigKey(const IndexInfo& index) {
  return index.Official ? std::string(OfficialIndexServer) : index.Name;
}

std::string CertsDir() {
  static const base::NoDestructor<std::string> root(platform::Getenv("programdata").empty()
                                                        ? (fs::path(platform::Getenv("ProgramData")) / "norvak" / "certs.d").string()
                                                        : (fs::path(platform::Getenv("programdata")) / "norvak" / "certs.d").string());
  return *root;
}

std::string CleanPath(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == ':') continue;
    out.push_back(c == '/' ? '\\' : c);
  }
  return out;
}

base::Error ReadCertsDirectory(httpclient::TLSConfig& config, const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return InvalidParameter(base::NewPathError("open", dir, base::Errno(ec.value())));
  }
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = (fs::path(dir) / name).string();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (ext == ".crt") {
      if (!config.RootCAs) config.RootCAs = httpclient::SystemCertPool();
      if (!config.RootCAs) config.RootCAs = std::make_shared<httpclient::CertPool>();
      log().Debugf("crt: %s", path);
      std::ifstream in(path);
      if (!in) return base::PathErrno("open", path, errno);
      std::stringstream ss;
      ss << in.rdbuf();
      config.RootCAs->AppendCertsFromPEM(ss.str());
    } else if (ext == ".cert") {
      std::string key = stem + ".key";
      log().Debugf("cert: %s", path);
      if (!hasFile(names, key)) {
        return invalidParamf(base::Sprintf(
            "missing key %s for client certificate %s. CA certificates must use the extension .crt", key, name));
      }
      auto pair = httpclient::LoadX509KeyPair(path, (fs::path(dir) / key).string());
      if (!pair.ok()) return pair.error();
      config.Certificates.push_back(*pair);
    } else if (ext == ".key") {
      std::string cert = stem + ".cert";
      log().Debugf("key: %s", path);
      if (!hasFile(names, cert)) {
        return invalidParamf(base::Sprintf("missing client certificate %s for key %s", cert, name));
      }
    }
  }
  return {};
}

base::Result<std::shared_ptr<client::auth::challenge::Manager>> PingV2Registry(
    const base::URL& endpoint, std::shared_ptr<httpclient::RoundTripper> transport) {
  std::string base_url = endpoint.String();
  while (base::HasSuffix(base_url, "/")) base_url.pop_back();
  httpclient::Client c;
  c.Transport = std::move(transport);
  c.Timeout = std::chrono::seconds(15);
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", base_url + "/v2/");
  if (!req.ok()) return req.error();
  auto resp = c.Do(*req);
  if (!resp.ok()) return resp.error();
  (*resp)->Body->Close().IgnoreError();
  std::shared_ptr<client::auth::challenge::Manager> m = client::auth::challenge::NewSimpleManager();
  if (auto err = m->AddResponse(**resp)) return base::Error(std::make_shared<PingResponseError>(err));
  return m;
}

std::vector<client::transport::Modifier> Headers(const std::string& user_agent,
                                                 const std::optional<httpclient::Header>& extra) {
  std::vector<client::transport::Modifier> out;
  if (!user_agent.empty()) {
    httpclient::Header h;
    h.Set("User-Agent", user_agent);
    out.push_back(client::transport::NewHeaderRequestModifier(h));
  }
  if (extra) out.push_back(client::transport::NewHeaderRequestModifier(*extra));
  return out;
}

client::auth::Store NewStaticCredentialStore(std::optional<AuthConfig> config) {
  return std::make_shared<staticCredentialStore>(std::move(config));
}

httpclient::DialContextFunc RestrictedDialer(std::vector<IPNet> allowed, base::Duration connect_timeout) {
  auto dial = httpclient::NetDialer(connect_timeout);
  if (allowed.empty()) return dial;
  return [allowed, dial](const base::Context& ctx, const std::string& network,
                         const std::string& addr) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto split = splitHostPort(addr);
    if (!split) return dial(ctx, network, addr);
    base::Error last = base::Errorf("dial %s: no address of the host lies in its insecure networks", addr);
    for (const auto& ip : resolve(split->first)) {
      if (!std::any_of(allowed.begin(), allowed.end(), [&](const IPNet& n) { return n.Contains(ip); })) continue;
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
      std::string target = ip.size() == 4 ? std::string(text) + ":" + split->second
                                          : "[" + std::string(text) + "]:" + split->second;
      auto conn = dial(ctx, network, target);
      if (conn.ok()) return conn;
      last = conn.error();
    }
    return last;
  };
}

}  // namespace norvak::registry::service
