// The client side of Negotiate authentication to an upstream proxy, through GSSAPI with the
// user's default credentials (their Kerberos ticket cache): the stand-in for the Windows
// logon that answers such a proxy on Windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::corehost::systemproxy {

class negotiateClient {
 public:
  // For the proxy at `host`, known to Kerberos as the service "HTTP@host".
  explicit negotiateClient(std::string host);
  ~negotiateClient();
  negotiateClient(const negotiateClient&) = delete;
  negotiateClient& operator=(const negotiateClient&) = delete;

  // The next token for "Proxy-Authorization: Negotiate …", in base64, from the proxy's last
  // one (empty at first).
  base::Result<std::string> step(std::string_view serverToken);

 private:
  struct state;
  std::string host_;
  std::unique_ptr<state> s_;
};

}  // namespace norvak::corehost::systemproxy
