// DNS queries per second from 8 clients, each asking over UDP and waiting for its answer:
// dnsmasq answering names from its own configuration (the peer), the VM's DNS server
// answering from memory (its own share), answering the internal names through the host's
// DNS-over-gRPC server, and answering outside names through the host's server and that
// same dnsmasq.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/dnsmsg/message.h"
#include "common/pkg/grpcdns/dnsmasq_testing.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/grpcengine/grpcengine.h"
#include "osmason/pkg/init/dns/dns_testing.h"
#include "osmason/pkg/init/dns/grpcunix.h"
#include "osmason/pkg/init/dns/server.h"
#include "platform/env_testing.h"

namespace norvak::bench {
namespace {

namespace dns = osmason::init::dns;

constexpr int kClients = 8;
constexpr int kQueriesEach = 400;

// One client: sends a query, waits for its answer, and so on.
void Client(int port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  dnsmsg::Msg q;
  q.recursion_desired = true;
  q.question.push_back({*dnsmsg::NameFromText(name), dnsmsg::TypeA, dnsmsg::ClassINET});
  char buf[1500];
  for (int i = 0; i < kQueriesEach; ++i) {
    q.id = static_cast<uint16_t>(i);
    auto packed = *dnsmsg::Pack(q);
    for (;;) {
      if (::send(fd, packed.data(), packed.size(), 0) < 0) std::abort();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 12) break;  // a lost one is asked again
    }
  }
  ::close(fd);
}

void Load(benchmark::State& state, int port, const std::string& name) {
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(Client, port, name);
    for (auto& t : clients) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kQueriesEach);
}

// Started on first use; main stops it, since a child left running outlives the run.
std::unique_ptr<grpcdns::testing::Dnsmasq>& PeerHolder() {
  static std::unique_ptr<grpcdns::testing::Dnsmasq> d;
  return d;
}
grpcdns::testing::Dnsmasq& Peer() {
  auto& d = PeerHolder();
  if (!d) {
    d = std::make_unique<grpcdns::testing::Dnsmasq>();
    if (d->Start()) std::abort();
  }
  return *d;
}

int ListenUnix(const std::string& path) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) std::abort();
  return l;
}

// The VM's server with the host's two servers behind it, for the whole run.
struct VMServer {
  platform::testing::TempDir dir;
  dns::testing::LoopbackPort port;
  int system_fd = ListenUnix(dir.Join("system.sock"));
  int internal_fd = ListenUnix(dir.Join("internal.sock"));
  grpcdns::Server system{grpcdns::SystemAnswerer([] { return grpcdns::Settings{"", "192.168.65.0/24"}; },
                                                 grpcdns::ResolverQuery(Peer().Address())),
                         "system"};
  grpcdns::Server internal{grpcdns::InternalAnswerer([] { return grpcdns::Settings{"", "192.168.65.0/24"}; }),
                           "internal", grpcdns::Answering::kFromMemory};
  dns::GRPCUnix to_system{dns::UnixDialer(dir.Join("system.sock"))};
  dns::GRPCUnix to_internal{dns::UnixDialer(dir.Join("internal.sock"))};
  dns::ServeMux mux;
  base::TaskGroup group;

  VMServer() {
    if (mux.Handle(grpcdns::kInternalDomain, &to_internal) || mux.Handle(".", &to_system)) std::abort();
    group.Go("system", [this](const base::Context& ctx) { system.ServeFd(ctx, system_fd).IgnoreError(); });
    group.Go("internal", [this](const base::Context& ctx) { internal.ServeFd(ctx, internal_fd).IgnoreError(); });
    group.Go("udp", [this](const base::Context& ctx) { dns::ServeUDP(ctx, port.udp, mux).IgnoreError(); });
  }
};

// The VM's server answering from memory: its own share of the work.
struct Local : dns::Handler {
  void TCP(const base::Context&, dns::ResponseWriter& w, const dnsmsg::Msg& req) override { Answer(w, req); }
  void UDP(const base::Context&, dns::ResponseWriter& w, const dnsmsg::Msg& req) override { Answer(w, req); }
  static void Answer(dns::ResponseWriter& w, const dnsmsg::Msg& req) {
    dnsmsg::Msg r = dnsmsg::ErrorReply(req, dnsmsg::RcodeSuccess);
    r.answer.push_back({req.question[0].name, dnsmsg::TypeA, dnsmsg::ClassINET, 0, std::string("\x0a\x09\x00\x01", 4)});
    w.WriteMsg(r).IgnoreError();
  }
};

struct LocalServer {
  dns::testing::LoopbackPort port;
  Local local;
  dns::ServeMux mux;
  base::TaskGroup group;
  LocalServer() {
    if (mux.Handle(".", &local)) std::abort();
    group.Go("udp", [this](const base::Context& ctx) { dns::ServeUDP(ctx, port.udp, mux).IgnoreError(); });
  }
};

// Made at first use; main stops it before the peer, so that its folder goes with the run.
std::unique_ptr<VMServer>& OursHolder() {
  static std::unique_ptr<VMServer> s;
  return s;
}
VMServer& Ours() {
  auto& s = OursHolder();
  if (!s) s = std::make_unique<VMServer>();
  return *s;
}

void BM_DnsmasqDirect(benchmark::State& state) { Load(state, Peer().port(), "web.test"); }
void BM_VMServerFromMemory(benchmark::State& state) {
  static auto* s = new LocalServer;
  Load(state, s->port.port, "web.test");
}
void BM_VMServerInternalName(benchmark::State& state) { Load(state, Ours().port.port, "host.norvak.internal"); }
void BM_VMServerThroughDnsmasq(benchmark::State& state) { Load(state, Ours().port.port, "web.test"); }

BENCHMARK(BM_DnsmasqDirect)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMServerFromMemory)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMServerInternalName)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMServerThroughDnsmasq)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  // Both ends run gRPC as corehost and init do.
  norvak::grpcengine::Install();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvak::bench::OursHolder().reset();
  norvak::bench::PeerHolder().reset();
  return 0;
}
