/*
 * Tests run builders against the fixture's command-line folder and a fake driver whose behaviour
 * follows from the endpoint text, so no engine is started. A typical test saves a node group,
 * makes a builder from it with New, loads its nodes and then checks the results or the JSON.
 * Booting and the inactive check work on the nodes of the last load, so LoadNodes comes before
 * them. The fake driver is registered before the first test, because loading looks it up by name.
 */
#include "buildplugin/builder/builder.h"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "buildplugin/store/storeutil/storeutil.h"
#include "buildplugin/builder/builder_testing.h"
#include "buildplugin/util/norvakutil/norvakutil_testing.h"

namespace norvak::buildplugin::builder {
namespace {

using buildertest::fakeFactory;

// Has no deadline and is never cancelled, so a load ends only when its nodes have answered.
const base::Context bg = base::Context::Background();

// What fn writes to standard error, which boots draw their progress on (plain: not a terminal).
std::string stderrOf(const std::function<void()>& fn) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/builder-stderr-XXXXXX";
  const int fd = mkstemp(path);
  // With its name gone, the file lives only through its descriptors and disappears once they are
  // closed.
  unlink(path);
  // Kept so that standard error can be put back after the capture.
  const int saved = dup(STDERR_FILENO);
  // Redirects the descriptor itself, so the text is caught whichever stream or call writes it.
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The duplicated descriptors share one file offset, which the writes left at the end; without
  // the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

class BuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { driver::Register(std::make_shared<fakeFactory>()); }
  // Stores an instance of the "fake" driver with one node for each endpoint. An ASSERT that fails
  // here leaves this helper only, and the calling test goes on.
  void save(const std::string& name, const std::vector<std::string>& endpoints) {
    auto t = store::storeutil::GetStore(folder.cli());
    ASSERT_TRUE(t.ok());
    store::NodeGroup ng{.Name = name, .Driver = "fake"};
    // The empty node name makes the store number the nodes, as in "multi0", and the append
    // argument is true so that each endpoint adds a node.
    for (const auto& ep : endpoints) ASSERT_FALSE(ng.Update("", ep, {}, true, true, std::nullopt, "", std::nullopt));
    ASSERT_FALSE(t->first->Save(ng));
  }
  // The contexts are given out of name order, so a sorted listing cannot come from this order.
  // "mine" is also an instance name in the listing test, and "alpha" is the current context.
  testing::CliFolder folder{{{"zeta", "tcp://10.0.0.2:2375"}, {"alpha", "tcp://10.0.0.1:2375"},
                             {"mine", "tcp://10.0.0.3:2375"}},
                            "alpha"};
};

TEST_F(BuilderTest, GetBuildersListsInstancesThenContexts) {
  save("mine", {"tcp://a:1"});
  save("Other", {"tcp://b:1"});
  auto t = store::storeutil::GetStore(folder.cli());
  ASSERT_TRUE(t.ok());
  auto builders = GetBuilders(folder.cli(), *t->first);
  ASSERT_TRUE(builders.ok()) << builders.error().Message();
  std::vector<std::string> names;
  for (const auto& b : *builders) names.push_back(b->NodeGroup()->Name + (b->NodeGroup()->NorvakContext ? "*" : ""));
  // Capitals sort before small letters, so "Other" leads. The stored "mine" hides the context of
  // that name, and "default" is listed though the fixture does not name it.
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "mine", "alpha*", "default*", "zeta*"}));
}

// Without a name, New takes the current context. Another context is refused unless validation is
// skipped.
TEST_F(BuilderTest, NewValidatesContexts) {
  auto current = New(folder.cli());
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ((*current)->NodeGroup()->Name, "alpha");
  auto other = New(folder.cli(), {WithName("zeta")});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "use `norvak --context=zeta millctl` to switch to context \"zeta\"");
  EXPECT_TRUE(New(folder.cli(), {WithName("zeta"), WithSkippedValidation()}).ok());
}

// The first node answers last, yet the results keep the configured order, and the bad address in
// the middle fails neither neighbour.
TEST_F(BuilderTest, LoadNodesKeepsEachNodesOwnFailure) {
  save("multi", {"tcp://slow:1", "not an address", "tcp://fast:1"});
  auto b = New(folder.cli(), {WithName("multi")});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto nodes = (*b)->LoadNodes(bg, {WithData()});
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].node.Name, "multi0");
  EXPECT_FALSE((*nodes)[0].Err);
  ASSERT_TRUE((*nodes)[0].DriverInfo);
  EXPECT_EQ((*nodes)[0].DriverInfo->Status, driver::Status::Running);
  // The driver's name is a fixed prefix followed by the node's name.
  EXPECT_EQ((*nodes)[0].Driver->driver().Config().Name, "millctl_craftmill_multi0");
  EXPECT_TRUE((*nodes)[1].Err);
  EXPECT_FALSE((*nodes)[1].Driver);
  EXPECT_FALSE((*nodes)[2].Err);
  EXPECT_EQ((*nodes)[2].Builder, "multi");
  EXPECT_FALSE((*b)->Inactive());
  auto text = (*b)->MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with(R"({"Name":"multi","Driver":"fake","LastActivity":")")) << *text;
  EXPECT_NE(text->find(R"({"Name":"multi0","Endpoint":"tcp://slow:1","Status":"running"})"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"({"Name":"multi1","Endpoint":"not an address","Status":"error","Err":")"), std::string::npos)
      << *text;
  // An error key is left out for healthy nodes instead of being written empty.
  EXPECT_EQ(text->find(R"("Err":"")"), std::string::npos) << *text;
}

// A driver that reports its own nodes is asked again as configured on every load, not as the
// nodes it reported last time, which carry no endpoint of their own.
TEST_F(BuilderTest, ANodeThatReportsItsNodesIsLoadedAsConfiguredEachTime) {
  save("pods", {"tcp://pods:1"});
  auto b = New(folder.cli(), {WithName("pods")});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  for (int load = 0; load < 2; ++load) {
    auto nodes = (*b)->LoadNodes(bg, {WithData()});
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ASSERT_EQ(nodes->size(), 2u) << load;
    for (size_t i = 0; i < nodes->size(); ++i) {
      EXPECT_EQ((*nodes)[i].node.Name, i == 0 ? "pod-a" : "pod-b") << load;
      ASSERT_TRUE((*nodes)[i].Driver) << load;
      EXPECT_EQ((*nodes)[i].Driver->driver().Config().EndpointAddr, "tcp://pods:1") << load;
      // Both pods run through the driver of the one configured node, so they share its name and
      // endpoint.
      EXPECT_EQ((*nodes)[i].Driver->driver().Config().Name, "millctl_craftmill_pods0") << load;
    }
    EXPECT_TRUE((*b)->NodeGroup()->Dynamic);
  }
}

TEST_F(BuilderTest, BootReportsTheFailedNode) {
  save("boots", {"tcp://stopped:1", "tcp://broken:1"});
  auto b = New(folder.cli(), {WithName("boots")});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*b)->LoadNodes(bg, {WithData()}).ok());
  EXPECT_TRUE((*b)->Inactive());
  base::Partial<bool> booted;
  const std::string shown = stderrOf([&] { booted = (*b)->Boot(bg); });
  // False although boots0 did start: the failure of one node decides the result.
  EXPECT_FALSE(booted.first);
  EXPECT_EQ(booted.second.Message(), "cannot start millctl_craftmill_boots1");
  // Two nodes boot, so each one's steps carry its name.
  EXPECT_NE(shown.find("[boots0 internal] booting craftmill"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[boots1 internal] booting craftmill"), std::string::npos) << shown;
  EXPECT_NE(shown.find("cannot start millctl_craftmill_boots1"), std::string::npos) << shown;
  EXPECT_FALSE((*b)->Nodes()[0].Err);
  EXPECT_TRUE((*b)->Nodes()[1].Err);
  // Reloaded, the booted node runs.
  auto nodes = (*b)->LoadNodes(bg, {WithData()});
  ASSERT_TRUE(nodes.ok());
}

// New succeeds because the driver is looked up only when nodes are loaded. The error then stays
// with the builder, and its node is still listed.
TEST_F(BuilderTest, UnknownDriverFailsTheBuilder) {
  auto t = store::storeutil::GetStore(folder.cli());
  ASSERT_TRUE(t.ok());
  store::NodeGroup ng{.Name = "lost", .Driver = "kubernetes"};
  ASSERT_FALSE(ng.Update("", "tcp://x:1", {}, true, true, std::nullopt, "", std::nullopt));
  ASSERT_FALSE(t->first->Save(ng));
  // Reads through the transaction already open in this test.
  auto b = New(folder.cli(), {WithName("lost"), WithStore(*t->first)});
  ASSERT_TRUE(b.ok());
  auto nodes = (*b)->LoadNodes(bg);
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().Message(), R"(failed to find driver "kubernetes")");
  EXPECT_EQ((*b)->Err().Message(), nodes.error().Message());
  EXPECT_EQ((*b)->Nodes().size(), 1u);
  auto text = (*b)->MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("Err":"failed to find driver \"kubernetes\"")"), std::string::npos) << *text;
  // Every later load fails the same way: the failed look for the driver is remembered.
  auto again = (*b)->LoadNodes(bg);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), nodes.error().Message());
}

TEST_F(BuilderTest, NeverUsedBuilderHasTheZeroTime) {
  auto b = New(folder.cli(), {WithName("zeta"), WithSkippedValidation()});
  ASSERT_TRUE(b.ok());
  auto text = (*b)->MarshalJSON();
  ASSERT_TRUE(text.ok());
  // Nothing was loaded, so the driver is empty and the nodes are an empty list, not null.
  EXPECT_EQ(*text, R"({"Name":"zeta","Driver":"","LastActivity":"0001-01-01T00:00:00Z","Dynamic":false,"Nodes":[]})");
}

TEST_F(BuilderTest, ANodesCollectionPolicyIsWrittenWithEveryField) {
  Node n;
  n.node.Name = "n0";
  // Durations are written in nanoseconds: 48 hours are 172800 seconds, hence 172800000000000.
  n.GCPolicy.push_back({.All = true, .Filter = {"type==regular"}, .KeepDuration = std::chrono::hours(48),
                        .ReservedSpace = 1, .MaxUsedSpace = 2, .MinFreeSpace = 3});
  auto text = n.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("GCPolicy":[{"All":true,"Filter":["type==regular"],"KeepDuration":172800000000000,)"
                       R"("ReservedSpace":1,"MaxUsedSpace":2,"MinFreeSpace":3}])"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace norvak::buildplugin::builder
