#include "common/cmd/corehost/internal/systemproxy/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <openssl/rand.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/negotiate.h"
#include "common/cmd/corehost/internal/systemproxy/ntlm.h"
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/conn.h"

namespace norvak::corehost::systemproxy {
namespace {

struct authTypes {
  std::mutex m;
  std::map<std::string, AuthType> types;
};
authTypes& remembered() {
  static authTypes* a = new authTypes;  // used by tasks that may outlive static destruction
  return *a;
}

std::string mapHostInternalName(std::string_view host) {
  std::string_view h = host;
  if (h.ends_with(".")) h.remove_suffix(1);
  return base::EqualFold(h, kHostInternalName) ? "localhost" : std::string(host);
}

// Numeric addresses of a host, IPv4 first (as the loopback peers listen).
std::vector<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof(buf));
      v4.push_back(buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof(buf));
      v6.push_back(buf);
    }
  }
  freeaddrinfo(res);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

base::Result<std::unique_ptr<netconn::FdConn>> dialPlatform(const base::Context& ctx, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return base::Wrap(hp.error(), base::Sprintf("connecting to %s", address));
  std::vector<std::string> ips = resolve(hp->first);
  if (ips.empty()) return base::Errorf("connecting to %s: lookup %s: no such host", address, hp->first);
  base::Error last;
  for (const std::string& ip : ips) {
    auto c = platform::DialTCP(ctx, joinHostPort(ip, hp->second));
    if (c.ok()) return std::move(*c);
    last = c.error();
    if (ctx.Err()) break;
  }
  return base::Wrap(last, base::Sprintf("connecting to %s", address));
}

base::Error writeAll(netconn::Conn& c, std::string_view s) {
  auto n = c.Write(s.data(), s.size());
  return n.ok() ? base::Error() : n.error();
}

std::string serializeProxyRequest(const proxyRequest& req) {
  std::string s = base::Sprintf("%s %s HTTP/1.%d\r\n", req.method, req.target, req.minor);
  if (!req.header.Has("Host")) s += "Host: " + (req.method == "CONNECT" ? req.target : std::string()) + "\r\n";
  for (const auto& [k, values] : req.header.entries()) {
    for (const auto& v : values) s += k + ": " + v + "\r\n";
  }
  return s + "\r\n" + req.body;
}

// Skips the body of an answer that the connection carries on past: the challenge's, whose
// length its head gives.
base::Error discardBody(netconn::Conn& c, const responseHead& head, std::string& rest) {
  uint64_t length = 0;
  for (const auto& v : head.Values("Content-Length")) {
    try {
      length = std::stoull(v);
    } catch (const std::exception&) {
      return base::Errorf("invalid Content-Length %q", v);
    }
  }
  if (!head.Values("Transfer-Encoding").empty()) return base::Error::New("a chunked NTLM challenge is not supported");
  constexpr uint64_t kMaxChallengeBody = 1 << 20;
  if (length > kMaxChallengeBody) return base::Errorf("NTLM challenge body of %d bytes is too large", length);
  while (rest.size() < length) {
    char buf[4096];
    auto n = c.Read(buf, sizeof(buf));
    if (!n.ok()) return n.error();
    rest.append(buf, *n);
  }
  rest.erase(0, length);
  return {};
}

// The two legs of NTLM on one connection: the negotiate message, the proxy's challenge (a 407
// whose body is skipped), then the authenticate message, whose answer is the exchange's.
base::Error ntlmExchange(netconn::Conn& c, proxyRequest req, const ntlmCredentials& creds,
                         const std::function<base::Error(const proxyRequest&)>& exchange, std::string& rest,
                         responseHead& head) {
  req.header.Set("Proxy-Authorization", "NTLM " + base::Base64Encode(ntlmNegotiateMessage()));
  req.header.Set("NTLM-MsgType", "1");
  if (auto err = exchange(req)) return err;
  std::vector<std::string> offers = head.Values("Proxy-Authenticate");
  if (offers.size() != 1 || offers[0].size() <= 5 || !offers[0].starts_with("NTLM ")) {
    return base::Error::New("invalid Proxy-Authenticate header");
  }
  auto decoded = base::Base64Decode(std::string_view(offers[0]).substr(5));
  if (!decoded.ok()) return decoded.error();
  if (auto err = discardBody(c, head, rest)) return err;
  if (!rest.empty()) return base::Error::New("the proxy sent more than its NTLM challenge");
  auto challenge = parseNTLMChallenge(std::string_view(offers[0]).substr(5));
  if (!challenge.ok()) return base::Error::New("failed to validate challenge string");
  std::array<uint8_t, 8> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return base::Error::New("failed to validate challenge string");
  }
  req.header.Set("Proxy-Authorization",
                 "NTLM " + base::Base64Encode(ntlmAuthenticateMessage(creds, *challenge, nonce, windowsTime(base::Now()))));
  req.header.Set("NTLM-MsgType", "3");
  head = responseHead{};
  return exchange(req);
}

}  // namespace

std::string String(AuthType t) {
  switch (t) {
    case AuthType::NONE:
      return "NONE";
    case AuthType::BASIC:
      return "BASIC";
    case AuthType::NTLM:
      return "NTLM";
    case AuthType::NEGOTIATE:
      return "NEGOTIATE";
  }
  return "UNKNOWN";
}

std::string proxyAuthRequired::Message() const {
  auto form = ObfuscateProxyCredentials(proxy);
  return "Proxy Authentication Required for " + (form.ok() ? *form : std::string());
}

bool hasPrefixIgnoreCase(const std::vector<std::string>& values, std::string_view prefix) {
  for (const std::string& v : values) {
    std::string_view word = v;
    if (auto sp = word.find(' '); sp != std::string_view::npos) word = word.substr(0, sp);
    if (base::EqualFold(word, prefix)) return true;
  }
  return false;
}

AuthType getProxyProtocol(const std::vector<std::string>& values, bool windowsAuthEnabled) {
  if (windowsAuthEnabled && hasPrefixIgnoreCase(values, "Negotiate")) return AuthType::NEGOTIATE;
  if (windowsAuthEnabled && hasPrefixIgnoreCase(values, "NTLM")) return AuthType::NTLM;
  if (hasPrefixIgnoreCase(values, "Basic")) return AuthType::BASIC;
  return AuthType::NONE;
}

void updateProxyAuthType(const std::string& hostField, AuthType t) {
  std::optional<AuthType> old;
  {
    std::lock_guard l(remembered().m);
    auto it = remembered().types.find(hostField);
    if (it != remembered().types.end()) old = it->second;
    remembered().types[hostField] = t;
  }
  if (old) {
    Log().Infof("changing %s protocol: %v -> %v", hostField, String(*old), String(t));
  } else {
    Log().Infof("setting %s protocol: %v", hostField, String(t));
  }
}

AuthType proxyAuthType(const std::string& hostField) {
  std::lock_guard l(remembered().m);
  auto it = remembered().types.find(hostField);
  return it == remembered().types.end() ? AuthType::NONE : it->second;
}

base::Result<std::unique_ptr<netconn::Conn>> dialAddress(const base::Context& ctx, const std::string& address) {
  auto c = dialPlatform(ctx, address);
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

base::Result<std::unique_ptr<netconn::Conn>> dialUpstream(const base::Context& ctx, const base::URL& upstream) {
  if (upstream.Scheme == "http") {
    return dialAddress(ctx, joinHostPort(upstream.Hostname(), upstream.Port().empty() ? "80" : upstream.Port()));
  }
  if (upstream.Scheme != "https") return base::Errorf("unknown proxy scheme: %s", upstream.Scheme);
  std::string address = joinHostPort(upstream.Hostname(), upstream.Port().empty() ? "443" : upstream.Port());
  auto c = dialPlatform(ctx, address);
  if (!c.ok()) return base::Wrap(c.error(), base::Sprintf("TLS connect to %s", address));
  // The proxy's certificate is checked against the system's roots and the user's trusted
  // ones; a proxy that cannot show one for its name is not used.
  httpclient::TLSConfig config;
  config.ServerName = upstream.Hostname();
  auto tls = httpclient::ClientHandshake(ctx, httpclient::NewSocketConn(std::move(*c)), config, upstream.Hostname());
  if (!tls.ok()) return base::Wrap(tls.error(), base::Sprintf("TLS connect to %s", address));
  return std::move(*tls);
}

base::Result<std::unique_ptr<netconn::Conn>> dialHost(const base::Context& ctx, std::string_view host, int port) {
  return dialAddress(ctx, joinHostPort(mapHostInternalName(host), std::to_string(port)));
}

base::Result<size_t> parseSOCKS5Reply(std::string_view b) {
  if (b.size() < 4) return size_t{0};
  if (b[0] != 5) return base::Errorf("unexpected protocol version %d", static_cast<int>(static_cast<uint8_t>(b[0])));
  static const char* const kReplies[] = {"succeeded",
                                         "general SOCKS server failure",
                                         "connection not allowed by ruleset",
                                         "network unreachable",
                                         "host unreachable",
                                         "connection refused",
                                         "TTL expired",
                                         "command not supported",
                                         "address type not supported"};
  auto code = static_cast<uint8_t>(b[1]);
  if (code != 0) {
    if (code < std::size(kReplies)) return base::Errorf("unknown error %s", kReplies[code]);
    return base::Errorf("unknown error unknown code: %d", static_cast<int>(code));
  }
  size_t need = 0;
  switch (static_cast<uint8_t>(b[3])) {
    case 1:
      need = 4 + 4 + 2;
      break;
    case 4:
      need = 4 + 16 + 2;
      break;
    case 3:
      if (b.size() < 5) return size_t{0};
      need = 4 + 1 + static_cast<uint8_t>(b[4]) + 2;
      break;
    default:
      return base::Errorf("unknown address type %d", static_cast<int>(static_cast<uint8_t>(b[3])));
  }
  return b.size() < need ? size_t{0} : need;
}

base::Error socks5Connect(netconn::Conn& c, std::string_view host, int port) {
  if (host.size() > 255) return base::Error::New("FQDN too long");
  if (auto err = writeAll(c, std::string("\x05\x01\x00", 3))) return err;
  char greeting[2];
  for (size_t got = 0; got < 2;) {
    auto n = c.Read(greeting + got, 2 - got);
    if (!n.ok()) return n.error();
    got += *n;
  }
  if (greeting[0] != 5) return base::Errorf("unexpected protocol version %d", static_cast<int>(greeting[0]));
  if (greeting[1] != 0) return base::Error::New("no acceptable authentication methods");
  std::string req("\x05\x01\x00", 3);
  unsigned char ip[16];
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), ip) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(ip), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(ip), 16);
  } else {
    req += '\x03';
    req += static_cast<char>(h.size());
    req += h;
  }
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto err = writeAll(c, req)) return err;
  // Read the reply a byte at a time: what follows it is the tunnel's and must stay unread.
  std::string reply;
  for (;;) {
    auto done = parseSOCKS5Reply(reply);
    if (!done.ok()) return done.error();
    if (*done) return {};
    char ch;
    auto n = c.Read(&ch, 1);
    if (!n.ok()) return n.error();
    reply += ch;
  }
}

base::Result<std::unique_ptr<netconn::Conn>> dialHostViaSOCKS(const base::Context& ctx, const base::URL& upstream,
                                                             std::string_view host, int port) {
  std::string target = joinHostPort(mapHostInternalName(host), std::to_string(port));
  std::string proxyAddr = upstream.Host.find(':') == std::string::npos ? upstream.Host + ":1080" : upstream.Host;
  auto c = dialAddress(ctx, proxyAddr);
  if (!c.ok()) return c.error();
  if (auto err = socks5Connect(**c, mapHostInternalName(host), port)) {
    (*c)->Close().IgnoreError();
    return base::Wrap(err, base::Sprintf("connecting to %s via %s", target, credentialKey(upstream)));
  }
  return std::move(*c);
}

dialResult dialProxy(const base::Context& ctx, const base::URL& upstream, proxyRequest req, bool windowsAuth) {
  dialResult out;
  bool hadProxyAuth = req.header.Has("Proxy-Authorization");
  std::vector<std::string> savedConnection = req.header.Values("Connection");
  AuthType t = proxyAuthType(upstream.Host);
  out.auth = t;
  if (t != AuthType::NONE && !savedConnection.empty()) {
    req.header.Set("Proxy-Connection", "Keep-Alive");
    req.header.Del("Connection");
  }
  if (upstream.User && !hadProxyAuth) {
    if (upstream.User->username.find(':') != std::string::npos) {
      out.err = base::Error::New("username contains a ':' character");
      return out;
    }
    if (t == AuthType::BASIC) {
      req.header.Set("Proxy-Authorization",
                     "Basic " + base::Base64Encode(upstream.User->username + ":" + upstream.User->password));
    }
  }
  std::optional<ntlmCredentials> ntlm;
  if (t == AuthType::NTLM) {
    auto creds = currentUserNTLMCredentials();
    if (!creds.ok()) {
      out.err = creds.error();
      return out;
    }
    ntlm = std::move(*creds);
  }
  if (t == AuthType::NEGOTIATE) {
    // Kerberos answers in one step: a proxy that asks again has refused the ticket.
    negotiateClient negotiate(upstream.Hostname());
    auto token = negotiate.step("");
    if (!token.ok()) {
      out.err = base::Wrap(token.error(), "failed to get client token");
      return out;
    }
    req.header.Set("Proxy-Authorization", "Negotiate " + *token);
  }
  auto c = dialUpstream(ctx, upstream);
  if (!c.ok()) {
    out.err = c.error();
    return out;
  }
  std::string rest;
  responseHead head;
  auto exchange = [&](const proxyRequest& r) -> base::Error {
    if (auto err = writeAll(**c, serializeProxyRequest(r))) return base::Errorf("writing HTTP %s: %w", r.method, err);
    if (auto err = readResponseHead(**c, &rest, &head)) return base::Errorf("reading HTTP %s: %w", r.method, err);
    return {};
  };
  base::Error failed;
  if (ntlm) {
    failed = ntlmExchange(**c, req, *ntlm, exchange, rest, head);
  } else {
    failed = exchange(req);
  }
  if (failed) {
    (*c)->Close().IgnoreError();
    out.err = failed;
    return out;
  }
  if (head.status != 200) Log().Warnf("proxy %s response: %s", upstream.Hostname(), head.Status());
  if (head.status == 407) {
    (*c)->Close().IgnoreError();
    AuthType next = getProxyProtocol(head.Values("Proxy-Authenticate"), windowsAuth);
    updateProxyAuthType(upstream.Host, next);
    out.retry = next != t;
    out.auth = next;
    out.response = std::move(head);
    out.err = base::Error(std::make_shared<proxyAuthRequired>(upstream.String()));
    return out;
  }
  out.response = std::move(head);
  out.conn = rest.empty() ? std::move(*c) : std::make_unique<peekedConn>(std::move(*c), std::move(rest));
  return out;
}

}  // namespace norvak::corehost::systemproxy
