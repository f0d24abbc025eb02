// The tool client of a question or a command run: one list of local tools from its providers,
// and each call run by the first provider that takes the tool's name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "askmate/provider/provider.h"
#include "askmate/provider/quillonyml/quillonyml.h"

namespace norvak::askmate::toolclient {

class Client;
using Option = std::function<void(Client&)>;

class Client {
 public:
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx);
  // The first provider's result; "not found" when every provider passes.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const provider::ToolCall& call);
  base::Error Close(const base::Context& ctx);
  // Each provider's Initialize in order, stopping at the first error.
  base::Error Initialize(const base::Context& ctx);

  std::string rootDir;
  bool debug = false;
  std::shared_ptr<const config::Config> c;
  std::vector<provider::ProviderPtr> providers;
};

// The options run in order once rootDir and the configuration are set; they add providers.
std::unique_ptr<Client> New(std::string rootDir, std::shared_ptr<const config::Config> cfg,
                            const std::vector<Option>& options = {});
Option WithProvider(provider::ProviderPtr p);
// Sets debug for the providers that options after it add.
Option WithDebug(bool debug);
// The built-in tools, the catalog extension's and the project's declared servers, tried in that
// order; the declared servers start only once approve agrees to their file's content.
Option WithDefaultProviders(provider::quillonyml::ApproveFunc approve);

}  // namespace norvak::askmate::toolclient
