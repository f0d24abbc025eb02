/*
 * Works out the base URL for an operation from the configuration and the values a call's context
 * carries. ServerURLWithContext picks the server list, asks serverIndex and serverVariables for
 * the context's choices, and lets ServerConfigurations::URL check them and fill in the template.
 * Both lookups go from the operation's own entry to the general one and then to a default. The
 * first error stops the work and is returned as it is.
 */
#include "worktable/client/norvakbackend/configuration.h"

#include <any>
#include <typeinfo>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::worktable::client::norvakbackend {

// The header declares these extern, so the whole program shares one object, and one address, per
// key. Values are stored and looked up with that address.
const contextKey ContextOAuth2{"token"};
const contextKey ContextBasicAuth{"basic"};
const contextKey ContextAccessToken{"accesstoken"};
const contextKey ContextServerIndex{"serverIndex"};
const contextKey ContextOperationServerIndices{"serverOperationIndices"};
const contextKey ContextServerVariables{"serverVariables"};
const contextKey ContextOperationServerVariables{"serverOperationVariables"};

namespace {

using vars = std::map<std::string, std::string>;

// The stored value's type for the messages that name it.
std::string typeName(const std::any& v) {
  // The names follow the wording of the error messages, not C++. Any other type falls through to
  // type_info::name(), whose text depends on the compiler.
  if (v.type() == typeid(int)) return "int";
  if (v.type() == typeid(std::string)) return "string";
  if (v.type() == typeid(vars)) return "map[string]string";
  if (v.type() == typeid(std::map<std::string, int>)) return "map[string]int";
  if (v.type() == typeid(std::map<std::string, vars>)) return "map[string]map[string]string";
  return v.type().name();
}

base::Result<int> serverIndex(const base::Context& ctx, const std::string& operation) {
  if (const std::any* v = ctx.Value(&ContextOperationServerIndices)) {
    // any_cast needs the exact type and gives null otherwise. A wrongly typed value fails at once,
    // even if the general index below is usable.
    const auto* m = std::any_cast<std::map<std::string, int>>(v);
    if (!m) return base::Error::New(base::Sprintf("Invalid type %s should be map[string]int", typeName(*v)));
    // A map that lacks this operation is no error: the general index is tried next, then 0.
    if (auto it = m->find(operation); it != m->end()) return it->second;
  }
  if (const std::any* v = ctx.Value(&ContextServerIndex)) {
    const auto* i = std::any_cast<int>(v);
    if (!i) return base::Error::New(base::Sprintf("Invalid type %s should be int", typeName(*v)));
    return *i;
  }
  return 0;
}

base::Result<vars> serverVariables(const base::Context& ctx, const std::string& operation) {
  if (const std::any* v = ctx.Value(&ContextOperationServerVariables)) {
    const auto* m = std::any_cast<std::map<std::string, vars>>(v);
    if (!m) {
      return base::Error::New(base::Sprintf(
          "ctx value of ContextOperationServerVariables has invalid type %s should be map[string]map[string]string",
          typeName(*v)));
    }
    // The operation's map replaces the general one and is not merged with it. If it gives only a
    // host, the port takes its default even when the general map sets one.
    if (auto it = m->find(operation); it != m->end()) return it->second;
  }
  if (const std::any* v = ctx.Value(&ContextServerVariables)) {
    const auto* m = std::any_cast<vars>(v);
    if (!m) {
      return base::Error::New(base::Sprintf(
          "ctx value of ContextServerVariables has invalid type %s should be map[string]string", typeName(*v)));
    }
    return *m;
  }
  return vars{};
}

}  // namespace

base::Result<std::string> ServerConfigurations::URL(int index, const std::map<std::string, std::string>& variables) const {
  // The sign is tested first, since a negative index cast to size_t would become huge. An empty
  // list refuses every index.
  if (index < 0 || static_cast<size_t>(index) >= size()) {
    return base::Error::New(base::Sprintf("Index %v out of range %v", index, static_cast<int>(size()) - 1));
  }
  const ServerConfiguration& server = (*this)[static_cast<size_t>(index)];
  std::string url = server.URL;
  // Only variables the server declares are looked at, so other given names are ignored. The
  // allowed values are checked for a given value, not for the default.
  for (const auto& [name, variable] : server.Variables) {
    std::string value = variable.DefaultValue;
    if (auto given = variables.find(name); given != variables.end()) {
      value = given->second;
      const auto& allowed = variable.EnumValues;
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        return base::Error::New(base::Sprintf("The variable %s in the server URL has invalid value %v. Must be %v", name,
                                              value, allowed));
      }
    }
    url = base::ReplaceAll(url, "{" + name + "}", value);
  }
  return url;
}

base::Result<std::string> Configuration::ServerURLWithContext(const base::Context* ctx,
                                                              const std::string& operation) const {
  const ServerConfigurations* servers = &Servers;
  // An operation's own list replaces Servers entirely, and the index then counts in that list:
  // index 1 with a single own server fails with "Index 1 out of range 0".
  if (auto it = OperationServers.find(operation); it != OperationServers.end()) servers = &it->second;
  if (!ctx) return servers->URL(0, {});
  auto index = serverIndex(*ctx, operation);
  if (!index) return index.error();
  auto variables = serverVariables(*ctx, operation);
  if (!variables) return variables.error();
  return servers->URL(*index, *variables);
}

// Each call makes a separate object, so changing one configuration does not affect another.
// HTTPClient is left null.
std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = std::make_shared<Configuration>();
  cfg->UserAgent = "Norvak Desktop API";
  cfg->Servers = {ServerConfiguration{"", "No description provided", {}}};
  return cfg;
}

}  // namespace norvak::worktable::client::norvakbackend
