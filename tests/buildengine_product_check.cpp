// A build tool's side of a build engine node that runs in a container of the product's engine:
// run by the product's end-to-end test (which cannot link the build engine's messages beside the
// file server's) against the running product, never on its own. The node is named by
// NORVAK_BUILD_NODE; the command line's program, the installation's, is first on PATH as
// "norvak" with the user's home, so its current context is the product's engine pipe.
#include "tests/buildengine_nodes.h"

#include <cstdlib>

namespace norvak::buildengine {
namespace {

TEST(ProductEngine, ANodeInAContainerIsReachedThroughTheCommandLinesExecAndBuildsAUsersBuild) {
  const char* node = std::getenv("NORVAK_BUILD_NODE");
  if (node == nullptr) GTEST_SKIP() << "run by the product's end-to-end test";
  const std::string address = std::string("norvak-container://") + node;
  buildnodes::expectNode(address);
  if (HasFatalFailure()) return;
  platform::testing::TempDir dir;
  buildnodes::buildThrough(address, dir, [&] {
    base::Command cat("norvak", {"exec", node, "cat", "/var/lib/craftmill/calls.jsonl"});
    auto [out, err] = cat.Output();
    EXPECT_FALSE(err) << err.Message();
    return out;
  });
}

}  // namespace
}  // namespace norvak::buildengine
