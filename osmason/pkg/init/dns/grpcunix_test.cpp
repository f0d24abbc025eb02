/*
 * Tests the forwarding of DNS queries to the host over gRPC, from the full path down to single
 * calls. The Path fixture builds the whole chain in one process, and dig's printed output is the
 * evidence. The Upstream tests call query directly, against a server that refuses with a chosen
 * status, a socket that does not exist, and a server stopped and started again under many threads.
 * Together they pin down which failures become a DNS reply, which become an error, and what a lost
 * connection costs.
 */
#include "osmason/pkg/init/dns/grpcunix.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/task.h"
#include "common/pkg/grpcdns/dns.grpc.pb.h"
#include "common/pkg/grpcdns/dnsmasq_testing.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/netutil/address.h"
#include "osmason/pkg/init/dns/dns_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::dns {
namespace {

// The servers and the expected addresses are both worked out from this range, so they agree
// whatever it is.
constexpr const char* kCIDR = "192.168.65.0/24";

// The whole path of a question from a process in the VM: dig, the VM's DNS server, the
// host's two DNS-over-gRPC servers, and a real resolver behind the system one.
class Path : public ::testing::Test {
 protected:
  // The order matters: dnsmasq has to run before its address is handed to the system server, the
  // sockets listen before anything dials them, and both routes are in the mux before the UDP and
  // TCP tasks start to use it.
  void SetUp() override {
    ASSERT_FALSE(dnsmasq_.Start());
    system_ = std::make_unique<grpcdns::Server>(
        grpcdns::SystemAnswerer([] { return grpcdns::Settings{"", kCIDR}; },
                                grpcdns::ResolverQuery(dnsmasq_.Address())),
        "system");
    // False when no attempt found a port number free for both UDP and TCP.
    ASSERT_TRUE(port_.ok());
    system_fd_ = testing::ListenUnix(dir_.Join("dns.system.grpc.sock"));
    internal_fd_ = testing::ListenUnix(dir_.Join("dns.internal.grpc.sock"));
    ASSERT_GE(system_fd_, 0);
    ASSERT_GE(internal_fd_, 0);
    group_.Go("system", [this](const base::Context& ctx) { system_->ServeFd(ctx, system_fd_).IgnoreError(); });
    group_.Go("internal", [this](const base::Context& ctx) { internal_.ServeFd(ctx, internal_fd_).IgnoreError(); });
    // Names under the internal domain go to one upstream, the rest to the other through the root.
    // The mux is given plain pointers, so the upstreams are declared before it and outlive it.
    ASSERT_FALSE(mux_.Handle(grpcdns::kInternalDomain, &to_internal_));
    ASSERT_FALSE(mux_.Handle(".", &to_system_));
    group_.Go("udp", [this](const base::Context& ctx) { ServeUDP(ctx, port_.udp, mux_).IgnoreError(); });
    group_.Go("tcp", [this](const base::Context& ctx) { ServeTCP(ctx, port_.tcp, mux_).IgnoreError(); });
  }
  // Tasks stop before the descriptors are closed; otherwise a server could still be using a number
  // that the system has already given to another file.
  void TearDown() override {
    group_.Stop();
    ::close(system_fd_);
    ::close(internal_fd_);
  }

  grpcdns::testing::Dnsmasq dnsmasq_;
  platform::testing::TempDir dir_;
  testing::LoopbackPort port_;
  int system_fd_ = -1, internal_fd_ = -1;
  // Made once dnsmasq has its port.
  std::unique_ptr<grpcdns::Server> system_;
  grpcdns::Server internal_{grpcdns::InternalAnswerer([] { return grpcdns::Settings{"", kCIDR}; }), "internal",
                            grpcdns::Answering::kFromMemory};  // as corehost serves it
  GRPCUnix to_system_{UnixDialer(dir_.Join("dns.system.grpc.sock"))};
  GRPCUnix to_internal_{UnixDialer(dir_.Join("dns.internal.grpc.sock"))};
  ServeMux mux_;
  // Declared last and so destroyed first, while everything its tasks refer to still exists.
  base::TaskGroup group_;
};

TEST_F(Path, DigThroughTheVMServerToTheHost) {
  netutil::AddressParser plan{"", kCIDR, "", ""};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status;
    // The comma in the expected text matters: "ANSWER: 1" alone would also match "ANSWER: 100,".
    std::string flags_has;     // in the flags line
    std::string answer_has;    // in the output
  } cases[] = {
      {"a name the resolver knows", {"web.test", "A"}, "NOERROR", "ANSWER: 1,", "10.9.0.1"},
      {"an alias, chased", {"+tcp", "alias.test", "A"}, "NOERROR", "ANSWER: 2,", "web.test."},
      {"no such name", {"nope.test", "A"}, "NXDOMAIN", "ANSWER: 0,", ""},
      {"an internal name in capitals", {"HOST.NORVAK.INTERNAL", "A"}, "NOERROR", "ANSWER: 1,",
       netutil::String(*plan.HostIP())},
      {"the debug name over UDP is cut", {"+bufsize=4096", "+ignore", std::string(grpcdns::kDebugName), "A"},
       "NOERROR", " tc", ""},
      {"the debug name over TCP is whole", {"+tcp", std::string(grpcdns::kDebugName), "A"}, "NOERROR",
       "ANSWER: 100,", "127.0.0.99"},
  };
  // The debug name has 100 A records of at least 16 bytes each, so 1600 bytes or more against the
  // 512 a UDP reply may take here. It is cut although dig offers 4096, and +ignore keeps dig from
  // asking again over TCP, which would hide the tc flag.
  for (const auto& c : cases) {
    // Stays empty when dig itself ran well. NXDOMAIN is an answer to dig, not a failure, so that
    // row passes this check too.
    std::string err;
    std::string out = port_.Dig(c.args, &err);
    EXPECT_TRUE(err.empty()) << c.name << ": " << err << "\n" << out;
    EXPECT_NE(out.find("status: " + c.status), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(testing::FlagsLine(out).find(c.flags_has), std::string::npos) << c.name << ":\n" << out;
    if (!c.answer_has.empty()) {
      EXPECT_NE(out.find(c.answer_has), std::string::npos) << c.name << ":\n" << out;
    }
  }
}

// Answers every query with one gRPC status.
class Refusing final : public coredns::dns::DnsService::Service {
 public:
  explicit Refusing(grpc::StatusCode code) : code_(code) {}
  // The reply packet is left unfilled, so whatever the client returns must be built from the
  // status and its own request.
  grpc::Status Query(grpc::ServerContext*, const coredns::dns::DnsPacket*, coredns::dns::DnsPacket*) override {
    return grpc::Status(code_, "no");
  }

 private:
  grpc::StatusCode code_;
};

TEST(Upstream, NotFoundBecomesNXDOMAINAndOtherFailuresNoReply) {
  platform::testing::TempDir dir;
  struct Case {
    std::string name;
    grpc::StatusCode code;
    bool reply;
  } cases[] = {{"not found", grpc::StatusCode::NOT_FOUND, true}, {"internal", grpc::StatusCode::INTERNAL, false}};
  for (const auto& c : cases) {
    // Declared ahead of the server that is registered with it, so it is still there when the
    // server is destroyed.
    Refusing svc(c.code);
    grpc::ServerBuilder b;
    std::string path = dir.Join(c.name + ".sock");
    b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    b.RegisterService(&svc);
    auto server = b.BuildAndStart();
    ASSERT_TRUE(server);
    GRPCUnix g(UnixDialer(path));
    Msg req;
    req.id = 77;
    req.recursion_desired = true;
    // Two questions, because the NXDOMAIN reply is made from the request and is expected to carry
    // just one of them.
    req.question = {{*NameFromText("a.example"), TypeA, ClassINET}, {*NameFromText("b.example"), TypeA, ClassINET}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto got = g.query(ctx, req);
    cancel();
    if (c.reply) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->rcode, RcodeNameError);
      // The host sent no DNS message at all, so this id can only have been copied from the
      // request.
      EXPECT_EQ(got->id, 77);
      EXPECT_EQ(got->question.size(), 1u);
    } else {
      // An error, not a made-up reply: the handlers log it and write nothing, and the asking
      // program runs into its own timeout.
      EXPECT_FALSE(got.ok()) << c.name;
    }
    server->Shutdown();
  }
  // Nothing listening: no reply, no crash.
  GRPCUnix nobody(UnixDialer(dir.Join("absent.sock")));
  // Needs no deadline: connecting to a missing socket fails at once, and query returns before any
  // call is made.
  EXPECT_FALSE(nobody.query(base::Context::Background(), Msg{}).ok());
}

// Queries from many threads at once each get their own answer, and after the host's server
// went and came back only the query that found the break goes unanswered: the connections kept
// for later queries all led to the server that went.
TEST(Upstream, ConcurrentQueriesGetTheirOwnAnswersAndABreakCostsOneQuery) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("internal.sock");
  // The test owns this descriptor across both runs of the server, so the socket stays bound and a
  // dial made between them can wait in its backlog.
  int listen_fd = testing::ListenUnix(path);
  ASSERT_GE(listen_fd, 0);
  grpcdns::Server internal(grpcdns::InternalAnswerer([] { return grpcdns::Settings{"", kCIDR}; }), "internal",
                           grpcdns::Answering::kFromMemory);
  // Returns the running group, so that stopping it ends one run of the server and a second call
  // starts another on the same descriptor.
  auto serve = [&] {
    auto group = std::make_unique<base::TaskGroup>();
    group->Go("internal", [&](const base::Context& ctx) { internal.ServeFd(ctx, listen_fd).IgnoreError(); });
    return group;
  };
  auto host = serve();
  GRPCUnix g(UnixDialer(path));
  // All threads ask for the same name, so the id is what exposes an answer that went to the wrong
  // caller.
  auto ask = [&g](uint16_t id) {
    Msg req;
    req.id = id;
    req.recursion_desired = true;
    req.question = {{*NameFromText("host.norvak.internal"), TypeA, ClassINET}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto got = g.query(ctx, req);
    cancel();
    return got.ok() && got->id == id && got->rcode == RcodeSuccess && got->answer.size() == 1;
  };
  // Eight askers match the number of idle connections the client keeps, so as many as eight may be
  // waiting there when the server goes. The ids t * 100 + i run from 0 to 799 without repeats;
  // thread 3's sixth query has 305.
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!ask(static_cast<uint16_t>(t * kEach + i))) ++wrong;
    });
  }
  for (auto& a : askers) a.join();
  EXPECT_EQ(wrong.load(), 0);

  host->Stop();  // its connections end with it
  host = serve();
  int failed = 0;
  // The first query may take a kept connection and find it dead, upon which query drops all the
  // idle ones and the next dials anew. If only the broken one were dropped, up to eight dead ones
  // could fail all four queries in turn.
  for (uint16_t id = 1; id <= 4; ++id) failed += ask(id) ? 0 : 1;
  // At most one rather than exactly one, since a run in which no query meets a dead connection is
  // fine too.
  EXPECT_LE(failed, 1);
  EXPECT_TRUE(ask(5));
  host->Stop();
  ::close(listen_fd);
}

}  // namespace
}  // namespace norvak::osmason::init::dns
