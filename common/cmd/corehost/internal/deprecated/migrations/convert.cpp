#include <arpa/inet.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "base/json_any.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/deprecated/migrations/internal.h"
#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "platform/registry.h"

namespace norvak::corehost::deprecated::migrations {
namespace {

using Any = base::json::Any;

constexpr int kSettingsVersion = 42;
// Reading the development-environments log stops at a longer line.
constexpr size_t kMaxLogLine = 64 * 1024;

// The type name the old code printed for a decoded JSON value.
std::string kindOf(const Any& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  return "<nil>";
}

// Puts doc[from] under `to` ("copy" of the conversion: a missing source gives null).
void copyKey(Document& doc, const std::string& from, const std::string& to) {
  auto it = doc.find(from);
  doc[to] = it == doc.end() ? Any() : it->second;
}

// Whole seconds since 1970, rounded down as Unix time is.
int64_t unixSeconds(base::Time t) {
  int64_t ns = base::UnixNano(t);
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

base::Result<std::string> registryEdition() {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
  if (!key.ok()) return Errs().Wrap(key.error(), "opening registry key");
  auto edition = key->GetStringValue("EditionID");
  key->Close().IgnoreError();
  if (!edition.ok()) return Errs().Wrap(edition.error(), "getting edition key value");
  return *edition;
}

int availableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 1;
}

base::Error migrateWindowsHTTPProxy(Document& doc, int version) {
  if (doc.count("overrideWindowsNorvakdPort") == 0) doc["overrideWindowsNorvakdPort"] = -1;
  if (version > 10) return {};
  Log().Info("migrate http proxy mode");
  auto it = doc.find("proxyHttpMode");
  if (it == doc.end()) {
    doc["proxyHttpMode"] = "system";
  } else if (it->second.is_boolean()) {
    it->second = it->second.get<bool>() ? "manual" : "system";
  } else {
    return Errs().Errorf("proxyHttpMode must be a boolean value but is %v", kindOf(it->second));
  }
  return {};
}

void migrateHTTPProxyValidate(Document& doc) {
  for (auto [key, label] : {std::pair{"overrideProxyHttp", "HTTP"}, std::pair{"overrideProxyHttps", "HTTPS"}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->second.is_string()) continue;
    std::string address = it->second.get<std::string>();
    // Credentials are allowed here: the next step moves them to the credential store.
    if (providers::ValidateProxyAddress(address, true)) {
      Log().Warnf("invalid %s proxy address %s: disabling", label, obfuscate::ObfuscateString(address));
      it->second = "";
    }
  }
}

base::Error migrateProxyCredentialsToCredstore(Document& doc, const Hooks& hooks) {
  std::string addresses[2];
  const char* keys[2] = {"overrideProxyHttp", "overrideProxyHttps"};
  for (int i = 0; i < 2; i++) {
    auto it = doc.find(keys[i]);
    if (it == doc.end()) continue;
    if (!it->second.is_string()) {
      return Errs().Errorf("%s must be a string value but is %v", keys[i], kindOf(it->second));
    }
    addresses[i] = it->second.get<std::string>();
  }
  if (addresses[0].empty() && addresses[1].empty()) return {};
  Log().Info("storing proxy credentials in credstore");
  base::Error stored = hooks.storeProxyCredentials ? hooks.storeProxyCredentials({addresses[0], addresses[1]})
                                                   : Errs().New("no credential store available");
  if (stored) return Errs().Wrap(stored, "storing proxy credentials");
  Log().Info("obfuscating proxy credentials in settings");
  const char* contexts[2] = {"obfuscating http proxy credentials in settings",
                             "obfuscating https proxy credentials in settings"};
  for (int i = 0; i < 2; i++) {
    auto clean = ObfuscateProxyCredentials(addresses[i]);
    if (!clean.ok()) return Errs().Wrap(clean.error(), contexts[i]);
    if (doc.count(keys[i]) != 0) doc[keys[i]] = *clean;
  }
  return {};
}

struct Prefix {
  int family;
  unsigned char addr[16];
  int bits;
};

base::Result<Prefix> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  auto fail = [&](std::string_view why) { return base::Errorf("netip.ParsePrefix(%q): %s", text, why); };
  if (slash == std::string::npos) return fail("no '/'");
  Prefix p{};
  std::string addr = text.substr(0, slash);
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET6;
  } else {
    return fail("ParseAddr(\"" + addr + "\"): unable to parse IP");
  }
  std::string bits = text.substr(slash + 1);
  int max = p.family == AF_INET ? 32 : 128;
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
      (bits.size() > 1 && bits[0] == '0') || std::stoi(bits) > max) {
    return fail("bad bits after slash: \"" + bits + "\"");
  }
  p.bits = std::stoi(bits);
  return p;
}

base::Error migrateTunnelryCIDR(Document& doc) {
  auto it = doc.find("tunnelryCIDR");
  if (it == doc.end() || !it->second.is_string()) return {};
  std::string text = it->second.get<std::string>();
  auto prefix = parsePrefix(text);
  if (!prefix.ok()) return Errs().Wrap(prefix.error(), "parsing tunnelryCIDR");
  if (prefix->bits == 24) return {};
  Log().Warnf("old Norvak subnet %s has unexpected size, setting to /24", text);
  // The network of the first 24 bits.
  std::memset(prefix->addr + 3, 0, sizeof prefix->addr - 3);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(prefix->family, prefix->addr, buf, sizeof buf);
  it->second = std::string(buf) + "/24";
  return {};
}

base::Error migrateDefaultSnapshotter(Document& doc) {
  auto it = doc.find("useContainerdSnapshotter");
  if (it == doc.end()) return {};
  if (!it->second.is_boolean()) return Errs().New("useContainerdSnapshotter is not a boolean");
  if (it->second.get<bool>() && doc.count("defaultSnapshotter") == 0) doc["defaultSnapshotter"] = "stargz";
  return {};
}

void doContainerdSnapshotterEnableMigration(Document& doc) {
  std::string key = "lastContainerdSnapshotterEnable";
  auto it = doc.find(key);
  if (it == doc.end()) {
    key = "LastContainerdSnapshotterEnable";
    it = doc.find(key);
  }
  if (it == doc.end()) return;
  Any value = it->second;
  doc.erase(it);
  if (!value.is_string()) return;
  Log().Warnf("migrating the %q setting from string value to int64", key);
  int64_t seconds = convertTimeStringToInt64(value.get<std::string>());
  if (seconds > 0) doc[key] = seconds;
}

// Parses the date and time with fmt, then a zone: a numeric offset when numericZone, else a
// zone name (which, as in the old code, counts as UTC).
std::optional<int64_t> parseWithZone(const std::string& text, const char* fmt, bool numericZone) {
  struct tm tm {};
  const char* rest = strptime(text.c_str(), fmt, &tm);
  if (rest == nullptr) return std::nullopt;
  std::string zone = rest;
  int64_t offset = 0;
  if (numericZone) {
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
        zone.find_first_not_of("0123456789", 1) != std::string::npos) {
      return std::nullopt;
    }
    offset = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(3, 2))) * 60;
    if (zone[0] == '-') offset = -offset;
  } else if (zone.size() < 3 || zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace

ProxySettings proxySettingsFrom(const Document& doc) {
  ProxySettings s;
  std::vector<base::Error> errors;
  auto fill = [&](std::string& field, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) {
      errors.push_back(base::Error::New(std::string("key not found: ") + key));
    } else if (!it->second.is_string()) {
      errors.push_back(base::Error::New(std::string("not a string: ") + key));
    } else {
      field = it->second.get<std::string>();
    }
  };
  fill(s.NetworkType, "networkType");
  fill(s.TunnelryCIDR, "tunnelryCIDR");
  fill(s.ProxyHTTPMode, "proxyHttpMode");
  fill(s.OverrideProxyHTTP, "overrideProxyHttp");
  fill(s.OverrideProxyHTTPS, "overrideProxyHttps");
  fill(s.OverrideProxyTCP, "overrideProxyTCP");
  fill(s.OverrideProxyExclude, "overrideProxyExclude");
  fill(s.OverrideProxyPAC, "overrideProxyPAC");
  fill(s.ContainersProxyHTTPMode, "containersProxyHttpMode");
  fill(s.ContainersOverrideProxyHTTP, "containersOverrideProxyHttp");
  fill(s.ContainersOverrideProxyHTTPS, "containersOverrideProxyHttps");
  fill(s.ContainersOverrideProxyTCP, "containersOverrideProxyTCP");
  fill(s.ContainersOverrideProxyExclude, "containersOverrideProxyExclude");
  fill(s.ContainersOverrideProxyPAC, "containersOverrideProxyPAC");
  fill(s.ContainersOverrideProxyTransparentPorts, "containersOverrideProxyTransparentPorts");
  fill(s.CredentialHelper, "credentialHelper");
  if (auto err = base::Join(std::move(errors))) Log().Warnf("getting system proxy settings for migration: %v", err);
  return s;
}

std::function<void()> initSystemProxyMigration(const Document& doc, const Hooks& hooks) {
  if (!hooks.installProxySource) return [] {};
  return hooks.installProxySource([&doc] { return proxySettingsFrom(doc); });
}

base::Result<std::string> ObfuscateProxyCredentials(const std::string& address) {
  if (address.empty()) return std::string();
  std::string full = address;
  if (!base::HasPrefix(full, "http://") && !base::HasPrefix(full, "https://") && !base::HasPrefix(full, "socks5://")) {
    full = "http://" + full;
  }
  auto u = base::ParseURL(full);
  if (!u.ok()) return Errs().New("parsing proxy URL");
  std::string out = u->Scheme;
  out.append("://").append(u->Host).append(u->RawPath);
  return out;
}

base::Result<bool> isWindowsHome(const Hooks& hooks) {
  auto edition = hooks.windowsEdition ? hooks.windowsEdition() : registryEdition();
  if (!edition.ok()) return edition.error();
  for (std::string_view home : {"Home", "HomeN", "HomeEval", "Core", "CoreN", "CoreSingleLanguage", "CoreCountrySpecific"}) {
    if (*edition == home) return true;
  }
  return false;
}

bool checkUsageInDevEnvsBackendLogs() {
  std::ifstream in(paths::Join(paths::HostLogDir(), "worktable.exe.stdout.log"), std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLogLine) return false;
    if (line.find("POST /devenvironments/") != std::string::npos) return true;
  }
  return false;
}

int64_t convertTimeStringToInt64(const std::string& text) {
  // A JSON time first (a quoted RFC 3339 text), then the layouts one after the other.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (auto t = base::ParseRFC3339(text.substr(1, text.size() - 2)); t.ok()) return unixSeconds(*t);
  }
  if (auto t = base::ParseRFC3339(text); t.ok()) return unixSeconds(*t);
  struct Layout {
    const char* fmt;
    bool numericZone;
  };
  for (Layout l : {Layout{"%a, %d %b %Y %H:%M:%S ", false}, Layout{"%a, %d %b %Y %H:%M:%S ", true},
                   Layout{"%d %b %y %H:%M ", false}, Layout{"%d %b %y %H:%M ", true},
                   Layout{"%A, %d-%b-%y %H:%M:%S ", false}}) {
    if (auto seconds = parseWithZone(text, l.fmt, l.numericZone)) return *seconds;
  }
  return 0;
}

Document deleteUnknownKeys(const Document& doc) {
  auto content = settings::New(nullptr, settings::HostInfo{});
  content->Initialize().IgnoreError();
  std::set<std::string> allowed;
  for (const auto& [name, type] : content->GetAllowedSettingsMap()) allowed.insert(base::ToLower(name));
  Document out;
  for (const auto& [key, value] : doc) {
    if (allowed.count(base::ToLower(key)) != 0) {
      out[key] = value;
    } else {
      Log().Warnf("ignoring unknown settings: %s", key);
    }
  }
  return out;
}

base::Error doSettingsMigrations(const std::string& storePath, Document& doc, int version, const Hooks& hooks) {
  if (version < 28) {
    if (auto err = migrateWindowsHTTPProxy(doc, version)) return err;
  }
  if (version <= 10) {
    Log().Info("migrate to tunnelry as default");
    doc["useTunnelry"] = true;
  }
  if (version <= 16) {
    auto home = isWindowsHome(hooks);
    if (!home.ok()) return Errs().Wrap(home.error(), "checking windows home");
    if (*home) doc["wslEngineEnabled"] = true;
  }
  migrateHTTPProxyValidate(doc);
  if (auto err = migrateProxyCredentialsToCredstore(doc, hooks)) return err;
  if (auto err = migrateTunnelryCIDR(doc)) return err;
  if (version < 23) {
    Log().Info("migrate experimental access setting");
    copyKey(doc, "allow413Features", "allowExperimentalFeatures");
    doc.erase("allow413Features");
  }
  if (version < 25) copyKey(doc, "displayedTutorial", "displayedWelcomeSurvey");
  doc["networkType"] = "usernet";
  if (version < 29) copyKey(doc, "displayedWelcomeSurvey", "displayedOnboarding");
  if (version < 32) doc["cpus"] = hooks.cpus ? hooks.cpus() : availableCpus();
  if (version < 33) doc["kernelForUDP"] = true;
  if (version < 38) doc["proxyEnableKerberosNTLM"] = false;
  if (version < 34) doc["autoPauseTimeoutSeconds"] = 300;
  if (auto err = migrateDefaultSnapshotter(doc)) return err;
  if (version < 36) {
    bool used = checkUsageInDevEnvsBackendLogs();
    Log().Infof("migrate dev environments view: devEnvironmentsEnabled=%t", used);
    doc["devEnvironmentsEnabled"] = used;
  }
  if (version < 37) {
    Log().Info("migrate to only marketplace extensions");
    doc["onlyMarketplaceExtensions"] = true;
  }
  doc["settingsVersion"] = kSettingsVersion;
  if (auto it = doc.find("customWslDistroDir"); it != doc.end() && it->second.is_string() &&
      it->second.get_ref<const std::string&>().empty()) {
    Log().Warn("customWslDistroDir is empty, setting it to the default value");
    it->second = paths::UserPaths().LocalDir("wsl");
  }
  if (auto it = doc.find("translume"); it != doc.end()) {
    Log().Warn("migrating the 'translume' setting key to 'translumeEnabled'");
    Any value = it->second;
    doc.erase(it);
    doc["translumeEnabled"] = value;
  }
  doContainerdSnapshotterEnableMigration(doc);
  Document known = deleteUnknownKeys(doc);
  return Errs().Wrap(writeJSON(storePath, known), "saving migrated settings");
}

}  // namespace norvak::corehost::deprecated::migrations
