/*
 * Holds the shared not-found error and a provider that fans each request out to a list of others.
 * Lifecycle calls and tool listings pass an error straight up, while the toolbox listing goes on
 * without the provider that failed. Tool calls are not routed here.
 */
#include "askmate/provider/provider.h"

#include "base/no_destructor.h"

namespace norvak::askmate::provider {

const base::Error& ErrNotFound() {
  // Built on first use and not destroyed at exit, so the returned reference stays valid even in
  // late shutdown code.
  static const base::NoDestructor<base::Error> err(base::Error::New("not found"));
  return *err;
}

namespace {

class aggregateProvider final : public Provider {
 public:
  explicit aggregateProvider(std::vector<ProviderPtr> providers) : providers_(std::move(providers)) {}

  base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context&, const ToolCall&) override {
    // No caller runs a call through the aggregate; the tool client walks its providers itself.
    return base::Error::New("unimplemented");
  }

  base::Error Close(const base::Context& ctx) override {
    for (const auto& p : providers_) {
      if (auto err = p->Close(ctx)) return err;
    }
    return {};
  }

  base::Error Initialize(const base::Context& ctx) override {
    for (const auto& p : providers_) {
      if (auto err = p->Initialize(ctx)) return err;
    }
    return {};
  }

  base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context& ctx,
                                                             const config::Config& cfg) override {
    provider::Toolboxes out;
    for (const auto& p : providers_) {
      auto boxes = p->Toolboxes(ctx, cfg);
      // The result is tested before it is dereferenced; an error and an empty optional are skipped
      // alike.
      if (!boxes.ok() || !*boxes) continue;
      for (auto& [key, box] : **boxes) out[key] = std::move(box);
    }
    return std::optional<provider::Toolboxes>(std::move(out));
  }

  base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx) override {
    std::vector<mcp::Tool> out;
    for (const auto& p : providers_) {
      auto tools = p->Tools(ctx);
      // One failing provider discards the tools gathered so far.
      if (!tools.ok()) return tools.error();
      // Names are not compared: two providers that both offer "read" give two entries.
      out.insert(out.end(), tools->begin(), tools->end());
    }
    return out;
  }

 private:
  // Fixed at construction, so the loops above need no lock to walk it.
  const std::vector<ProviderPtr> providers_;
};

}  // namespace

ProviderPtr NewAggregateProvider(std::vector<ProviderPtr> providers) {
  return std::make_shared<aggregateProvider>(std::move(providers));
}

}  // namespace norvak::askmate::provider
