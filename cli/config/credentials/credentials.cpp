#include "cli/config/credentials/credentials.h"

#include <atomic>
#include <cstdio>

#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvak::cli::config::credentials {

namespace {

namespace helper = credentialhelper;

std::atomic<bool> alreadyPrinted{false};

class fileStore : public Store {
 public:
  explicit fileStore(store& file) : file_(file) {}

  base::Error Erase(std::string_view serverAddress) override {
    auto& auths = file_.GetAuthConfigs();
    auto it = auths.find(std::string(serverAddress));
    if (it == auths.end()) return {};
    auths.erase(it);
    return file_.Save();
  }

  base::Partial<AuthConfig> Get(std::string_view serverAddress) override {
    auto& auths = file_.GetAuthConfigs();
    if (auto it = auths.find(std::string(serverAddress)); it != auths.end()) return {it->second, {}};
    for (auto& [reg, config] : auths) {
      if (serverAddress == ConvertToHostname(reg)) return {config, {}};
    }
    return {AuthConfig{}, {}};
  }

  base::Result<std::map<std::string, AuthConfig>> GetAll() override { return file_.GetAuthConfigs(); }

  base::Error StoreAuth(const AuthConfig& authConfig) override {
    auto& auths = file_.GetAuthConfigs();
    if (auto it = auths.find(authConfig.ServerAddress); it != auths.end() && it->second == authConfig) return {};
    auths[authConfig.ServerAddress] = authConfig;
    if (auto err = file_.Save()) return err;
    if (!alreadyPrinted.load() && !authConfig.Password.empty()) {
      std::fprintf(stderr,
                   "\nWARNING! Your credentials are stored unencrypted in '%s'.\n"
                   "Configure a credential helper to remove this warning. See\n"
                   "https://docs.norvak.com/go/credential-store/\n\n",
                   file_.GetFilename().c_str());
      alreadyPrinted.store(true);
    }
    return {};
  }

 private:
  store& file_;
};

class nativeStore : public Store {
 public:
  nativeStore(store& file, helper::ProgramFunc program)
      : programFunc_(std::move(program)), fileStore_(std::make_unique<fileStore>(file)) {}

  base::Error Erase(std::string_view serverAddress) override {
    if (auto err = helper::Erase(programFunc_, serverAddress)) return err;
    return fileStore_->Erase(serverAddress);
  }

  base::Partial<AuthConfig> Get(std::string_view serverAddress) override {
    AuthConfig entry = fileStore_->Get(serverAddress).first;
    auto creds = getCredentialsFromStore(serverAddress);
    if (!creds.ok()) return {entry, creds.error()};
    entry.Username = creds->Username;
    entry.IdentityToken = creds->IdentityToken;
    entry.Password = creds->Password;
    entry.ServerAddress = creds->ServerAddress;
    return {entry, {}};
  }

  base::Result<std::map<std::string, AuthConfig>> GetAll() override {
    auto listed = helper::List(programFunc_);
    if (!listed.ok()) return listed.error();
    auto fileConfigs = fileStore_->GetAll();
    std::map<std::string, AuthConfig> authConfigs;
    for (auto& [registry, user] : *listed) {
      (void)user;
      auto creds = getCredentialsFromStore(registry);
      if (!creds.ok()) return creds.error();
      AuthConfig ac;
      if (auto it = fileConfigs->find(registry); it != fileConfigs->end()) ac = it->second;
      ac.Username = creds->Username;
      ac.Password = creds->Password;
      ac.IdentityToken = creds->IdentityToken;
      if (ac.ServerAddress.empty()) ac.ServerAddress = creds->ServerAddress;
      authConfigs[registry] = ac;
    }
    return authConfigs;
  }

  base::Error StoreAuth(const AuthConfig& authConfig) override {
    helper::Credentials creds{authConfig.ServerAddress, authConfig.Username, authConfig.Password};
    if (!authConfig.IdentityToken.empty()) {
      creds.Username = std::string(tokenUsername);
      creds.Secret = authConfig.IdentityToken;
    }
    if (auto err = helper::Store(programFunc_, creds)) return err;
    AuthConfig kept = authConfig;
    kept.Username.clear();
    kept.Password.clear();
    kept.IdentityToken.clear();
    return fileStore_->StoreAuth(kept);
  }

 private:
  // The helper's credentials for the address as the file's record holds them; an address the
  // helper does not know gives an empty record.
  base::Result<AuthConfig> getCredentialsFromStore(std::string_view serverAddress) {
    AuthConfig ret;
    auto creds = helper::Get(programFunc_, serverAddress);
    if (!creds.ok()) {
      if (helper::IsErrCredentialsNotFound(creds.error())) return ret;
      return creds.error();
    }
    if (creds->Username == tokenUsername) {
      ret.IdentityToken = creds->Secret;
    } else {
      ret.Password = creds->Secret;
      ret.Username = creds->Username;
    }
    ret.ServerAddress = std::string(serverAddress);
    return ret;
  }

  helper::ProgramFunc programFunc_;
  std::unique_ptr<fileStore> fileStore_;
};

}  // namespace

std::unique_ptr<Store> NewFileStore(store& file) { return std::make_unique<fileStore>(file); }

std::unique_ptr<Store> NewNativeStore(store& file, std::string_view helperSuffix) {
  return NewNativeStoreWithProgram(
      file, helper::NewShellProgramFunc(std::string(remoteCredentialsPrefix) + std::string(helperSuffix)));
}

std::unique_ptr<Store> NewNativeStoreWithProgram(store& file, credentialhelper::ProgramFunc program) {
  return std::make_unique<nativeStore>(file, std::move(program));
}

std::string DetectDefaultStore(std::string_view store) {
  if (!store.empty()) return std::string(store);
  if (base::LookPath(std::string(remoteCredentialsPrefix) + "wincred").ok()) return "wincred";
  return "";
}

std::string ConvertToHostname(std::string_view maybeURL) {
  if (maybeURL.find("://") != std::string_view::npos) {
    if (auto u = base::ParseURL(maybeURL); u.ok() && !u->Hostname().empty()) {
      std::string host = u->Hostname();
      if (std::string port = u->Port(); !port.empty()) {
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        return host + ":" + port;
      }
      return host;
    }
  }
  return std::string(maybeURL.substr(0, maybeURL.find('/')));
}

}  // namespace norvak::cli::config::credentials
