// Where registry credentials live: in the configuration file itself (the file store), or with a
// credential helper that keeps the secrets in the system's store (the native store).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "cli/credentialhelper/credentialhelper.h"
#include "engineclient/api/types/registry/registry.h"

namespace norvak::cli::config::credentials {

using AuthConfig = engineclient::api::types::registry::AuthConfig;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Error Erase(std::string_view serverAddress) = 0;
  // The record comes with the error too: a helper failure leaves the file's part of the entry.
  virtual base::Partial<AuthConfig> Get(std::string_view serverAddress) = 0;
  virtual base::Result<std::map<std::string, AuthConfig>> GetAll() = 0;
  // The operation "Store" (a C++ member cannot share its class's name).
  virtual base::Error StoreAuth(const AuthConfig& authConfig) = 0;
};

// What the file store needs of the configuration file.
class store {
 public:
  virtual ~store() = default;
  virtual std::map<std::string, AuthConfig>& GetAuthConfigs() = 0;
  virtual std::string GetFilename() const = 0;
  virtual base::Error Save() = 0;
};

// A helper entry with this user name holds an identity token as its secret.
inline constexpr std::string_view tokenUsername = "<token>";
inline constexpr std::string_view remoteCredentialsPrefix = "norvak-credential-";

// The stores keep a reference to the file: it must outlive them.
std::unique_ptr<Store> NewFileStore(store& file);
std::unique_ptr<Store> NewNativeStore(store& file, std::string_view helperSuffix);
// As NewNativeStore with a program function of the caller's (tests, and callers that found
// the helper themselves).
std::unique_ptr<Store> NewNativeStoreWithProgram(store& file, credentialhelper::ProgramFunc program);

// The given name, else "wincred" when its helper is on the search path, else "" (the file store).
std::string DetectDefaultStore(std::string_view store);

// The host (and port) of a registry address or URL.
std::string ConvertToHostname(std::string_view maybeURL);

}  // namespace norvak::cli::config::credentials
