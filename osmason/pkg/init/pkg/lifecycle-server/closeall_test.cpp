#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/task.h"
#include "osmason/pkg/init/pkg/lifecycle-server/lifecycle_test.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ReadsToEnd;

class CloseAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("closeall");
    auto l = platform::ListenUnix((dir_ / "s.sock").string(), 0600, nullptr);
    ASSERT_TRUE(l.ok());
    l_ = std::make_shared<CloseAllListener>(std::move(*l));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<netconn::FdConn> Dial() {
    auto c = platform::DialUnix(base::Context::Background(), (dir_ / "s.sock").string());
    EXPECT_TRUE(c.ok());
    return c ? std::move(*c) : nullptr;
  }
  fs::path dir_;
  std::shared_ptr<CloseAllListener> l_;
};

TEST_F(CloseAllTest, RejectingEndsOpenConnectionsAndHoldsNewOnesUntilAccepting) {
  std::vector<std::unique_ptr<netconn::FdConn>> clients;
  std::vector<std::unique_ptr<TrackedConn>> served;
  for (int i = 1; i <= 3; ++i) {
    clients.push_back(Dial());
    auto c = l_->Accept(base::Context::Background());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(i, (*c)->id());
    served.push_back(std::move(*c));
  }
  l_->CloseAndRejectConnections();
  EXPECT_EQ(0u, l_->OpenConnections());
  for (auto& c : clients) EXPECT_TRUE(ReadsToEnd(*c));

  // A client that connects now waits in the backlog until accepting resumes.
  auto late = Dial();
  base::Result<std::unique_ptr<TrackedConn>> got = base::Error::New("none");
  base::Task accept("accept", [&] { got = l_->Accept(base::Context::Background()); });
  // Time for the accept to return if the backlog were not held: that it does not is the point.
  ::usleep(50 * 1000);
  EXPECT_FALSE(accept.Finished());
  l_->AcceptConnections();
  accept.Join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(4, (*got)->id()) << "numbering goes on after a cycle";
  ASSERT_TRUE((*got)->conn().Write("x", 1).ok());
  char b;
  ASSERT_TRUE(late->Read(&b, 1).ok());

  EXPECT_FALSE((*got)->Close());
  EXPECT_TRUE((*got)->Close()) << "a second close reports the connection's own error";
}

TEST_F(CloseAllTest, CloseWakesAWaitingAccept) {
  base::Result<std::unique_ptr<TrackedConn>> got = base::Error::New("none");
  base::Task accept("accept", [&] { got = l_->Accept(base::Context::Background()); });
  // Time for the accept to settle into its wait: nothing tells when it has.
  ::usleep(20 * 1000);
  EXPECT_FALSE(l_->Close());
  accept.Join();
  EXPECT_FALSE(got.ok());
}

// The accept of a server that watches the listening socket: it takes only what waits, and
// while connections are held back it waits as Accept does, woken by the release or the close.
TEST_F(CloseAllTest, TryAcceptTakesWhatWaitsAndWaitsWhileConnectionsAreHeldBack) {
  EXPECT_FALSE(l_->TryAccept().has_value()) << "nobody has connected";
  auto first = Dial();
  auto c = l_->TryAccept();
  ASSERT_TRUE(c.has_value() && c->ok());
  EXPECT_EQ(1, (**c)->id());
  EXPECT_EQ(1u, l_->OpenConnections());

  l_->CloseAndRejectConnections();
  EXPECT_TRUE(ReadsToEnd(*first));
  auto late = Dial();
  std::optional<base::Result<std::unique_ptr<TrackedConn>>> got;
  base::Task accept("accept", [&] { got = l_->TryAccept(); });
  // Time for the accept to return if the backlog were not held: that it does not is the point.
  ::usleep(50 * 1000);
  EXPECT_FALSE(accept.Finished());
  l_->AcceptConnections();
  accept.Join();
  ASSERT_TRUE(got.has_value() && got->ok());
  EXPECT_EQ(2, (**got)->id());
  ASSERT_TRUE((**got)->conn().Write("x", 1).ok());
  char b;
  ASSERT_TRUE(late->Read(&b, 1).ok());

  l_->CloseAndRejectConnections();
  base::Task held("accept", [&] { got = l_->TryAccept(); });
  ::usleep(20 * 1000);
  EXPECT_FALSE(l_->Close());
  held.Join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(got->error(), base::ErrClosed));
}

TEST_F(CloseAllTest, CloseWriteEndsOneDirectionOnly) {
  auto client = Dial();
  auto c = l_->Accept(base::Context::Background());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->CloseWrite());
  EXPECT_TRUE(ReadsToEnd(*client));
  ASSERT_TRUE(client->Write("ok", 2).ok());
  char buf[2];
  auto n = (*c)->conn().Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ('o', buf[0]);
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
