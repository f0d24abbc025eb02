// The ways the proxy reaches a destination: directly, through a SOCKS5 proxy, or through an
// HTTP(S) upstream proxy with the authentication it demands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/systemproxy/wire.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::systemproxy {

enum class AuthType { NONE = 0, BASIC = 1, NTLM = 2, NEGOTIATE = 3 };
std::string String(AuthType t);

// The upstream proxy answered 407.
class proxyAuthRequired : public base::ErrorImpl {
 public:
  explicit proxyAuthRequired(std::string proxy) : proxy(std::move(proxy)) {}
  std::string Message() const override;
  std::string proxy;  // may carry user information: never printed as it is
};

// The scheme that "Proxy-Authenticate" values call for.
AuthType getProxyProtocol(const std::vector<std::string>& values, bool windowsAuthEnabled);
bool hasPrefixIgnoreCase(const std::vector<std::string>& values, std::string_view prefix);
void updateProxyAuthType(const std::string& hostField, AuthType t);
AuthType proxyAuthType(const std::string& hostField);

// The host's internal name, by which containers reach this machine.
inline constexpr std::string_view kHostInternalName = "host.norvak.internal";

base::Result<std::unique_ptr<netconn::Conn>> dialAddress(const base::Context& ctx, const std::string& address);
// A connection to an HTTP upstream proxy, or a TLS one to an HTTPS proxy whose certificate
// the system or the user trusts.
base::Result<std::unique_ptr<netconn::Conn>> dialUpstream(const base::Context& ctx, const base::URL& upstream);
base::Result<std::unique_ptr<netconn::Conn>> dialHost(const base::Context& ctx, std::string_view host, int port);
base::Result<std::unique_ptr<netconn::Conn>> dialHostViaSOCKS(const base::Context& ctx, const base::URL& upstream,
                                                             std::string_view host, int port);

// The SOCKS5 exchange on a connection to the proxy, without authentication.
base::Error socks5Connect(netconn::Conn& c, std::string_view host, int port);
// Reads a SOCKS5 reply from bytes: its length when complete, 0 when more is needed, or the
// refusal.
base::Result<size_t> parseSOCKS5Reply(std::string_view bytes);

// One request to an upstream proxy: CONNECT host:port, or a plain request in absolute form.
struct proxyRequest {
  std::string method;
  std::string target;
  int minor = 1;
  ::norvak::httpclient::Header header;
  std::string body;
};

struct dialResult {
  bool retry = false;
  std::optional<responseHead> response;
  // The connection past the answer's head (serving first what was read past it).
  std::unique_ptr<netconn::Conn> conn;
  AuthType auth = AuthType::NONE;
  base::Error err;
};

// One attempt through an HTTP or HTTPS upstream proxy; `windowsAuth` tells whether NTLM and
// Negotiate challenges are answered.
dialResult dialProxy(const base::Context& ctx, const base::URL& upstream, proxyRequest req, bool windowsAuth);

}  // namespace norvak::corehost::systemproxy
