/*
 * Turns proxy texts into URLs, keeps their passwords in a credential store, matches hosts against
 * exclusion lists and masks secrets for logs. Texts go through parseProxyURL, which normalises
 * before it parses. credentialKey then builds the string under which StoreProxyCredentials saves a
 * record and insertURLCredentials looks it up, so both sides depend on its form staying the same.
 * The store comes from a process-wide factory guarded by a mutex, and GetHelper yields null until
 * SetHelperFactory has installed one.
 */
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"

#include <arpa/inet.h>

#include <mutex>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/pkg/netutil/address.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::systemproxy {
namespace {

constexpr std::string_view kMasked = "*****";

struct helperFactory {
  std::mutex m;
  HelperFactory f;
};
helperFactory& factory() {
  static helperFactory* h = new helperFactory;  // read by tasks that may outlive static destruction
  return *h;
}

// An address range in CIDR form, IPv4 or IPv6, and whether an address text lies in it.
bool cidrContains(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = 0;
  for (char c : bits_text) {
    // Testing before the multiplication caps the value at 128 * 10 + 9 = 1289, so a long run of
    // digits cannot overflow; the length check further down rejects what is too large for the
    // address.
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits_text.empty()) return false;
  unsigned char n[16], h[16];
  size_t len = 0;
  std::string host_s(host);
  // The range decides the family and the host must parse in the same one, so a host name or an
  // address of the other family is no match.
  if (inet_pton(AF_INET, net.c_str(), n) == 1) {
    len = 4;
    if (inet_pton(AF_INET, host_s.c_str(), h) != 1) return false;
  } else if (inet_pton(AF_INET6, net.c_str(), n) == 1) {
    len = 16;
    if (inet_pton(AF_INET6, host_s.c_str(), h) != 1) return false;
  } else {
    return false;
  }
  if (bits > static_cast<int>(len * 8)) return false;
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((n[i] & mask) != (h[i] & mask)) return false;
  }
  return true;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The host is the domain or lies below it, comparing whole labels.
bool inDomain(std::string_view host, std::string_view domain) {
  // Entries such as "." or "*." arrive here empty; without this check a host ending in a dot would
  // lie below them.
  if (domain.empty()) return false;
  if (host.size() < domain.size()) return false;
  if (!asciiEqualFold(host.substr(host.size() - domain.size()), domain)) return false;
  // For domain "corp.example", "a.corp.example" has a dot at index 14 - 12 - 1 = 1 and matches;
  // "notcorp.example" has 't' at index 2 and does not.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

void SetHelperFactory(HelperFactory f) {
  std::lock_guard l(factory().m);
  factory().f = std::move(f);
}

std::shared_ptr<Helper> GetHelper(const std::string& name) {
  HelperFactory f;
  {
    // Only the copy is made under the lock. The factory runs after it is released, so opening a
    // store neither blocks other callers nor deadlocks if it comes back to these functions.
    std::lock_guard l(factory().m);
    f = factory().f;
  }
  return f ? f(name) : nullptr;
}

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto missingPort = [&] { return base::Errorf("address %s: missing port in address", hp); };
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return base::Errorf("address %s: missing ']' in address", hp);
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missingPort();
    // For "[fd00::5]:80" the bracket closes at index 8, which gives "fd00::5" and "80". The port
    // is not checked here and may be empty.
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  // An IPv6 address without brackets ends here, since its last colon cannot be told from a port
  // separator.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", hp);
  }
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%s", host, port);
  return base::Sprintf("%s:%s", host, port);
}

base::Result<std::optional<base::URL>> parseProxyURL(std::string_view text) {
  // The test comes before normalising, so only a zero-length text means no URL; a text of blanks
  // yields a URL that is present but empty.
  if (text.empty()) return std::optional<base::URL>{};
  auto u = base::ParseURL(netutil::NormalizeProxyAddress(text));
  if (!u.ok()) return u.error();
  return std::optional<base::URL>(std::move(*u));
}

bool hostPortMatchesNoProxy(std::string_view hostport, const std::vector<std::string>& noProxy) {
  std::string host(hostport);
  // A failed split is not an error: a bare name or an unbracketed IPv6 address is then compared
  // whole.
  if (auto hp = splitHostPort(hostport); hp.ok()) host = hp->first;
  for (std::string_view entry : noProxy) {
    if (cidrContains(entry, host)) return true;
    // With the prefix gone, ".corp.example" and "*.corp.example" match corp.example itself as well
    // as the names below it. A lone "*" is no wildcard and keeps its literal meaning.
    if (entry.starts_with(".")) {
      entry.remove_prefix(1);
    } else if (entry.starts_with("*.")) {
      entry.remove_prefix(2);
    }
    if (inDomain(host, entry)) return true;
  }
  return false;
}

std::string credentialKey(const base::URL& u) { return base::Sprintf("%s://%s%s", u.Scheme, u.Host, u.RawPath); }

base::Result<std::string> ObfuscateProxyCredentials(std::string_view text) {
  if (text.empty()) return std::string();
  auto u = parseProxyURL(text);
  if (!u.ok()) return redactedError("parsing proxy URL", u.error());
  // The text is not empty here, so a successful parse always holds a URL and the double
  // dereference is valid.
  return credentialKey(**u);
}

base::Result<std::optional<Credentials>> makeCredential(std::string_view text) {
  auto u = parseProxyURL(text);
  if (!u.ok()) return redactedError("parsing proxy URL", u.error());
  if (!*u || !(*u)->User) return std::optional<Credentials>{};
  const base::Userinfo& user = *(*u)->User;
  // The masked pair is a placeholder; storing it could replace the real password kept under the
  // same key.
  if (user.username == kMasked && user.password == kMasked) return std::optional<Credentials>{};
  return std::optional<Credentials>(Credentials{credentialKey(**u), user.username, user.password});
}

base::Result<std::vector<Credentials>> extractCredentialsFromProxyUrl(const std::vector<std::string>& texts) {
  std::vector<Credentials> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    // Duplicates are found by exact text, so two spellings of one proxy give two records, in input
    // order. One text that fails to parse discards the whole result.
    if (text.empty() || !seen.insert(text).second) continue;
    auto c = makeCredential(text);
    if (!c.ok()) return c.error();
    if (*c) out.push_back(std::move(**c));
  }
  return out;
}

base::Error StoreProxyCredentials(const std::vector<std::string>& texts, const std::string& credentialHelper) {
  auto creds = extractCredentialsFromProxyUrl(texts);
  if (!creds.ok()) return creds.error();
  // Returning before the lookup means that URLs without credentials succeed even when no store can
  // be opened.
  if (creds->empty()) return {};
  auto store = GetHelper(credentialHelper);
  if (!store) return base::Errorf("no credential store %q to keep proxy passwords in", credentialHelper);
  std::vector<base::Error> errs;
  // A failed Add does not stop the others; the failures are reported together.
  for (const Credentials& c : *creds) errs.push_back(store->Add(c));
  return base::Join(std::move(errs));
}

std::optional<base::URL> insertURLCredentials(const std::optional<base::URL>& u, Helper* store) {
  if (!u) return std::nullopt;
  base::URL copy = *u;
  if (copy.User) {
    Log().Infof("proxy URL %s already has credentials", redactedURL(copy));
    return copy;
  }
  if (store == nullptr) return copy;
  auto creds = store->Get(credentialKey(copy));
  // A failed lookup is not reported: the caller gets the URL without user information, just as for
  // a record with both fields empty.
  if (!creds.ok() || (creds->Username.empty() && creds->Secret.empty())) return copy;
  copy.User = base::UserPassword(creds->Username, creds->Secret);
  return copy;
}

std::string redactedURL(const base::URL& u) { return obfuscate::URL(u); }
std::string redacted(std::string_view text) {
  std::string out = obfuscate::URLFromString(text);
  // What does not parse as a URL keeps its user information in the text above: mask that too.
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = out.find_first_of("/?#\" \t\n", start);
    if (end == std::string::npos) end = out.size();
    size_t user = out.rfind('@', end);
    if (user == std::string::npos || user < start) continue;
    out.replace(start, user - start, "USERINFO");
  }
  return out;
}

base::Error redactedError(std::string message, const base::Error& cause) {
  // Message and cause are joined before masking, so a URL quoted in either one is covered.
  return base::WrapErrors(redacted(message + ": " + cause.Message()), {cause});
}

}  // namespace norvak::corehost::systemproxy
