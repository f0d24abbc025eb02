// The allow list against the running kernel: the egress filter loaded and attached to a
// cgroup of the test's, its maps written through their pins by the DNS answers, and the
// engine's processes (curl and a UDP client in that cgroup) reaching only what it allows.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/init/dns/bpf.h"
#include "osmason/pkg/init/dns/dns_testing.h"
#include "osmason/pkg/init/dns/leases/leases.h"
#include "platform/ebpf/kernel_testing.h"
#include "platform/kernel/cgroup_testing.h"

namespace norvak::osmason::init::dns::leases {
namespace {

namespace pe = platform::ebpf;
using namespace std::chrono_literals;
using logger::testing::CapturedLog;

// Answers A queries from a fixed table.
class Table : public dns::Handler {
 public:
  std::map<std::string, std::string> a;  // name (with the final dot) -> IPv4 address
  void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override { UDP(ctx, w, req); }
  void UDP(const base::Context&, ResponseWriter& w, const Msg& req) override {
    Msg m = req;
    m.response = true;
    const std::string& n = req.question.front().name;
    in_addr addr{};
    ::inet_pton(AF_INET, a[NameToText(n)].c_str(), &addr);
    m.answer = {RR{n, TypeA, ClassINET, 60, std::string(reinterpret_cast<const char*>(&addr), 4)}};
    w.WriteMsg(m).IgnoreError();
  }
};

Msg Query(const std::string& name) {
  Msg q;
  q.id = 9;
  q.question.push_back(Question{*NameFromText(name), TypeA, ClassINET});
  return q;
}

Download Policy(std::vector<std::string> allowed) {
  backend::registryaccess::Policy p;
  p.Enabled = true;
  for (auto& a : allowed) p.Access.Allowed.push_back({"", a});
  return PolicyToDownload(p);
}

// An HTTP server and a UDP echo on every address of the namespace, one port each.
class Servers {
 public:
  Servers() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{AF_INET, 0, {INADDR_ANY}, {}};
    socklen_t len = sizeof any;
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(tcp_, 16);
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&any), &len);
    tcpPort = ntohs(any.sin_port);
    any.sin_port = 0;
    ::bind(udp_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&any), &len);
    udpPort = ntohs(any.sin_port);
    http_ = base::Task("http", [this] {
      for (int c; (c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        char buf[1024];
        (void)::read(c, buf, sizeof buf);
        const char resp[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::write(c, resp, sizeof resp - 1);
        ::close(c);
      }
    });
    echo_ = base::Task("echo", [this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;) {
        (void)::sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Servers() {
    // Wakes the blocked accept and receive.
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    http_.Join();
    echo_.Join();
    ::close(tcp_);
    ::close(udp_);
  }
  uint16_t tcpPort = 0, udpPort = 0;

 private:
  int tcp_, udp_;
  base::Task http_, echo_;
};

// 0 when an echo came back from ip within two seconds; 1 when the send was refused, 2
// without an answer.
int UDPEcho(const char* ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{AF_INET, htons(port), {}, {}};
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  if (::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) return 1;
  char buf[8];
  return ::recv(s, buf, sizeof buf, 0) == 4 ? 0 : 2;
}

TEST(AllowList, CurlAndUDPReachOnlyAllowedAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!base::LookPath("curl").ok()) GTEST_SKIP() << "needs curl";
  CapturedLog::Get().Take();
  platform::kernel::testing::TestCgroup cg("allowlist");
  auto fs = std::make_unique<pe::testing::TestBPFFS>();
  if (cg.Path().empty() || fs->Path().empty()) GTEST_SKIP() << "needs a cgroup v2 mount and a BPF file system";
  pe::testing::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  auto kernel = platform::kernel::NewLocal(platform::kernel::RealSyscalls(), {cg.Path()});
  ASSERT_FALSE(dns::LoadBPF(pe::Libbpf(), *kernel, {fs->Path(), cg.Path(), "/proc/version"}));
  std::string restricted = cg.Path() + "/restricted";

  Servers srv;
  Table up;
  up.a = {{"registry.test.", "127.0.0.1"}, {"elsewhere.test.", "127.0.0.2"}};
  Options o;
  o.getPolicy = [](const base::Context&) -> base::Result<Download> {
    return Policy({"registry.test", "127.0.0.3/32"});
  };
  o.bpffs = fs->Path();
  auto h = Handler::New(base::Context::Background(), &up, o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  base::Task run("run", [&, ctx = ctx] { runErr = (*h)->Run(ctx); });

  dns::testing::Recorder w;
  (*h)->UDP(base::Context::Background(), w, Query("registry.test"));
  (*h)->UDP(base::Context::Background(), w, Query("elsewhere.test"));
  // A dropped SYN is retried, not refused: a blocked connection fails by its time limit.
  auto curl = [&](const std::string& ip, bool allowed = true) {
    return pe::testing::RunInCgroup(restricted, {"curl", "-s", "--max-time", allowed ? "30" : "2", "-o", "/dev/null",
                                                 base::Sprintf("http://%s:%d/", ip, srv.tcpPort)});
  };
  auto udp = [&](const char* ip) { return pe::testing::InCgroup(restricted, [&] { return UDPEcho(ip, srv.udpPort); }); };
  EXPECT_EQ(0, curl("127.0.0.1")) << "the allowed name's address";
  EXPECT_EQ(0, curl("127.0.0.3")) << "the policy's network";
  EXPECT_NE(0, curl("127.0.0.2", false));
  EXPECT_EQ(0, udp("127.0.0.1"));
  EXPECT_EQ(1, udp("127.0.0.2")) << "the filter refuses the datagram";
  EXPECT_TRUE(testmain::WaitUntil(
      [] { return !CapturedLog::Get().Matching("dropped packet src = 127.0.0.1, dst = 127.0.0.2, name = elsewhere.test.").empty(); },
      std::chrono::seconds(30)))
      << "the drop is reported with the name behind its destination";
  EXPECT_THAT((*h)->Filter().ListIPs(), ::testing::ElementsAre("127.0.0.1"));

  // A new policy: the learned address leaves the map, and so does the old network.
  ASSERT_FALSE((*h)->UpdatePolicy(Policy({"other.test"})));
  auto m = pe::Libbpf().LoadPinnedMap(fs->Path() + "/allowed_map");
  ASSERT_TRUE(m.ok());
  auto keys = (*m)->Keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_THAT(*keys, ::testing::IsEmpty());
  EXPECT_NE(0, curl("127.0.0.1", false));
  EXPECT_NE(0, curl("127.0.0.3", false));
  cancel();
  run.Join();
  EXPECT_FALSE(runErr) << runErr.Message();

  // The VM's end: its BPF file system goes, and with its pins every attachment (the kernel
  // releases them after the unmount, not during it).
  m->reset();
  h->reset();
  fs.reset();
  for (const std::string& dir : {restricted, cg.Path() + "/norvak/millctl"}) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return pe::testing::ProgramsAttached(dir, BPF_CGROUP_INET_EGRESS) == 0; },
                                    std::chrono::seconds(30)))
        << dir << " still holds the filter";
  }
}

}  // namespace
}  // namespace norvak::osmason::init::dns::leases
