/*
 * Splits and joins "host:port" texts, reads a port label's value as a list of bindings, and brings
 * IP addresses into one canonical form. The label parser relies on the splitter for each piece and
 * puts its own message in place of the splitter's.
 */
#include "common/pkg/ports/ports.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::ports {

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return base::Errorf("address %s: %s", std::string(s), std::string(why)); };
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon.
    if (end + 1 != i) return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k start the searches behind the brackets already accepted, so only a stray one is found.
  if (s.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(host, s.substr(i + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// One bad piece refuses the whole value. An empty value or a trailing comma yields an empty piece,
// which has no colon and is refused.
base::Result<std::vector<PortBinding>> ParsePortAnnotation(std::string_view value) {
  std::vector<PortBinding> out;
  for (const auto& piece : base::Split(value, ",")) {
    auto hp = SplitHostPort(piece);
    if (!hp.ok()) return base::Errorf("label %q has invalid format, should be [<ip>]:[port]", piece);
    out.push_back({hp->first, hp->second});
  }
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a.v4 = true;
  } else if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      std::memmove(buf, buf + 12, 4);
      a.v4 = true;
    }
  } else {
    return std::nullopt;
  }
  if (a.v4) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    a.unspecified = buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0;
    a.loopback = buf[0] == 127;
  } else {
    inet_ntop(AF_INET6, buf, out, sizeof out);
    static const unsigned char kZero[16] = {};
    a.unspecified = std::memcmp(buf, kZero, 16) == 0;
    a.loopback = std::memcmp(buf, kZero, 15) == 0 && buf[15] == 1;
  }
  a.text = out;
  return a;
}

}  // namespace norvak::ports
