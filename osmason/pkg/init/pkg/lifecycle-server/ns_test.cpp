#include "osmason/pkg/init/pkg/lifecycle-server/ns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/task.h"
#include "osmason/pkg/init/pkg/lifecycle-server/lifecycle_test.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"

namespace norvak::osmason::init::lifecycle {
namespace {

using testing::NetworkNamespace;

// A named namespace with one address of its own.
class NamespaceTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the bodies can rely on `ns_` being set. The
  // process id in the name keeps two runs on one machine apart.
  void SetUp() override {
    if (::getuid() != 0 || !base::LookPath("ip").ok()) GTEST_SKIP() << "needs root and ip";
    ns_ = std::make_unique<NetworkNamespace>("lc-test-" + std::to_string(::getpid()), "10.201.7.1/24");
    ASSERT_TRUE(ns_->ready());
    name_ = ns_->name();
  }
  std::unique_ptr<NetworkNamespace> ns_;
  std::string name_;
};

TEST_F(NamespaceTest, TheGatewayListenerTakesOnlyItsOwnNetwork) {
  auto gw = ns::GatewayAddress(base::Context::Background(), name_, {});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ("10.201.7.1", gw->ip);
  EXPECT_EQ(24, gw->prefix_len);
  auto l = ns::ListenTCP(name_, gw->ip, 23750, SameSubnetCheck(gw->ip, gw->prefix_len));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // From inside the namespace (a peer on the gateway's network) the listener answers...
  base::Task inside("inside", [&] {
    // Runs on a task because the accept below blocks until this peer connects; the listener is
    // already open by now, so the connection cannot come too early.
    base::Command c("ip", {"netns", "exec", name_, "sh", "-c", "echo hi | busybox nc 10.201.7.1 23750"});
    c.Run().IgnoreError();
  });
  auto c = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char buf[2];
  ASSERT_TRUE((*c)->Read(buf, 2).ok());
  EXPECT_EQ('h', buf[0]);
  (*c)->Close().IgnoreError();
  inside.Join();
  // ...and the port is not open in this process's own namespace.
  EXPECT_FALSE(platform::DialTCP(base::Context::Background(), "127.0.0.1:23750").ok());
}

// Init's network task may give the namespace its address after the servers start.
TEST_F(NamespaceTest, TheGatewayAddressIsWaitedForUntilTheNamespaceHasOne) {
  ASSERT_TRUE(testing::Sh(ns_->Exec({"ip", "addr", "del", "10.201.7.1/24", "dev", "v0"})));
  auto none = ns::GatewayAddress(base::Context::Background(), name_, std::chrono::milliseconds(100));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("no IPv4 address outside loopback", none.error().Message());

  // Starts as an error, so a task that never stored its answer would fail the check below.
  base::Result<ns::Address> gw = base::Error::New("not asked");
  // The address may be added before or after the first look, and both orders must pass. The 60
  // seconds are an upper limit: the wait ends when an address is seen.
  base::Task asking("asking", [&] { gw = ns::GatewayAddress(base::Context::Background(), name_, std::chrono::seconds(60)); });
  ASSERT_TRUE(testing::Sh(ns_->Exec({"ip", "addr", "add", "10.201.7.1/24", "dev", "v0"})));
  // `gw` is written by the task and may be read here only after the join.
  asking.Join();
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ("10.201.7.1", gw->ip);

  // A namespace that does not exist is not waited for.
  auto missing = ns::GatewayAddress(base::Context::Background(), name_ + "-absent", std::chrono::seconds(60));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("finding network namespace name")) << missing.error().Message();
}

TEST_F(NamespaceTest, AMissingNamespaceOpensNothing) {
  auto l = ns::ListenTCP(name_ + "-absent", "0.0.0.0", 23751, nullptr);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Message().starts_with("finding network namespace name")) << l.error().Message();
  // The part after "../" names a namespace that does exist, so the refusal comes from the form of
  // the name.
  EXPECT_FALSE(ns::ListenTCP("../" + name_, "0.0.0.0", 23751, nullptr).ok()) << "a name is never a path";
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
