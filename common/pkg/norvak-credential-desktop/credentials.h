// The user's credential store: a credential-helper program with a read cache in front of it, or
// the plain file "plaintext-passwords.json" when the settings name the helper "plaintext". Each
// caller opens its own store; the stores serialise their own operations.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cli/credentialhelper/credentialhelper.h"

namespace norvak::credentialdesktop {

using Credentials = cli::credentialhelper::Credentials;

inline constexpr std::string_view kDefaultHelper = "norvak-credential-wincred.exe";
inline constexpr std::string_view kPlaintext = "plaintext";

class Helper {
 public:
  virtual ~Helper() = default;
  virtual base::Error Add(const Credentials& creds) = 0;
  // A server URL the store does not know is no failure.
  virtual base::Error Delete(const std::string& serverURL) = 0;
  // ServerURL, Username and Secret of the entry.
  virtual base::Result<Credentials> Get(const std::string& serverURL) = 0;
  // Server URL -> user name.
  virtual base::Result<std::map<std::string, std::string>> List() = 0;
};

// A store that remembers answers and can be asked past them.
class CacheBypassingHelper {
 public:
  virtual ~CacheBypassingHelper() = default;
  virtual base::Result<Credentials> GetBypassCache(const std::string& serverURL) = 0;
};

// The "CredentialHelper" of the user's "settings-store.json"; the default helper when the file
// is missing or unusable (with a warning for the latter).
std::string LoadSettings();
std::string loadSettings(const std::string& path);

// Never fails and runs nothing; each call gives a new store (with its own empty cache).
std::shared_ptr<Helper> GetHelper(const std::string& name);

// The helper program's store behind a cache, over the given runner.
std::shared_ptr<Helper> NewCachedHelper(cli::credentialhelper::ProgramFunc program);
// The plain file store on a path of the caller's.
std::shared_ptr<Helper> NewPlaintext(std::string path);
// The "auths" of a plain file, server URL -> "auth"; an entry without one reads as "".
base::Result<std::map<std::string, std::string>> parseAuths(std::string_view data);
// "~/.norvak/plaintext-passwords.json".
std::string PlaintextPath();

}  // namespace norvak::credentialdesktop
