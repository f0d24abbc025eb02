/*
 * Finds the engine that a name stands for and makes an API client for it. The name is looked up in
 * the list of contexts first; without a match it is used as the engine's address itself.
 * NewClientAPI lists the store and leaves the rest to NewClientAPIIn, and GetNorvakEndpoint shares
 * the same lookup through endpointIn.
 */
#include "buildplugin/util/norvakutil/norvakutil.h"

#include "base/format.h"
#include "cli/command/cli.h"

namespace norvak::buildplugin::util::norvakutil {

namespace norvakctx = cli::context::norvak;

namespace {

// The first context of that name decides. No match is an empty optional, not an error; an error
// means that the context exists but its endpoint cannot be read.
base::Result<std::optional<norvakctx::EndpointMeta>> endpointIn(const std::vector<cli::context::store::Metadata>& list,
                                                               const std::string& name) {
  for (const auto& meta : list) {
    if (meta.Name != name) continue;
    auto ep = norvakctx::EndpointFromContext(meta);
    if (!ep.ok()) return ep.error();
    return std::optional<norvakctx::EndpointMeta>(*ep);
  }
  return std::optional<norvakctx::EndpointMeta>();
}

}  // namespace

base::Result<std::optional<norvakctx::EndpointMeta>> GetNorvakEndpoint(cli::command::Cli& cli,
                                                                      const std::string& name) {
  auto& contexts = cli.ContextStore();
  if (!contexts) return std::optional<norvakctx::EndpointMeta>();
  auto list = contexts->List();
  if (!list.ok()) return list.error();
  return endpointIn(*list, name);
}

base::Result<std::string> GetCurrentEndpoint(cli::command::Cli& cli) {
  const std::string name = cli.CurrentContext();
  // A context "remote-a" yields "remote-a" without a look at the store; only "default" is resolved
  // to its host.
  if (name != "default") return name;
  auto ep = GetNorvakEndpoint(cli, name);
  if (!ep.ok()) return base::Errorf("norvak endpoint for %q not found", name);
  // A default context without an endpoint gives an empty string, not an error.
  return *ep ? (*ep)->Host : std::string();
}

base::Result<engineclient::client::ClientPtr> NewClientAPI(cli::command::Cli& cli, const std::string& name) {
  auto& contexts = cli.ContextStore();
  // Without a store the list is empty, so the name can only be an address.
  if (!contexts) return NewClientAPIIn(cli, name, {});
  auto list = contexts->List();
  if (!list.ok()) return list.error();
  return NewClientAPIIn(cli, name, *list);
}

base::Result<engineclient::client::ClientPtr> NewClientAPIIn(cli::command::Cli& cli, const std::string& name,
                                                             const std::vector<cli::context::store::Metadata>& contexts) {
  auto meta = endpointIn(contexts, name);
  if (!meta.ok()) return meta.error();
  norvakctx::Endpoint ep;
  if (*meta) {
    // Reads the store again for the TLS data, so a caller whose list contains the name must have a
    // store.
    auto withTLS = norvakctx::WithTLSData(*cli.ContextStore(), name, **meta);
    if (!withTLS.ok()) return withTLS.error();
    ep = std::move(*withTLS);
  } else {
    ep.Host = name;
  }
  auto opts = ep.ClientOpts();
  if (!opts.ok()) return opts.error();
  // Added last, on top of the endpoint's own options, so that the client agrees on an API version
  // with whichever engine answers.
  opts->push_back(engineclient::client::WithAPIVersionNegotiation());
  return engineclient::client::NewClientWithOpts(std::move(*opts));
}

}  // namespace norvak::buildplugin::util::norvakutil
