// Proxy addresses as the settings and the Windows configuration write them, exclusion lists,
// and the passwords of proxies, which live in a credential store rather than in the settings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"

namespace norvak::corehost::systemproxy {

// A credential-store record.
struct Credentials {
  std::string ServerURL;
  std::string Username;
  std::string Secret;
};

// A credential store (the credential-helper program or the plain file store the settings
// name). Implementations serialise their own access.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual base::Result<Credentials> Get(const std::string& serverURL) = 0;
  virtual base::Error Add(const Credentials& creds) = 0;
};

// Opens the store a `CredentialHelper` setting names; null when none can serve.
using HelperFactory = std::function<std::shared_ptr<Helper>(const std::string& name)>;
// The factory the process uses (none until the assembly installs one).
void SetHelperFactory(HelperFactory factory);
std::shared_ptr<Helper> GetHelper(const std::string& name);

// Host and port of "host:port" ("[v6]:port"); fails without a port.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// "host:port", an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// An empty text is no URL; anything else is normalised ("http://" unless a scheme is given)
// and parsed.
base::Result<std::optional<base::URL>> parseProxyURL(std::string_view text);

// Whether any entry names the host (a port on it is ignored): a CIDR range containing its
// address, or a domain that is it or one of its parents, whole labels only.
bool hostPortMatchesNoProxy(std::string_view hostport, const std::vector<std::string>& noProxy);

// scheme://host[:port]rawpath: the form a proxy URL is stored and keyed under.
std::string credentialKey(const base::URL& u);
// The credential-free form of a proxy URL text; empty stays empty.
base::Result<std::string> ObfuscateProxyCredentials(std::string_view text);
// The credentials a proxy URL carries, none without user information or with the masked pair.
base::Result<std::optional<Credentials>> makeCredential(std::string_view text);
// The credentials of several URLs, each URL once.
base::Result<std::vector<Credentials>> extractCredentialsFromProxyUrl(const std::vector<std::string>& texts);
// Moves the credentials of the URLs into the store `credentialHelper` names.
base::Error StoreProxyCredentials(const std::vector<std::string>& texts, const std::string& credentialHelper);
// A copy of the URL with the stored credentials for it, unless it has its own.
std::optional<base::URL> insertURLCredentials(const std::optional<base::URL>& u, Helper* store);

// The URL for logs and messages: user information and secrets masked.
std::string redactedURL(const base::URL& u);
// A text with every URL in it masked.
std::string redacted(std::string_view text);
// "message: cause" with every URL in it masked; the cause stays reachable through Is and As.
base::Error redactedError(std::string message, const base::Error& cause);

}  // namespace norvak::corehost::systemproxy
