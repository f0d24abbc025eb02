/*
 * Decodes and validates the JSON documents behind the user settings and the allowed organisations.
 * User settings are split by name into known and additional ones; the known ones pass through a
 * scratch store, so the proxy checks and the returned map work on what the store accepted. A
 * failed check rejects the whole document.
 */
#include <charconv>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"
#include "common/cmd/corehost/internal/settingsloader/providers/internal.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::providers {

namespace {

// Go's strconv.ParseInt(s, 0, 32) on a port: a base prefix (0x, 0o, 0b or a leading 0 for
// octal) and digits, underscores allowed only after a prefix; the reason when it fails.
std::optional<std::string_view> ParsePort(std::string_view s) {
  int base = 10;
  std::string digits(s);
  // 0120 is read as octal 120, which is 80, and 0x50 as hexadecimal, also 80. A lone 0 stays
  // decimal, and 08 fails because 8 is no octal digit. Setting bit 0x20 lowers a letter, so 0X
  // works like 0x.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = static_cast<char>(digits[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    digits = digits.substr(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    digits = base::ReplaceAll(digits, "_", "");
  }
  if (digits.empty()) return "invalid syntax";
  // 64 bits let 2147483648 be read in full and reported as out of range. Parsing stops at the
  // first bad character, so 80a is caught below by comparing end.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > 2147483647LL)) return "value out of range";
  if (ec != std::errc() || end != digits.data() + digits.size()) return "invalid syntax";
  return std::nullopt;
}

}  // namespace

base::Error ValidateProxyAddress(std::string_view address, bool credentials_allowed) {
  std::string addr(base::TrimSpace(address));
  if (addr.empty()) return {};
  // Without a scheme, proxy:3128 would parse with proxy as the scheme instead of the host.
  if (!base::HasPrefix(addr, "http://") && !base::HasPrefix(addr, "https://") && !base::HasPrefix(addr, "socks5://")) {
    addr.insert(0, "http://");
  }
  base::Result<base::URL> u = base::ParseURL(addr);
  if (!u.ok()) return base::Errorf("parsing proxy address %s: %w", addr, u.error());
  if (!credentials_allowed && u->User) return base::Error::New("must not include credentials");
  std::string port = u->Port();
  // The port must be written out; no default is filled in from the scheme.
  if (port.empty()) return base::Errorf("proxy %s has no port", addr);
  if (std::optional<std::string_view> reason = ParsePort(port)) {
    return base::Errorf("parsing port from %s: %w", addr,
                        base::Error::New(base::Sprintf("strconv.ParseInt: parsing %q: %s", port, *reason)));
  }
  return {};
}

base::Result<UserSettingsResult> FormatUserSettings(std::string_view document) {
  std::map<std::string, Any> doc;
  if (base::Error err = base::json::Unmarshal(document, doc)) return err;
  std::unique_ptr<settings::SettingsStore> scratch = NewEmptyContent();
  UserSettingsResult result;
  Data known;
  for (auto& [name, value] : doc) {
    if (!settings::FindKey(name)) {
      result.Additional.emplace(name, value);
      continue;
    }
    // A null counts as unset for known names only. The name test comes first, so an unknown name
    // with null is still kept as additional.
    if (value.is_null()) continue;
    known.emplace(name, std::move(value));
  }
  if (base::Error err = scratch->Override(known, "user").second) return err;

  if (const settings::setting* mode = scratch->Find("ProxyHTTPMode")) {
    const std::string m = mode->Value.get<std::string>();
    if (m != "system" && m != "manual") {
      return base::Errorf("invalid proxy mode in user settings, found %q : must be either 'system' or 'manual'", m);
    }
  }
  for (auto [key, context] : {std::pair{"OverrideProxyHTTP", "invalid http proxy in user settings"},
                              std::pair{"OverrideProxyHTTPS", "invalid https proxy in user settings"}}) {
    if (const settings::setting* s = scratch->Find(key)) {
      if (base::Error err = ValidateProxyAddress(s->Value.get<std::string>(), false)) return base::Wrap(err, context);
    }
  }
  if (!result.Additional.empty()) Log().Warnf("unknown settings found: %s", obfuscate::JsonString(result.Additional));
  result.Known = scratch->AsMap({});
  return result;
}

base::Result<std::optional<Data>> FormatRegistrySettings(const std::optional<std::string>& document) {
  if (!document) return std::optional<Data>();
  std::vector<std::string> orgs;
  if (base::Error err = base::json::Unmarshal(*document, orgs)) return err;
  // An empty list adds no sign-in requirement. For ["a"] the result is a locked
  // allowedOrganisations holding that list, and mustLogIn set to true.
  if (orgs.empty()) return std::optional<Data>();
  Data out;
  out.emplace("allowedOrganisations", lockable{true, Any(orgs), std::nullopt});
  out.emplace("mustLogIn", Any(true));
  return std::optional<Data>(std::move(out));
}

}  // namespace norvak::corehost::providers
