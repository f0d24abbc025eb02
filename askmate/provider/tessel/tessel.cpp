#include "askmate/provider/tessel/tessel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "askmate/desktop/desktop.h"
#include "askmate/mcp/client/client.h"
#include "base/process.h"
#include "catalog_relay.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::askmate::provider::tessel {

namespace {

constexpr std::string_view kDescription = "Tools from the MCP servers of the Norvak MCP Catalog extension.";
constexpr std::string_view kDefaultHostGateway = "host.norvak.internal";

bool succeeds(const base::Context& ctx, const std::vector<std::string>& args, std::string* output) {
  base::Command cmd(ctx, "norvak", args);
  cmd.Stdout = base::Stdio::Capture(output);
  cmd.Stderr = base::Stdio::Capture(output);
  return !cmd.Run();
}

class tesselProvider final : public Provider {
 public:
  tesselProvider(std::string rootDir, bool debug, std::shared_ptr<const config::Config> cfg)
      : rootDir_(std::move(rootDir)), debug_(debug), c_(std::move(cfg)) {}

  base::Error Initialize(const base::Context& ctx) override {
    if (!desktop::HasCatalogExtension(ctx)) return {};
    const std::string image = RelayImage();
    loadShippedRelay(ctx, image);
    auto c = mcp::client::NewStdioMCPClient(
        "norvak", {}, {"run", "-i", "--pull", "missing", "--rm", image, "STDIO", "TCP:" + HostGateway() + ":8811"});
    if (!c.ok()) {
      if (debug_) std::fprintf(stderr, "Failed to create tessel client: %s\n", c.error().Message().c_str());
      return {};
    }
    client_ = std::move(*c);
    auto [hctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto init = client_->Initialize(hctx, "2024-11-05", {}, {"quillon", "1.0.0"});
    cancel();
    if (!init.ok() && debug_) std::fprintf(stderr, "Failed to initialize tessel client: %s\n", init.error().Message().c_str());
    return {};
  }

  base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx) override {
    if (!client_ || !c_ || !c_->GetFeature(std::string(kCatalogFeature))) return std::vector<mcp::Tool>{};
    auto listed = client_->ListTools(ctx, "");
    if (!listed.ok()) return listed.error();
    for (const auto& t : listed->Tools) tools_.push_back(t.Name);
    return std::move(listed->Tools);
  }

  base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context& ctx, const ToolCall& call) override {
    if (!client_) return std::optional<mcp::CallToolResult>();
    if (std::find(tools_.begin(), tools_.end(), call.Name) == tools_.end()) {
      return ErrNotFound().Wrap("\"" + call.Name + "\"");
    }
    mcp::CallToolParams p;
    p.Name = call.Name;
    p.Arguments = call.Args;
    if (p.Arguments.empty()) p.Arguments["args"] = "...";
    auto r = client_->CallTool(ctx, p);
    if (!r.ok()) return r.error();
    return std::optional<mcp::CallToolResult>(std::move(*r));
  }

  base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context& ctx, const config::Config& cfg) override {
    if (!client_) return std::optional<provider::Toolboxes>();
    auto listed = client_->ListTools(ctx, "");
    if (!listed.ok()) return listed.error();
    provider::Toolboxes out;
    auto& box = out[std::string(kCatalogFeature)];
    box.Enabled = cfg.GetFeature(std::string(kCatalogFeature));
    box.Description = std::string(kDescription);
    box.Tools = std::move(listed->Tools);
    return std::optional<provider::Toolboxes>(std::move(out));
  }

  base::Error Close(const base::Context&) override { return client_ ? client_->Close() : base::Error(); }

 private:
  // The installation that holds the engine's program ships the relay's image beside it: an
  // engine without the image loads it from there rather than pulling, which needs no network
  // and cannot fetch anything but the pinned image.
  void loadShippedRelay(const base::Context& ctx, const std::string& image) {
    std::string out;
    if (succeeds(ctx, {"image", "inspect", image}, &out)) return;
    auto program = base::LookPath("norvak");
    if (!program.ok()) return;
    const std::string archive = platform::Join(platform::Dir(platform::Dir(*program)), kShippedRelayArchive);
    if (::access(archive.c_str(), R_OK) != 0) return;
    out.clear();
    if (!succeeds(ctx, {"load", "-i", archive}, &out) && debug_) {
      std::fprintf(stderr, "Failed to load the relay image from %s: %s\n", archive.c_str(), out.c_str());
    }
  }

  std::string rootDir_;
  bool debug_;
  std::shared_ptr<const config::Config> c_;
  std::shared_ptr<mcp::client::MCPClient> client_;
  std::vector<std::string> tools_;
};

}  // namespace

std::string RelayImage() {
  const std::string set = platform::Getenv("NORVAK_AI_CATALOG_RELAY_IMAGE");
  return set.empty() ? std::string(kShippedRelayImage) : set;
}

std::string HostGateway() {
  const std::string set = platform::Getenv("NORVAK_AI_HOST_GATEWAY");
  return set.empty() ? std::string(kDefaultHostGateway) : set;
}

ProviderPtr New(std::string rootDir, bool debug, std::shared_ptr<const config::Config> cfg) {
  return std::make_shared<tesselProvider>(std::move(rootDir), debug, std::move(cfg));
}

}  // namespace norvak::askmate::provider::tessel
