/*
 * Adapts the built-in tool functions to the Provider interface. Initialize records the names of
 * the tools the shared config enables, and CallTool runs a tool only if its name is in that
 * record, while Tools lists from the config afresh. Initialize therefore has to come before
 * CallTool, or every call answers not found.
 */
#include "askmate/provider/builtin/builtin.h"

#include <algorithm>
#include <vector>

#include "askmate/builtin/builtin.h"

namespace norvak::askmate::provider::builtin {

namespace {

namespace tools = askmate::builtin;

class builtinProvider final : public Provider {
 public:
  builtinProvider(std::string rootDir, std::shared_ptr<const config::Config> cfg)
      : rootDir_(std::move(rootDir)), c_(std::move(cfg)) {}

  base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context& ctx, const ToolCall& call) override {
    // Only what was enabled when the question began runs: a toolbox enabled later is listed
    // but not run.
    if (std::find(toolNames_.begin(), toolNames_.end(), call.Name) == toolNames_.end()) return ErrNotFound();
    auto r = tools::RunTool(ctx, call.Name, call.Args, rootDir_);
    // Both misses come back as the ErrNotFound error, not as the empty optional, so a caller has
    // to test for that error to recognise them.
    if (!r) return ErrNotFound();
    return std::optional<mcp::CallToolResult>(std::move(*r));
  }

  base::Error Close(const base::Context&) override { return {}; }

  base::Error Initialize(const base::Context& ctx) override {
    auto list = tools::Tools(ctx, *c_);
    // A failed listing is not reported: toolNames_ gains nothing and Initialize still succeeds.
    if (list.ok()) {
      for (const auto& t : *list) toolNames_.push_back(t.Name);
    }
    return {};
  }

  base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context& ctx,
                                                             const config::Config& cfg) override {
    auto boxes = tools::LoadToolboxes(ctx, cfg);
    if (!boxes.ok()) return std::optional<provider::Toolboxes>();
    return std::optional<provider::Toolboxes>(std::move(*boxes));
  }

  base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx) override {
    auto list = tools::Tools(ctx, *c_);
    // An empty list in place of the error lets an aggregate, whose Tools stops at the first error,
    // go on to its other providers.
    if (!list.ok()) return std::vector<mcp::Tool>();
    return list;
  }

 private:
  std::string rootDir_;
  std::shared_ptr<const config::Config> c_;
  std::vector<std::string> toolNames_;
};

}  // namespace

ProviderPtr New(std::string rootDir, std::shared_ptr<const config::Config> cfg) {
  return std::make_shared<builtinProvider>(std::move(rootDir), std::move(cfg));
}

}  // namespace norvak::askmate::provider::builtin
