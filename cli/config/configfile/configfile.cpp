#include "cli/config/configfile/configfile.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>

#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

NORVAK_JSON_INSTANTIATE(norvak::cli::config::configfile::ConfigFile);

namespace norvak::cli::config::configfile {

namespace {

const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("cli-config"));
  return *l;
}

}  // namespace

ConfigFile New(std::string fn) {
  ConfigFile c;
  c.Filename = std::move(fn);
  return c;
}

std::string encodeAuth(const AuthConfig& auth) {
  if (auth.Username.empty() && auth.Password.empty()) return "";
  return base::Base64Encode(auth.Username + ":" + auth.Password);
}

base::Result<UserPassword> decodeAuth(std::string_view authStr) {
  if (authStr.empty()) return UserPassword{};
  auto decoded = base::Base64Decode(authStr);
  if (!decoded.ok()) return decoded.error();
  // The decoded text is split within a buffer of the length bound, as the file's writers have
  // always read it: spare zero bytes belong to the password and are trimmed from it.
  size_t decLen = authStr.size() / 4 * 3;
  if (decoded->size() > decLen) return base::Error::New("Something went wrong decoding auth config");
  decoded->resize(decLen, '\0');
  size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return base::Error::New("Invalid auth configuration file");
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  while (!password.empty() && password.front() == '\0') password.remove_prefix(1);
  while (!password.empty() && password.back() == '\0') password.remove_suffix(1);
  return UserPassword{decoded->substr(0, colon), std::string(password)};
}

base::Error ConfigFile::LoadFromString(std::string_view data) {
  // One value is read; text after it is not, and an input of only white space is none.
  std::string_view rest = base::TrimSpace(data);
  if (!rest.empty()) {
    base::json::Decoder dec([&rest, done = false](char* buf, size_t cap) mutable -> base::Result<size_t> {
      if (done) return size_t{0};
      size_t n = std::min(cap, rest.size());
      std::memcpy(buf, rest.data(), n);
      rest.remove_prefix(n);
      done = rest.empty();
      return n;
    });
    if (auto err = dec.Decode(*this); err && !base::Is(err, base::ErrEOF)) return err;
  }
  for (auto& [addr, ac] : AuthConfigs) {
    if (!ac.Auth.empty()) {
      auto up = decodeAuth(ac.Auth);
      if (!up.ok()) return up.error();
      ac.Username = std::move(up->Username);
      ac.Password = std::move(up->Password);
    }
    ac.Auth.clear();
    ac.ServerAddress = addr;
  }
  return {};
}

base::Error ConfigFile::LoadFromReader(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error::New("read error");
  return LoadFromString(data);
}

bool ConfigFile::ContainsAuth() const {
  return !CredentialsStore.empty() || !CredentialHelpers.empty() || !AuthConfigs.empty();
}

base::Result<std::string> ConfigFile::Marshal() {
  std::map<std::string, AuthConfig> tmpAuthConfigs;
  for (auto& [k, authConfig] : AuthConfigs) {
    AuthConfig ac = authConfig;
    ac.Auth = encodeAuth(ac);
    ac.Username.clear();
    ac.Password.clear();
    ac.ServerAddress.clear();
    tmpAuthConfigs[k] = std::move(ac);
  }
  std::swap(AuthConfigs, tmpAuthConfigs);
  struct restore {
    ConfigFile* c;
    std::map<std::string, AuthConfig>* saved;
    ~restore() { std::swap(c->AuthConfigs, *saved); }
  } putBack{this, &tmpAuthConfigs};

  std::erase_if(HTTPHeaders, [](const auto& kv) { return base::EqualFold(kv.first, "User-Agent"); });
  return base::json::MarshalIndent(*this, "", "\t");
}

base::Error ConfigFile::SaveToWriter(std::ostream& out) {
  auto data = Marshal();
  if (!data.ok()) return data.error();
  out.write(data->data(), static_cast<std::streamsize>(data->size()));
  out.flush();
  if (!out) return base::Error::New("write error");
  return {};
}

base::Error ConfigFile::Save() {
  if (Filename.empty()) return base::Error::New("Can't save config with empty filename");
  if (loadErr) {
    return base::Wrap(loadErr, base::Sprintf("refusing to save config file (%s) that did not load", Filename));
  }
  std::filesystem::path dir = std::filesystem::path(Filename).parent_path();
  if (!dir.empty()) {
    if (auto err = platform::MkdirAll(dir.string(), 0700)) return err;
  }
  auto data = Marshal();
  if (!data.ok()) return data.error();
  // The writer resolves a link's target against the link's folder and puts its temporary file
  // beside that target, so the link stays and the file it leads to is replaced.
  auto w = platform::atomicwriter::New(Filename, 0600);
  if (!w.ok()) return w.error();
  if (auto n = w->Write(*data); !n.ok()) return n.error();
  if (auto err = w->Close()) return base::Wrap(err, "error closing temp file");
  return {};
}

std::unique_ptr<credentials::Store> ConfigFile::GetCredentialsStore(std::string_view registryHostname) {
  std::string helper = CredentialsStore;
  if (!registryHostname.empty()) {
    if (auto it = CredentialHelpers.find(std::string(registryHostname)); it != CredentialHelpers.end()) {
      helper = it->second;
    }
  }
  if (!helper.empty()) return credentials::NewNativeStore(*this, helper);
  return credentials::NewFileStore(*this);
}

base::Partial<AuthConfig> ConfigFile::GetAuthConfig(std::string_view registryHostname) {
  return GetCredentialsStore(registryHostname)->Get(registryHostname);
}

base::Result<std::map<std::string, AuthConfig>> ConfigFile::GetAllCredentials() {
  auto all = GetCredentialsStore("")->GetAll();
  if (!all.ok()) return all.error();
  std::map<std::string, AuthConfig> auths = *all;
  for (auto& [registryHostname, helper] : CredentialHelpers) {
    (void)helper;
    auto [ac, err] = GetAuthConfig(registryHostname);
    if (err) {
      log().WithError(err).Warnf("Failed to get credentials for registry: %s", registryHostname);
      continue;
    }
    auths[registryHostname] = ac;
  }
  return auths;
}

std::optional<std::string> ConfigFile::PluginConfig(std::string_view pluginname, std::string_view option) const {
  auto p = Plugins.find(std::string(pluginname));
  if (p == Plugins.end()) return std::nullopt;
  auto o = p->second.find(std::string(option));
  if (o == p->second.end()) return std::nullopt;
  return o->second;
}

void ConfigFile::SetPluginConfig(std::string_view pluginname, std::string_view option, std::string_view value) {
  auto& pluginConfig = Plugins[std::string(pluginname)];
  if (!value.empty()) {
    pluginConfig[std::string(option)] = std::string(value);
  } else {
    pluginConfig.erase(std::string(option));
  }
  if (pluginConfig.empty()) Plugins.erase(std::string(pluginname));
}

std::map<std::string, std::optional<std::string>> ConfigFile::ParseProxyConfig(
    std::string_view host, std::map<std::string, std::optional<std::string>> runOpts) const {
  ProxyConfig config;
  if (auto it = Proxies.find(std::string(host)); it != Proxies.end()) {
    config = it->second;
  } else if (auto d = Proxies.find("default"); d != Proxies.end()) {
    config = d->second;
  }
  const std::pair<const char*, const std::string*> permitted[] = {
      {"HTTP_PROXY", &config.HTTPProxy}, {"HTTPS_PROXY", &config.HTTPSProxy}, {"NO_PROXY", &config.NoProxy},
      {"FTP_PROXY", &config.FTPProxy},   {"ALL_PROXY", &config.AllProxy},
  };
  for (auto& [k, v] : permitted) {
    if (v->empty()) continue;
    if (!runOpts.contains(k)) runOpts[k] = *v;
    if (std::string lower = base::ToLower(k); !runOpts.contains(lower)) runOpts[lower] = *v;
  }
  return runOpts;
}

}  // namespace norvak::cli::config::configfile
