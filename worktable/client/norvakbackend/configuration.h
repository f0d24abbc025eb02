// The backend API client's configuration: where requests go (servers with variables, chosen
// per operation and by the call's context), what every request carries, and the HTTP client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::worktable::client::norvakbackend {

struct ServerVariable {
  std::string Description;
  std::string DefaultValue;
  // Empty: any value.
  std::vector<std::string> EnumValues;
};

struct ServerConfiguration {
  // A template in which "{name}" stands for a variable.
  std::string URL;
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};

struct ServerConfigurations : std::vector<ServerConfiguration> {
  using std::vector<ServerConfiguration>::vector;
  // The URL of entry index with the given variables (a variable not given takes its default).
  base::Result<std::string> URL(int index, const std::map<std::string, std::string>& variables) const;
};

// The keys under which a call's context carries authentication and server choices; printed
// "auth <name>".
struct contextKey {
  const char* name;
  std::string String() const { return std::string("auth ") + name; }
};
extern const contextKey ContextOAuth2;                    // a TokenSource
extern const contextKey ContextBasicAuth;                 // a BasicAuth
extern const contextKey ContextAccessToken;               // a std::string
extern const contextKey ContextServerIndex;               // an int
extern const contextKey ContextOperationServerIndices;    // std::map<std::string, int>
extern const contextKey ContextServerVariables;           // std::map<std::string, std::string>
extern const contextKey ContextOperationServerVariables;  // std::map<std::string, std::map<std::string, std::string>>

struct BasicAuth {
  std::string UserName;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(BasicAuth, (), (UserName, Password))
NORVAK_TAGS(BasicAuth, {"UserName", R"(json:"userName,omitempty")"}, {"Password", R"(json:"password,omitempty")"})

// An OAuth 2.0 token and where a call gets one.
struct Token {
  std::string TokenType;
  std::string AccessToken;
};
using TokenSource = std::function<base::Result<Token>()>;

struct Configuration {
  // When not empty, replace the host and the scheme of every request URL.
  std::string Host;
  std::string Scheme;
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  // Dumps every request and answer to the log.
  bool Debug = false;
  ServerConfigurations Servers;
  std::map<std::string, ServerConfigurations> OperationServers;
  std::shared_ptr<httpclient::Client> HTTPClient;

  void AddDefaultHeader(std::string name, std::string value) { DefaultHeader[std::move(name)] = std::move(value); }
  // The base URL for an operation: its own servers, else the configuration's, with the index
  // and variables the context gives (ctx null: entry 0, no variables).
  base::Result<std::string> ServerURLWithContext(const base::Context* ctx, const std::string& operation) const;
};

// Host, scheme and header unset, user agent "Norvak Desktop API", one server with an empty URL.
std::shared_ptr<Configuration> NewConfiguration();

}  // namespace norvak::worktable::client::norvakbackend
