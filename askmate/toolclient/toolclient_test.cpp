/*
 * Checks how a client spreads calls over its providers, how an aggregate merges toolboxes, and
 * when the built-in provider fixes what may be called. The first two tests run on canned
 * providers, whose numeric id appears in their answers so that a test can tell which one replied.
 * The last test uses a real built-in provider on a temporary directory, with one configuration
 * object shared by the test, the client and the provider.
 */
#include "askmate/toolclient/toolclient.h"

#include <gtest/gtest.h>

#include <fstream>

#include "askmate/provider/builtin/builtin.h"
#include "platform/env_testing.h"

namespace norvak::askmate::toolclient {
namespace {

const auto kCtx = base::Context::Background();

// A provider of canned answers that records what was asked of it.
class cannedProvider final : public provider::Provider {
 public:
  // callErr answers calls, while toolsErr answers listing, toolboxes, Initialize and Close. An
  // empty error means no failure.
  cannedProvider(std::string tool, base::Error callErr = {}, base::Error toolsErr = {})
      : tool_(std::move(tool)), callErr_(std::move(callErr)), toolsErr_(std::move(toolsErr)) {}
  base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context&, const provider::ToolCall& call) override {
    calls.push_back(call.Name);
    // The error comes before the name check, so a provider given one fails for its own tool as
    // well.
    if (callErr_) return callErr_;
    if (call.Name != tool_) return provider::ErrNotFound();
    return std::optional<mcp::CallToolResult>(mcp::TextResult(tool_ + " from " + std::to_string(id)));
  }
  base::Error Close(const base::Context&) override { return toolsErr_; }
  base::Error Initialize(const base::Context&) override { return toolsErr_; }
  base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context&, const config::Config&) override {
    if (toolsErr_) return toolsErr_;
    provider::Toolboxes boxes;
    // The key is the same in every canned provider, which makes their toolboxes collide when
    // merged.
    boxes["box"].Description = "from " + std::to_string(id);
    return std::optional<provider::Toolboxes>(boxes);
  }
  base::Result<std::vector<mcp::Tool>> Tools(const base::Context&) override {
    if (toolsErr_) return toolsErr_;
    mcp::Tool t;
    t.Name = tool_;
    return std::vector<mcp::Tool>{t};
  }
  int id = 0;
  std::vector<std::string> calls;

 private:
  std::string tool_;
  base::Error callErr_;
  base::Error toolsErr_;
};

std::shared_ptr<cannedProvider> canned(int id, std::string tool, base::Error callErr = {}, base::Error toolsErr = {}) {
  auto p = std::make_shared<cannedProvider>(std::move(tool), std::move(callErr), std::move(toolsErr));
  p->id = id;
  return p;
}

std::string text(const mcp::CallToolResult& r) { return r.Content.at(0).at("text"); }

TEST(ClientTest, ProvidersInOrder) {
  auto empty = New("", std::make_shared<config::Config>());
  EXPECT_TRUE(empty->ListTools(kCtx)->empty());
  EXPECT_TRUE(base::Is(empty->CallTool(kCtx, {"1", "x", {}}).error(), provider::ErrNotFound()));

  // Both list "dup"; the earlier provider that takes a name runs it; a wrapped "not found"
  // passes on like a bare one.
  auto wrapped = canned(1, "other", provider::ErrNotFound().Wrap("\"dup\""));
  auto first = canned(2, "dup");
  auto second = canned(3, "dup");
  auto c = New("", std::make_shared<config::Config>(),
               {WithProvider(wrapped), WithProvider(first), WithProvider(second)});
  auto tools = c->ListTools(kCtx);
  ASSERT_TRUE(tools.ok());
  // One tool from each provider: "other" once and "dup" twice, as equal names from two providers
  // are not merged.
  EXPECT_EQ(tools->size(), 3u);
  auto r = c->CallTool(kCtx, {"1", "dup", {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text(*r), "dup from 2");
  // Provider 2 answered, so the walk ended before provider 3 was asked.
  EXPECT_TRUE(second->calls.empty());

  // Any other error ends the call, though a later provider has the tool.
  auto broken = New("", std::make_shared<config::Config>(),
                    {WithProvider(canned(1, "x", base::Error::New("server gone"))), WithProvider(canned(2, "x"))});
  EXPECT_EQ(broken->CallTool(kCtx, {"1", "x", {}}).error().Message(), "server gone");

  // Initialisation stops at the first failure.
  auto failing = canned(1, "a", {}, base::Error::New("cannot start"));
  auto after = canned(2, "b");
  auto init = New("", std::make_shared<config::Config>(), {WithProvider(failing), WithProvider(after)});
  EXPECT_EQ(init->Initialize(kCtx).Message(), "cannot start");
  // Listing fails as a whole too: the tool of provider 2 is not returned on its own.
  EXPECT_EQ(init->ListTools(kCtx).error().Message(), "cannot start");
}

TEST(AggregateTest, ToolboxesMergeAndSkipFailures) {
  // Provider 1 fails and is left out, while 2 and 3 both fill "box".
  auto agg = provider::NewAggregateProvider({canned(1, "a", {}, base::Error::New("down")), canned(2, "b"), canned(3, "c")});
  auto boxes = agg->Toolboxes(kCtx, {});
  ASSERT_TRUE(boxes.ok());
  ASSERT_TRUE(boxes->has_value());
  EXPECT_EQ((*boxes)->at("box").Description, "from 3");  // the later provider's entry wins
  // The aggregate does not run tools, not even one that a provider has; the walk over providers
  // for a call is in Client::CallTool.
  EXPECT_EQ(agg->CallTool(kCtx, {"1", "a", {}}).error().Message(), "unimplemented");
}

TEST(BuiltinProviderTest, RunsOnlyWhatWasEnabledAtInitialize) {
  platform::testing::TempDir root;
  std::ofstream(root.Join("a.txt")) << "alpha";
  auto cfg = std::make_shared<config::Config>();
  auto p = provider::builtin::New(root.path(), cfg);
  auto c = New(root.path(), cfg, {WithProvider(p)});
  // The returned error converts to true on failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(c->Initialize(kCtx));
  const provider::ToolCall read{"1", "filesystem", {{"operation", "read"}, {"path", "a.txt"}}};
  // The developer toolbox was off at the start: the call is refused, though it is listed once on.
  EXPECT_TRUE(base::Is(c->CallTool(kCtx, read).error(), provider::ErrNotFound()));
  // The provider was built on this same configuration object, so the change reaches the listing
  // without a new Initialize.
  cfg->Features = {{"developer", true}};
  EXPECT_EQ(c->ListTools(kCtx)->size(), 20u);
  EXPECT_TRUE(base::Is(c->CallTool(kCtx, read).error(), provider::ErrNotFound()));

  // A second provider, initialised with the feature already on, runs the very call that was
  // refused above.
  auto fresh = New(root.path(), cfg, {WithProvider(provider::builtin::New(root.path(), cfg))});
  ASSERT_FALSE(fresh->Initialize(kCtx));
  auto r = fresh->CallTool(kCtx, read);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(text(*r), "alpha");
  EXPECT_FALSE(fresh->Close(kCtx));
}

}  // namespace
}  // namespace norvak::askmate::toolclient
