// A source of local tools for the assistant (the built-in toolboxes, MCP servers), and the
// aggregate that makes one source of several.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "askmate/builtin/builtin.h"
#include "askmate/config/config.h"
#include "askmate/mcp/mcp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::askmate::provider {

using builtin::Toolbox;
using builtin::Toolboxes;

// The assistant's call of a tool.
struct ToolCall {
  std::string ID;
  std::string Name;
  mcp::Map Args;
};

// "not found": the tool is not this provider's. Recognised through any wrapping.
const base::Error& ErrNotFound();

class Provider {
 public:
  virtual ~Provider() = default;
  // None and no error: the call is not for this provider.
  virtual base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context& ctx, const ToolCall& call) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Initialize(const base::Context& ctx) = 0;
  // None and no error: the provider has no toolboxes to show.
  virtual base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context& ctx,
                                                                     const config::Config& cfg) = 0;
  virtual base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx) = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

// The providers in the order given: Initialize, Close and Tools walk them in order and stop at
// the first error; Toolboxes merges theirs, a later one's entry replacing an earlier one's and
// a failing provider skipped.
ProviderPtr NewAggregateProvider(std::vector<ProviderPtr> providers);

}  // namespace norvak::askmate::provider
