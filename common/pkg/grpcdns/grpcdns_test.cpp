#include "common/pkg/grpcdns/grpcdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/channel.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/grpcdns/dns.grpc.pb.h"
#include "common/pkg/grpcdns/dnsmasq_testing.h"
#include "common/pkg/netutil/address.h"
#include "platform/env_testing.h"

namespace norvak::grpcdns {
namespace {

using dnsmsg::Msg;

std::string W(std::string_view text) { return *dnsmsg::NameFromText(text); }

Msg Ask(std::string_view name, uint16_t type, uint16_t cls = dnsmsg::ClassINET) {
  Msg m;
  m.id = 4242;
  m.recursion_desired = true;
  m.question.push_back({W(name), type, cls});
  return m;
}

// Sends `req` through the server as the VM would and parses the reply.
Msg Roundtrip(const Server& s, const Msg& req) {
  auto packed = dnsmsg::Pack(req);
  EXPECT_TRUE(packed.ok());
  auto reply = s.Query(*packed);
  EXPECT_TRUE(reply.ok()) << reply.error().Message();
  if (!reply.ok()) return {};
  auto m = dnsmsg::Unpack({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : Msg{};
}

std::vector<std::string> Addresses(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answer) {
    char buf[INET6_ADDRSTRLEN];
    if (rr.type == dnsmsg::TypeA) out.push_back(::inet_ntop(AF_INET, rr.rdata.data(), buf, sizeof buf));
    if (rr.type == dnsmsg::TypeAAAA) out.push_back(::inet_ntop(AF_INET6, rr.rdata.data(), buf, sizeof buf));
  }
  return out;
}

constexpr const char* kCIDR = "192.168.65.0/24";

std::string Plan(const char* what, const std::string& type = "") {
  netutil::AddressParser p{type, kCIDR, "", ""};
  if (std::string_view(what) == "host") return netutil::String(*p.HostIP());
  if (std::string_view(what) == "gateway") return netutil::String(*p.GatewayIP());
  return netutil::String(*p.ServicesIP());
}

TEST(Internal, NamesFromTheAddressPlan) {
  struct Case {
    std::string name;
    Settings settings;
    std::string qname;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> want;
  } cases[] = {
      {"host A", {"", kCIDR}, "host.norvak.internal", dnsmsg::TypeA, 0, {Plan("host")}},
      {"host A in mixed case", {"", kCIDR}, "Host.NORVAK.internal", dnsmsg::TypeA, 0, {Plan("host")}},
      {"host AAAA", {"", kCIDR}, "host.norvak.internal", dnsmsg::TypeAAAA, 0, {"fdc4:f303:9324::254"}},
      {"host AAAA, IPv4 only", {"", kCIDR, "", "", false, true}, "host.norvak.internal", dnsmsg::TypeAAAA, 0, {}},
      {"host A, IPv6 only", {"", kCIDR, "", "", true, false}, "host.norvak.internal", dnsmsg::TypeA, 0,
       {Plan("host")}},
      {"proxy outside usernet", {"", kCIDR}, "http.proxy.norvak.internal", dnsmsg::TypeA, 0, {Plan("services")}},
      {"proxy in usernet", {"usernet", kCIDR}, "http.proxy.norvak.internal", dnsmsg::TypeA, 0,
       {Plan("gateway", "usernet")}},
      {"proxy AAAA in usernet", {"usernet", kCIDR}, "http.proxy.norvak.internal", dnsmsg::TypeAAAA, 0,
       {"fdc4:f303:9324::1"}},
      {"a name the table lacks", {"", kCIDR}, "nothing.norvak.internal", dnsmsg::TypeA, 0, {}},
      {"debug name AAAA", {"", kCIDR}, std::string(kDebugName), dnsmsg::TypeAAAA, 0, {}},
  };
  for (const auto& c : cases) {
    Server s(InternalAnswerer([&] { return c.settings; }), "internal");
    Msg r = Roundtrip(s, Ask(c.qname, c.type));
    EXPECT_EQ(r.rcode, c.rcode) << c.name;
    EXPECT_EQ(Addresses(r), c.want) << c.name;
    EXPECT_EQ(r.id, 4242) << c.name;
    EXPECT_TRUE(r.response && r.recursion_desired && r.recursion_available) << c.name;
  }

  Server s(InternalAnswerer([] { return Settings{"", kCIDR}; }), "internal");
  Msg debug = Roundtrip(s, Ask(kDebugName, dnsmsg::TypeA));
  ASSERT_EQ(debug.answer.size(), 100u);
  EXPECT_EQ(Addresses(debug).front(), "127.0.0.0");
  EXPECT_EQ(Addresses(debug).back(), "127.0.0.99");
  EXPECT_EQ(debug.answer[0].ttl, 0u);

  Msg none = Roundtrip(s, Msg{});
  EXPECT_EQ(none.rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(none.question.empty() && none.answer.empty());

  Server broken(InternalAnswerer([] { return Settings{"", "not a network"}; }), "internal");
  EXPECT_FALSE(broken.Query(*dnsmsg::Pack(Ask("host.norvak.internal", dnsmsg::TypeA))).ok());
  EXPECT_FALSE(s.Query("\x01\x02").ok()) << "an unparsable request fails the call";
}

// Each query answers from the settings of its moment: a changed network, address plan or
// IPv4-only flag shows in the very next answer, and a plan that cannot be read fails only
// while it is set.
TEST(Internal, AnswersFollowTheSettingsAsTheyChange) {
  std::mutex mu;
  Settings current{"", kCIDR};
  auto settings = [&] {
    std::lock_guard lock(mu);
    return current;
  };
  auto set = [&](Settings s) {
    std::lock_guard lock(mu);
    current = std::move(s);
  };
  QueryFunc nothing = [](std::string_view, uint16_t) -> base::Result<Msg> { return ErrHostNotExist; };
  Server internal(InternalAnswerer(settings), "internal");
  Server system(SystemAnswerer(settings, nothing), "system");
  auto proxyA = [&] { return Addresses(Roundtrip(internal, Ask("http.proxy.norvak.internal", dnsmsg::TypeA))); };
  auto hostAAAA = [&] { return Addresses(Roundtrip(internal, Ask("host.norvak.internal", dnsmsg::TypeAAAA))); };
  auto gatewayA = [&] { return Addresses(Roundtrip(system, Ask("gateway.norvak.localhost", dnsmsg::TypeA))); };

  EXPECT_EQ(proxyA(), std::vector<std::string>{Plan("services")});
  EXPECT_EQ(gatewayA(), std::vector<std::string>{Plan("gateway")});
  set({"usernet", kCIDR});
  EXPECT_EQ(proxyA(), std::vector<std::string>{Plan("gateway", "usernet")});
  EXPECT_EQ(gatewayA(), std::vector<std::string>{Plan("gateway", "usernet")});
  set({"usernet", "10.9.0.0/24"});
  const std::string moved = netutil::String(*netutil::AddressParser{"usernet", "10.9.0.0/24", "", ""}.GatewayIP());
  EXPECT_EQ(proxyA(), std::vector<std::string>{moved});
  EXPECT_EQ(gatewayA(), std::vector<std::string>{moved});
  EXPECT_EQ(hostAAAA(), std::vector<std::string>{"fdc4:f303:9324::254"});
  set({"usernet", "10.9.0.0/24", "", "", false, true});
  EXPECT_TRUE(hostAAAA().empty()) << "IPv4 only";

  set({"", "not a network"});
  EXPECT_FALSE(internal.Query(*dnsmsg::Pack(Ask("host.norvak.internal", dnsmsg::TypeA))).ok());
  EXPECT_FALSE(system.Query(*dnsmsg::Pack(Ask("host.norvak.localhost", dnsmsg::TypeA))).ok());
  set({"", kCIDR});
  EXPECT_EQ(proxyA(), std::vector<std::string>{Plan("services")});
}

struct Fixed : Answerer {
  base::Result<std::vector<dnsmsg::RR>> result;
  explicit Fixed(base::Result<std::vector<dnsmsg::RR>> r) : result(std::move(r)) {}
  base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view, uint16_t, uint16_t) override { return result; }
};

TEST(Replies, AnswerersInTurn) {
  dnsmsg::RR soa{W("example.com"), dnsmsg::TypeSOA, 1, 60, W("ns.example.com") + W("admin.example.com") + std::string(20, '\1')};
  dnsmsg::RR a{W("example.com"), dnsmsg::TypeA, 1, 60, std::string("\1\2\3\4", 4)};
  struct Case {
    std::string name;
    std::vector<base::Result<std::vector<dnsmsg::RR>>> results;
    uint8_t rcode;
    size_t answers, authority;
  } cases[] = {
      {"unknown, then known", {ErrHostUnknown, std::vector{a}}, 0, 1, 0},
      {"a failure, then known", {base::Error::New("boom"), std::vector{a}}, 0, 1, 0},
      {"no such name stops", {ErrHostNotExist, std::vector{a}}, 3, 0, 0},
      {"no data stops", {ErrNoRelevantRecords, std::vector{a}}, 0, 0, 0},
      {"SOA goes to authority", {std::vector{soa, a}}, 0, 1, 1},
      {"nobody knows", {ErrHostUnknown, ErrHostUnknown}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<Answerers> list(Answerers{});
    for (const auto& r : c.results) list->push_back(std::make_unique<Fixed>(r));
    Msg r = createReply(list, Ask("example.com", dnsmsg::TypeA));
    EXPECT_EQ(r.rcode, c.rcode) << c.name;
    EXPECT_EQ(r.answer.size(), c.answers) << c.name;
    EXPECT_EQ(r.ns.size(), c.authority) << c.name;
    EXPECT_TRUE(r.extra.empty()) << c.name;
  }
  EXPECT_EQ(createReply(std::nullopt, Ask("example.com", dnsmsg::TypeA)).rcode, dnsmsg::RcodeServerFailure);
  Msg two = Ask("a.example", dnsmsg::TypeA);
  two.question.push_back({W("b.example"), dnsmsg::TypeA, 1});
  EXPECT_EQ(createReply(std::optional<Answerers>(Answerers{}), two).question.size(), 1u);
}

class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dnsmasq_.Start());
    server_ = dnsmasq_.Address();
  }
  testing::Dnsmasq dnsmasq_;
  std::string server_;
};

TEST_F(Dnsmasq, SystemResolverAgainstARealServer) {
  struct Case {
    std::string name;
    Settings settings;
    std::string qname;
    uint16_t type;
    uint16_t cls;
    uint8_t rcode;
    std::vector<std::string> want;
    size_t records;
  } cases[] = {
      {"address", {"", kCIDR}, "web.test", dnsmsg::TypeA, 1, 0, {"10.9.0.1"}, 1},
      {"no IPv6 address: no data", {"", kCIDR}, "web.test", dnsmsg::TypeAAAA, 1, 0, {}, 0},
      {"no such name", {"", kCIDR}, "nope.test", dnsmsg::TypeA, 1, 3, {}, 0},
      {"only a mail exchanger: no such name", {"", kCIDR}, "mailonly.test", dnsmsg::TypeA, 1, 3, {}, 0},
      {"alias chased", {"", kCIDR}, "alias.test", dnsmsg::TypeA, 1, 0, {"10.9.0.1"}, 2},
      {"chaos class", {"", kCIDR}, "web.test", dnsmsg::TypeA, 3, 0, {}, 0},
      {"IPv6 only asks nothing for A", {"", kCIDR, "", "", true, false}, "web.test", dnsmsg::TypeA, 1, 0, {}, 0},
      {"static alias first", {"", kCIDR}, "host.norvak.localhost", dnsmsg::TypeA, 1, 0, {Plan("host")}, 1},
  };
  for (const auto& c : cases) {
    Server s(SystemAnswerer([&] { return c.settings; }, ResolverQuery(server_)), "system");
    Msg r = Roundtrip(s, Ask(c.qname, c.type, c.cls));
    EXPECT_EQ(r.rcode, c.rcode) << c.name;
    EXPECT_EQ(Addresses(r), c.want) << c.name;
    EXPECT_EQ(r.answer.size(), c.records) << c.name;
  }
}

TEST(Replies, AliasLoopsEnd) {
  // loop1 -> loop2 -> loop1: each alias once, no endless chase.
  std::atomic<int> asked{0};
  QueryFunc loop = [&](std::string_view name, uint16_t) -> base::Result<Msg> {
    ++asked;
    Msg m;
    std::string other = name == "loop1.test" ? "loop2.test" : "loop1.test";
    m.answer.push_back({W(name), dnsmsg::TypeCNAME, 1, 60, W(other)});
    return m;
  };
  Server s(SystemAnswerer([] { return Settings{"", kCIDR}; }, loop), "system");
  Msg r = Roundtrip(s, Ask("loop1.test", dnsmsg::TypeA));
  EXPECT_EQ(r.rcode, dnsmsg::RcodeSuccess);
  EXPECT_EQ(r.answer.size(), 2u);
  EXPECT_EQ(asked, 2);
}

void queriesOverGRPC(Answering answering) {
  platform::testing::TempDir dir;
  std::string path = dir.Join("dns.sock");
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  Server s(InternalAnswerer([] { return Settings{"", kCIDR}; }), "internal", answering);
  base::TaskGroup group;
  group.Go("serve", [&](const base::Context& ctx) { EXPECT_FALSE(s.ServeFd(ctx, l)); });

  auto stub = coredns::dns::DnsService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  coredns::dns::DnsPacket req, resp;
  req.set_msg(*dnsmsg::Pack(Ask("gateway.norvak.internal", dnsmsg::TypeA)));
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto status = stub->Query(&cctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  auto m = dnsmsg::Unpack({reinterpret_cast<const uint8_t*>(resp.msg().data()), resp.msg().size()});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(Addresses(*m), std::vector<std::string>{Plan("gateway")});

  // The VM's queries come many at once, and one it cannot have meant fails alone.
  constexpr int kAtOnce = 64;
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAtOnce; ++i) {
    askers.emplace_back([&] {
      coredns::dns::DnsPacket r;
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      if (stub->Query(&c, req, &r).ok() && r.msg().size() > 0) ++answered;
    });
  }
  coredns::dns::DnsPacket garbage, none;
  garbage.set_msg("not a DNS message");
  grpc::ClientContext gctx;
  gctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(stub->Query(&gctx, garbage, &none).error_code(), grpc::StatusCode::UNKNOWN);
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), kAtOnce);
  group.Stop();
  ::close(l);
}

// On a worker of the pool, and on the queue's own thread for answers from memory.
TEST(Serving, QueriesOverGRPC) {
  for (Answering answering : {Answering::kMayWait, Answering::kFromMemory}) {
    SCOPED_TRACE(answering == Answering::kMayWait ? "may wait" : "from memory");
    queriesOverGRPC(answering);
  }
}

// A stop while an answer waits for its resolver ends the call and the server, and the answer
// that comes late is dropped.
TEST(Serving, StopsWithAQueryInFlight) {
  platform::testing::TempDir dir;
  std::string path = dir.Join("dns.sock");
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  base::Channel<bool> entered(1), release;
  QueryFunc slow = [&](std::string_view, uint16_t) -> base::Result<Msg> {
    entered.TrySend(true);
    release.Recv();
    return Msg{};
  };
  Server s(SystemAnswerer([] { return Settings{"", kCIDR}; }, slow), "system");
  auto group = std::make_unique<base::TaskGroup>();
  group->Go("serve", [&](const base::Context& ctx) { EXPECT_FALSE(s.ServeFd(ctx, l)); });

  auto stub = coredns::dns::DnsService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::thread asker([&] {
    coredns::dns::DnsPacket req, resp;
    req.set_msg(*dnsmsg::Pack(Ask("example.test", dnsmsg::TypeA)));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    code = stub->Query(&c, req, &resp).error_code();
  });
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE(entered.Recv(wait).has_value()) << "the query never reached the resolver";
  cancel();
  std::thread stopper([&] { group.reset(); });
  release.Close();
  stopper.join();
  asker.join();
  EXPECT_NE(code, grpc::StatusCode::DEADLINE_EXCEEDED);
  ::close(l);
}

}  // namespace
}  // namespace norvak::grpcdns
