/*
 * Builds a client by running a list of options over it, then offers its providers' tools as one
 * set. The options fill the providers vector in the order they run, and that order decides which
 * provider is asked first. ListTools, Close and Initialize build a fresh aggregate over the vector
 * each time, while CallTool walks it directly.
 */
#include "askmate/toolclient/toolclient.h"

#include "askmate/provider/builtin/builtin.h"
#include "askmate/provider/tessel/tessel.h"

namespace norvak::askmate::toolclient {

std::unique_ptr<Client> New(std::string rootDir, std::shared_ptr<const config::Config> cfg,
                            const std::vector<Option>& options) {
  auto c = std::make_unique<Client>();
  c->rootDir = std::move(rootDir);
  c->c = std::move(cfg);
  for (const auto& o : options) o(*c);
  return c;
}

Option WithProvider(provider::ProviderPtr p) {
  return [p = std::move(p)](Client& c) { c.providers.push_back(p); };
}

Option WithDebug(bool debug) {
  return [debug](Client& c) { c.debug = debug; };
}

Option WithDefaultProviders(provider::quillonyml::ApproveFunc approve) {
  // The root directory, debug flag and configuration are read from the client when the option
  // runs, so a WithDebug listed after this one does not reach these providers.
  return [approve = std::move(approve)](Client& c) {
    c.providers.push_back(provider::builtin::New(c.rootDir, c.c));
    c.providers.push_back(provider::tessel::New(c.rootDir, c.debug, c.c));
    c.providers.push_back(provider::quillonyml::New(c.rootDir, c.debug, approve));
  };
}

// Listing, closing and initialising walk the providers as their aggregate does.
base::Result<std::vector<mcp::Tool>> Client::ListTools(const base::Context& ctx) {
  return provider::NewAggregateProvider(providers)->Tools(ctx);
}

base::Result<mcp::CallToolResult> Client::CallTool(const base::Context& ctx, const provider::ToolCall& call) {
  for (const auto& p : providers) {
    auto r = p->CallTool(ctx, call);
    if (!r.ok()) {
      if (base::Is(r.error(), provider::ErrNotFound())) continue;
      return r.error();
    }
    // An empty result without an error also passes the call on to the next provider.
    if (*r) return std::move(**r);
  }
  return provider::ErrNotFound();
}

base::Error Client::Close(const base::Context& ctx) { return provider::NewAggregateProvider(providers)->Close(ctx); }

base::Error Client::Initialize(const base::Context& ctx) {
  return provider::NewAggregateProvider(providers)->Initialize(ctx);
}

}  // namespace norvak::askmate::toolclient
