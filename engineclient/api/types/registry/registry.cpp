#include "engineclient/api/types/registry/registry.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::api::types::registry {

std::string AuthConfig::String() const {
  auto secret = [](const std::string& s) { return s.empty() ? "" : "<redacted>"; };
  return base::Sprintf("{Username:%s Password:%s Auth:%s Email:%s ServerAddress:%s IdentityToken:%s RegistryToken:%s}",
                       Username, secret(Password), secret(Auth), Email, ServerAddress, secret(IdentityToken),
                       secret(RegistryToken));
}

base::Result<std::string> EncodeAuthConfig(const AuthConfig& auth) {
  auto json = base::json::Marshal(auth);
  if (!json.ok()) return errdefs::InvalidParameter(json.error());
  return base::Base64URLEncode(*json);
}

base::Result<NetIPNet> NetIPNet::Parse(std::string_view cidr) {
  auto fail = [&] { return base::Errorf("invalid CIDR address: %s", cidr); };
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string addr(cidr.substr(0, slash));
  std::string_view mask = cidr.substr(slash + 1);
  NetIPNet net;
  int max_bits = 0;
  if (::inet_pton(AF_INET, addr.c_str(), net.addr_.data()) == 1) {
    net.v4_ = true;
    max_bits = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), net.addr_.data()) == 1) {
    max_bits = 128;
  } else {
    return fail();
  }
  int bits = 0;
  auto [ptr, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), bits);
  if (mask.empty() || ec != std::errc() || ptr != mask.data() + mask.size() || bits < 0 || bits > max_bits) {
    return fail();
  }
  net.bits_ = bits;
  // Keep only the network part.
  for (int i = 0; i < max_bits / 8; i++) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    net.addr_[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return net;
}

std::string NetIPNet::String() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, addr_.data(), buf, sizeof buf);
  return base::Sprintf("%s/%d", buf, bits_);
}

base::Result<std::string> NetIPNet::MarshalJSON() const { return base::json::Marshal(String()); }

base::Error NetIPNet::UnmarshalJSON(std::string_view data) {
  std::string text;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, text));
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return {};
}

base::Result<std::string> ServiceConfig::MarshalJSON() const {
  auto fields = base::json::Marshal(static_cast<const ServiceConfigFields&>(*this));
  if (!fields.ok()) return fields.error();
  base::json::Any object;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(*fields, object));
  // The legacy lists are reported as present, never with their contents.
  if (AllowNondistributableArtifactsCIDRs) object["AllowNondistributableArtifactsCIDRs"] = nullptr;
  if (AllowNondistributableArtifactsHostnames) object["AllowNondistributableArtifactsHostnames"] = nullptr;
  return base::json::Marshal(object);
}

}  // namespace norvak::engineclient::api::types::registry
