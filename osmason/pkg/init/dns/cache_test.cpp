/*
 * Runs a caching upstream against a real DNS-over-gRPC server on a Unix socket and tells kept
 * answers from fresh ones. The tests have two levers: SetCIDR changes the address the host would
 * give, and elapsed_ moves the cache's clock without waiting. An answer from memory then shows as
 * an unchanged asked_ count or as the old range's address. The server's callback runs on its own
 * threads, hence the mutex around cidr_ and the atomic counters.
 */
#include "osmason/pkg/init/dns/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/netutil/address.h"
#include "osmason/pkg/init/dns/dns_testing.h"
#include "osmason/pkg/init/dns/grpcunix.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::dns {
namespace {

using namespace std::chrono_literals;

// The host's internal DNS server, whose table follows a network range the test changes,
// and a caching upstream in front of it on a clock the test moves.
class Cached : public ::testing::Test {
 protected:
  void SetUp() override { StartHost(); }
  void TearDown() override { StopHost(); }

  // Also called in the middle of a test: ListenUnix replaces the old socket file, so the
  // upstream's dialer finds the new host at the same path.
  void StartHost() {
    fd_ = testing::ListenUnix(path_);
    ASSERT_GE(fd_, 0);
    host_ = std::make_unique<base::TaskGroup>();
    host_->Go("internal", [this](const base::Context& ctx) { (void)internal_.ServeFd(ctx, fd_); });
  }
  // The task group goes first, so that nothing is serving on the descriptor when it is closed.
  // Setting fd_ to -1 lets TearDown call this again after a test has stopped the host itself.
  void StopHost() {
    host_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void SetCIDR(std::string cidr) {
    std::lock_guard l(mu_);
    cidr_ = std::move(cidr);
  }
  // The address expected for a range comes from the same parser the product uses, so the tests
  // need not spell it out.
  static std::string HostIP(const std::string& cidr) {
    return netutil::String(*netutil::AddressParser{"", cidr, "", ""}.HostIP());
  }

  // The deadline keeps a host that does not answer from hanging the test. The id can be chosen
  // because a kept answer has to carry that of the new query.
  base::Result<Msg> Ask(std::string_view name, uint16_t type, uint16_t id = 1) {
    Msg q;
    q.id = id;
    q.recursion_desired = true;
    q.question.push_back({*NameFromText(name), type, ClassINET});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = upstream_.query(ctx, q);
    cancel();
    return r;
  }
  // Gives an empty string unless the first record holds exactly four bytes. The casts keep high
  // bytes positive: 192 in a signed char would print as -64.
  static std::string FirstA(const Msg& m) {
    if (m.answer.empty() || m.answer[0].rdata.size() != 4) return "";
    const auto& d = m.answer[0].rdata;
    return base::Sprintf("%d.%d.%d.%d", uint8_t(d[0]), uint8_t(d[1]), uint8_t(d[2]), uint8_t(d[3]));
  }

  std::mutex mu_;
  std::string cidr_ = "192.168.65.0/24";
  std::atomic<int> asked_{0};  // queries that reached the host
  std::atomic<int64_t> elapsed_{0};  // seconds
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  platform::testing::TempDir dir_;
  std::string path_ = dir_.Join("dns.internal.grpc.sock");
  grpcdns::Server internal_{grpcdns::InternalAnswerer([this] {
                              asked_++;
                              std::lock_guard l(mu_);
                              return grpcdns::Settings{"", cidr_};
                            }),
                            "internal"};
  int fd_ = -1;
  std::unique_ptr<base::TaskGroup> host_;
  // The clock is a fixed start plus elapsed_, so real time spent in a test does not lower a TTL.
  // Both members are declared above and so exist before the upstream that reads them.
  GRPCUnix upstream_{UnixDialer(path_), std::make_unique<AnswerCache>([this] {
                       return start_ + std::chrono::seconds(elapsed_.load());
                     })};
};

TEST_F(Cached, AnswerKeptForItsTTLThenAskedAgain) {
  auto first = Ask("host.norvak.internal", TypeA, 7);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(FirstA(*first), HostIP("192.168.65.0/24"));
  ASSERT_EQ(first->answer[0].ttl, 3600u);
  int asked = asked_;

  // Changed before asking again, so that the old address in the second answer can only have come
  // from memory.
  SetCIDR("10.20.30.0/24");
  // With 100 seconds gone, 3600 - 100 leaves the 3500 expected below.
  elapsed_ = 100;
  auto kept = Ask("host.norvak.internal", TypeA, 8);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(asked_, asked) << "a kept answer reached the host";
  EXPECT_EQ(kept->id, 8) << "a kept answer must carry the new query's id";
  EXPECT_TRUE(kept->recursion_desired);
  EXPECT_EQ(FirstA(*kept), HostIP("192.168.65.0/24"));
  EXPECT_EQ(kept->answer[0].ttl, 3500u) << "the TTL counts down while the answer is kept";

  // Past its TTL the answer is stale: the host's changed table answers.
  elapsed_ = 3600;
  // The clock stands exactly at the expiry. Lookup drops an entry when now >= expires, so second
  // 3600 is already too late.
  auto fresh = Ask("host.norvak.internal", TypeA, 9);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(asked_, asked + 1);
  EXPECT_EQ(FirstA(*fresh), HostIP("10.20.30.0/24"));
  EXPECT_EQ(fresh->answer[0].ttl, 3600u);
}

TEST_F(Cached, AnswersThatMustNotBeKeptReachTheHostEachTime) {
  struct Case {
    std::string what, name;
    uint16_t type;
  } cases[] = {
      {"a TTL of 0", std::string(grpcdns::kDebugName), TypeA},
      {"a name the table lacks (no SOA to bound a negative answer)", "nothing.norvak.internal", TypeA},
      {"a type the name has no records of", "host.norvak.internal", TypeMX},
  };
  // Two equal questions must raise the count by 2; a kept answer would raise it by 1. A name the
  // table lacks still passes ok(), since NOT_FOUND is turned into an NXDOMAIN reply.
  for (const auto& c : cases) {
    int asked = asked_;
    ASSERT_TRUE(Ask(c.name, c.type).ok()) << c.what;
    ASSERT_TRUE(Ask(c.name, c.type).ok()) << c.what;
    EXPECT_EQ(asked_, asked + 2) << c.what;
  }
}

TEST_F(Cached, AHostThatCameBackIsTrustedAnew) {
  ASSERT_TRUE(Ask("host.norvak.internal", TypeA).ok());
  // The host restarts with another table: the first miss finds the connection gone, the
  // next dials again and must not be answered from what the old host said.
  StopHost();
  SetCIDR("10.20.30.0/24");
  StartHost();
  (void)Ask("gateway.norvak.internal", TypeA);
  base::Result<Msg> got = base::Error::New("not asked");
  // At most 50 tries with 20 ms between them, so about a second of pauses for the new host to come
  // up.
  for (int i = 0; i < 50; ++i) {
    got = Ask("gateway.norvak.internal", TypeA);
    if (got.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // This name was answered by the old host and the clock has not moved, so its TTL has not run
  // out: the new address can only come from asking again.
  auto host = Ask("host.norvak.internal", TypeA);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ(FirstA(*host), HostIP("10.20.30.0/24"));
}

}  // namespace
}  // namespace norvak::osmason::init::dns
