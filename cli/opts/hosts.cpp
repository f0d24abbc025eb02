/*
 * Turns an engine address as typed into one with an explicit scheme. ParseHost trims it or picks a
 * default, and parseNorvakDaemonHost then chooses by scheme. A tcp address goes through
 * ParseTCPAddr, which fills in a missing host or port; unix and npipe addresses get a default path
 * when empty; fd and ssh addresses pass through as they are.
 */
#include "cli/opts/hosts.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvak::cli::opts {

namespace {

// Go's net.SplitHostPort.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return base::Errorf("address %s: %s", hostport, why);
  };
  // The last colon starts the port: "[::1]:2375" splits into "::1" and "2375", with the brackets
  // removed.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    // The port's colon must directly follow the bracket: "[::1]:1:2" has too many colons,
    // "[::1]x:1" has no port.
    if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (hostport.substr(end + 1).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address without brackets ends here, since its own colons cannot be told from the
    // port's.
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' in address");
  std::string_view port = hostport.substr(i + 1);
  if (port.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// Puts back the brackets that splitHostPort takes off, so "::1" and "2375" give "[::1]:2375".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

base::Result<std::string> parseSimpleProtoAddr(std::string_view proto, std::string_view addr,
                                               std::string_view defaultAddr) {
  std::string prefix = std::string(proto) + "://";
  if (addr.starts_with(prefix)) addr.remove_prefix(prefix.size());
  if (addr.find("://") != std::string_view::npos) return base::Errorf("invalid proto, expected %s: %s", proto, addr);
  if (addr.empty()) addr = defaultAddr;
  return prefix + std::string(addr);
}

// Without a scheme the address is taken as tcp. Only the first "://" splits it; a later one stays
// in the rest for the scheme's parser to judge.
base::Result<std::string> parseNorvakDaemonHost(std::string_view addr) {
  std::string_view proto = "tcp", rest = addr;
  if (size_t i = addr.find("://"); i != std::string_view::npos) {
    proto = addr.substr(0, i);
    rest = addr.substr(i + 3);
  }
  if (proto == "tcp") return ParseTCPAddr(rest, DefaultTCPHost);
  if (proto == "unix") return parseSimpleProtoAddr("unix", rest, defaultUnixSocket);
  if (proto == "npipe") return parseSimpleProtoAddr("npipe", rest, defaultNamedPipe);
  if (proto == "fd" || proto == "ssh") return std::string(addr);
  return base::Errorf("invalid bind address format: %s", addr);
}

// Checks form only: an optional sign, then digits, at most 19 characters with the sign counted. It
// sets no port range.
bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s.size() <= 19;
}

}  // namespace

// The TLS choice matters only for a blank value; an address that is given keeps its own scheme and
// port.
base::Result<std::string> ParseHost(bool defaultToTLS, std::string_view val) {
  std::string_view host = base::TrimSpace(val);
  if (host.empty()) return std::string(defaultToTLS ? DefaultTLSHost : DefaultHost);
  return parseNorvakDaemonHost(host);
}

base::Result<std::string> ParseTCPAddr(std::string_view tryAddr, std::string_view defaultAddr) {
  if (tryAddr.empty() || tryAddr == "tcp://") return std::string(defaultAddr);
  std::string_view addr = tryAddr;
  if (addr.starts_with("tcp://")) addr.remove_prefix(6);
  if (addr.find("://") != std::string_view::npos) return base::Errorf("invalid proto, expected tcp: %s", tryAddr);
  std::string_view defaultAddrTrimmed = defaultAddr;
  if (defaultAddrTrimmed.starts_with("tcp://")) defaultAddrTrimmed.remove_prefix(6);
  auto defaults = splitHostPort(defaultAddrTrimmed);
  if (!defaults.ok()) return defaults.error();
  auto [defaultHost, defaultPort] = *defaults;
  std::string a(addr);
  // "[::1]:" becomes "[::1]:2375" before the URL is parsed.
  if (a.ends_with("]:")) a += defaultPort;
  auto u = base::ParseURL("tcp://" + a);
  if (!u.ok()) return u.error();
  auto hp = splitHostPort(u->Host);
  // The split fails when there is no port, so it is tried again with the default: "host" becomes
  // "host:2375". A bare "[::1]" is wrapped in a second pair of brackets by joinHostPort, fails
  // again and is refused.
  if (!hp.ok()) hp = splitHostPort(joinHostPort(u->Host, defaultPort));
  if (!hp.ok()) return base::Errorf("invalid bind address format: %s", tryAddr);
  auto [host, port] = *hp;
  // Covers a colon with nothing after it, as in "host:". The empty host of ":7777" is filled in
  // the same way below.
  if (port.empty()) port = defaultPort;
  if (!isDecimal(port)) return base::Errorf("invalid bind address format: %s", tryAddr);
  if (host.empty()) host = defaultHost;
  // Only the path is carried over from the URL: "host:1/path" keeps "/path", while a query would
  // be dropped.
  return "tcp://" + joinHostPort(host, port) + u->Path;
}

}  // namespace norvak::cli::opts
