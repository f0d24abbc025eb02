// Content trust for an image's repository: which trust server serves it, where the local trust
// data and the server's client certificates live, how requests to the server carry the user's
// registry credentials, and where key passphrases come from. The trust client itself gets
// exactly what is decided here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/registry/registry.h"
#include "registry/client/auth/auth.h"
#include "registry/service/service.h"

namespace norvak::registry::trust {

using AuthConfig = engineclient::api::types::registry::AuthConfig;

// The official index's trust server; a setting.
inline constexpr std::string_view kOfficialTrustServer = "https://trust.norvak.io";

// "trust" under the command-line configuration folder.
std::string GetTrustDirectory(const std::string& config_dir);
// "tls" and the server URL's host (with its port) under the configuration folder.
base::Result<std::string> certificateDirectory(const std::string& config_dir, std::string_view server);

// "NORVAK_CONTENT_TRUST_SERVER" when set (an https URL), else the official server for the
// official index, else https:// and the index's name.
base::Result<std::string> Server(const service::IndexInfo& index);

// The registry credentials for every URL; refresh tokens are not kept.
class simpleCredentialStore final : public client::auth::CredentialStore {
 public:
  explicit simpleCredentialStore(AuthConfig auth) : auth_(std::move(auth)) {}
  std::pair<std::string, std::string> Basic(const base::URL&) override { return {auth_.Username, auth_.Password}; }
  std::string RefreshToken(const base::URL&, const std::string&) override { return auth_.IdentityToken; }
  void SetRefreshToken(const base::URL&, const std::string&, const std::string&) override {}

 private:
  AuthConfig auth_;
};

struct Passphrase {
  std::string Text;
  bool GiveUp = false;
};
// Called with the key's name, the role it is asked for, whether the key is new and the attempt.
using PassphraseRetriever =
    std::function<base::Result<Passphrase>(const std::string& key_name, const std::string& alias, bool create_new,
                                           int attempts)>;

// The passphrases of "NORVAK_CONTENT_TRUST_ROOT_PASSPHRASE" and
// "NORVAK_CONTENT_TRUST_REPOSITORY_PASSPHRASE", read once; a key without one is asked of the
// prompting retriever (the terminal's), with "root" asked as root and the others as repository.
PassphraseRetriever GetPassphraseRetriever(PassphraseRetriever prompt);

// What the trust client is handed for one repository.
struct Repository {
  std::string TrustDir;  // its file cache
  std::string GUN;       // the repository's name: the trusted collection
  std::string BaseURL;   // the trust server
  std::shared_ptr<httpclient::RoundTripper> Transport;
  PassphraseRetriever Retriever;
  // The TLS settings used towards the server.
  std::shared_ptr<httpclient::TLSConfig> TLS;
};

struct NotaryOptions {
  std::string ConfigDir;
  std::string UserAgent;
  PassphraseRetriever Prompt;
};

// Finds the server, loads its certificate folder, pings its "/v2/" for the challenges and
// builds a transport whose requests answer them with the credentials.
base::Result<Repository> GetNotaryRepository(const NotaryOptions& opts, const service::RepositoryInfo& repo,
                                             const AuthConfig& auth, const std::vector<std::string>& actions);

}  // namespace norvak::registry::trust
