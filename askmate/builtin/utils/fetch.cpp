// The fetch tool, and the check that tells the user is asked before a fetch reaches their own
// machine or network.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "askmate/builtin/utils/utils.h"
#include "base/format.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::askmate::builtin::utils {

namespace {

using result::ErrorResult;

bool privateV4(uint32_t a) {
  const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  return b0 == 127 || b0 == 10 || b0 == 0 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
         (b0 == 169 && b1 == 254) || (b0 == 100 && (b1 & 0xc0) == 64);
}

bool privateAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return privateV4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return true;  // unique local
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4;
      std::memcpy(&v4, &a.s6_addr[12], 4);
      return privateV4(ntohl(v4));
    }
  }
  return false;
}

// Any of the host's addresses counts: the connection may take any of them. A host that does
// not resolve reaches nothing, and asks nothing.
bool hostIsPrivate(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* ai = res; ai != nullptr && !found; ai = ai->ai_next) found = privateAddress(ai->ai_addr);
  ::freeaddrinfo(res);
  return found;
}

}  // namespace

bool FetchAsksFirst(const std::string& url) {
  auto u = base::ParseURL(url);
  return u.ok() && hostIsPrivate(u->Hostname());
}

mcp::CallToolResult RunFetch(const base::Context& ctx, const Arguments& args) {
  auto url = result::RequiredString(args, "url");
  if (auto* r = std::get_if<mcp::CallToolResult>(&url)) return *r;
  auto req = httpclient::NewRequestWithContext(ctx, "GET", std::get<std::string>(url));
  if (!req.ok()) return ErrorResult("failed to create request: " + req.error().Message());
  httpclient::Client client;
  // The user was asked about the address itself when it is private; a public one that
  // redirects into the user's network was never shown to them, so that redirect is refused.
  const bool asked = hostIsPrivate((*req)->URL.Hostname());
  client.CheckRedirect = [asked](httpclient::Request& next, const std::vector<httpclient::RequestPtr>& via) {
    if (via.size() >= 10) return base::Error::New("stopped after 10 redirects");
    if (!asked && hostIsPrivate(next.URL.Hostname())) {
      return base::Error::New("redirect to a private address refused: " + next.URL.Hostname());
    }
    return base::Error();
  };
  auto resp = client.Do(*req);
  if (!resp.ok()) return ErrorResult("failed to request url: " + resp.error().Message());
  if ((*resp)->StatusCode >= 400) {
    (*resp)->Body->Close().IgnoreError();  // the body is not read
    return ErrorResult(base::Sprintf("request failed with status code: %d", (*resp)->StatusCode));
  }
  auto body = httpclient::ReadAll(*(*resp)->Body);
  (*resp)->Body->Close().IgnoreError();  // read to its end or failed already
  if (!body.ok()) return ErrorResult("failed to read response body: " + body.error().Message());
  return result::ToolResult(*body);
}

}  // namespace norvak::askmate::builtin::utils
