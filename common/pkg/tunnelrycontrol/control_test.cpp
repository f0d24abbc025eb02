#include "common/pkg/tunnelrycontrol/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/task.h"
#include "base/testmain/ports.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/tunnelrycontrol/localdialer/localdialer.h"
#include "common/pkg/tunnelrycontrol/ports_testing.h"

namespace norvak::tunnelrycontrol {
namespace {

class fakeWSL : public WSLSettingsFetcher {
 public:
  bool IsWSLEnabled() override { return enabled; }
  std::atomic<bool> enabled{false};
};

// The WSL 2 machine's port service: records what it was asked, refuses when told to.
class fakeBootstrap : public tunnelry::Client {
 public:
  base::Error DumpState(const base::Context&, logger::Writer&) override { return {}; }
  base::Error Expose(const base::Context&, const Record& f) override {
    std::lock_guard lk(m);
    exposed.push_back(f);
    return expose_err;
  }
  base::Error ExposeVolatile(const base::Context&, const Record&) override { return {}; }
  base::Error FlushVolatile(const base::Context&) override { return {}; }
  base::Result<std::vector<Record>> ListExposed(const base::Context&) override {
    std::lock_guard lk(m);
    return exposed;
  }
  base::Error Unexpose(const base::Context&, const Record&) override { return {}; }
  std::mutex m;
  std::vector<Record> exposed;
  base::Error expose_err;
};

int freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The host role with its control, a local data connection, and the engine role serving
// channels by dialling on this machine (standing in for the VM).
class Published : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tunnelry-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto path = (dir_ / "data.sock").string();
    auto l = socket::ListenUnix("unix://" + path);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    control_ = NewControl(wsl_, Environment{
                                    .bootstrap = bootstrap_,
                                    .hostAddresses = [] { return base::Result<std::vector<std::string>>(
                                                              std::vector<std::string>{"127.0.0.1", "::1"}); },
                                    .networkingMode = [this](const base::Context&) -> base::Result<std::string> {
                                      return mode_;
                                    },
                                });
    tasks_.Go("host", [this](const base::Context& ctx) { control_->ListenOnListener(ctx, *listener_, "tunnelry-data"); });
    tasks_.Go("vm", [this, path](const base::Context& ctx) { vm_.Connect(ctx, path).IgnoreError(); });
  }
  void TearDown() override {
    tasks_.Stop();
    control_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Publishes and returns the host port it got.
  int publish(Record f) {
    auto err = control_->Expose(base::Context::Background(), f);
    EXPECT_FALSE(err) << err.Message();
    auto all = control_->ListExposed(base::Context::Background());
    EXPECT_TRUE(all.ok());
    for (const auto& e : *all) {
      if (e.Proto == f.Proto && e.InPort == f.InPort) return static_cast<int>(e.OutPort);
    }
    return 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<netconn::Listener> listener_;
  std::shared_ptr<fakeWSL> wsl_ = std::make_shared<fakeWSL>();
  std::shared_ptr<fakeBootstrap> bootstrap_ = std::make_shared<fakeBootstrap>();
  std::string mode_ = "nat\n";
  std::shared_ptr<Client> control_;
  multiplex::Forwarder vm_{nullptr};
  base::TaskGroup tasks_;
};

TEST_F(Published, TCPPortServesCurl) {
  auto srv = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    return httpclient::httptest::Reply{.Body = "container answered " + r.Target};
  });
  ASSERT_TRUE(srv.ok());
  auto addr = (*srv)->Addr();
  int in_port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int out = publish({.InIp = "127.0.0.1", .InPort = in_port, .Mode = backend::ports::kIPv4Only,
                     .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "tcp"});
  ASSERT_GT(out, 0);
  auto fetch = [&](const std::string& path) {
    base::Command curl("curl", {"-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(out) + path});
    auto [body, err] = curl.Output();
    EXPECT_FALSE(err) << err.Message();
    return body;
  };
  EXPECT_EQ(fetch("/hello"), "container answered /hello");

  // Withdrawn, nothing listens on the host port, and the port can be published again at once
  // (a restarted container's), though curl's connection may still be closing on it: a plain
  // bind would count the port as taken until that close is acknowledged.
  Record rec{.InIp = "127.0.0.1", .InPort = in_port, .Mode = backend::ports::kIPv4Only, .OutIp = "127.0.0.1",
             .OutPort = out, .Proto = "tcp"};
  ASSERT_FALSE(control_->Unexpose(base::Context::Background(), rec));
  EXPECT_FALSE(testing::TCPPortListening(out));
  ASSERT_EQ(publish(rec), out);
  EXPECT_EQ(fetch("/again"), "container answered /again");
}

// A connection to a published port is relayed from the event loop at both ends: however many
// stand open, the host's forward keeps the one thread that accepts them, and the VM's end,
// whose container answers at once, starts none.
TEST_F(Published, OpenConnectionsHoldNoThreadOfTheirOwn) {
  int container = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(container, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(container, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(container, 64), 0);
  ASSERT_EQ(::getsockname(container, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // A bound for a stalled path, not a pace: the accepts and reads below fail instead of hanging
  // (the accepted sockets take it from the listener).
  const timeval stalled{.tv_sec = 60, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(container, SOL_SOCKET, SO_RCVTIMEO, &stalled, sizeof stalled), 0);
  int out = publish({.InIp = "127.0.0.1", .InPort = ntohs(a.sin_port), .Mode = backend::ports::kIPv4Only,
                     .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "tcp"});
  ASSERT_GT(out, 0);
  auto forwards = [] { return testmain::ThreadsNamed({"forward"}).size(); };
  ASSERT_TRUE(testmain::WaitUntil([&] { return forwards() == 1; })) << forwards();

  constexpr int kClients = 8;
  std::vector<int> clients, accepted;
  for (int i = 0; i < kClients; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = a;
    to.sin_port = htons(static_cast<uint16_t>(out));
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &stalled, sizeof stalled);
    clients.push_back(c);
    ASSERT_EQ(::write(c, "x", 1), 1);
    int s = ::accept4(container, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0) << "connection " << i << " never reached the container: " << std::strerror(errno);
    accepted.push_back(s);
    char byte = 0;
    ASSERT_EQ(::read(s, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
  EXPECT_TRUE(testmain::WaitUntil([&] { return forwards() == 1; }))
      << forwards() << " forward threads for " << kClients << " open connections";
  EXPECT_EQ(testmain::AwaitThreadsGone({"tunnelry channel", "proxy-to"}), "");
  // Still carried both ways once idle.
  ASSERT_EQ(::write(accepted.back(), "y", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(clients.back(), &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  for (int fd : clients) ::close(fd);
  for (int fd : accepted) ::close(fd);
  ::close(container);
}

// A burst that fits the path's buffers reaches the container whole and in order, whether it
// comes while the flow's channel is still being opened or once it stands, and so does a burst
// of replies: each side reads only after the burst, so everything in between must hold it.
TEST_F(Published, UDPBurstWithinTheBuffersLosesNothing) {
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 16 << 20;  // the container's own buffer is not what this measures
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  int out = publish({.InIp = "127.0.0.1", .InPort = ntohs(a.sin_port), .Mode = backend::ports::kIPv4Only,
                     .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "udp"});
  ASSERT_GT(out, 0);
  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = a;
  to.sin_port = htons(static_cast<uint16_t>(out));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};  // a bound for a stalled path, not a pace
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(70000);
  sockaddr_storage peer{};  // the address the path gives the client, for the replies
  socklen_t peerlen = 0;

  struct Case {
    const char* name;
    bool replies;
    size_t count, size;
  };
  // Each under the flow's queue of a megabyte (record heads included) and the sockets' buffers.
  const Case cases[] = {
      {"small datagrams, while a new channel opens", false, 4000, 200},
      {"mid-sized", false, 700, 1400},
      {"large", false, 30, 32 << 10},
      {"replies, small", true, 4000, 200},
      {"replies, mid-sized", true, 700, 1400},
      {"replies, large", true, 30, 32 << 10},
  };
  uint32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replies && peerlen == 0) {
      peerlen = sizeof peer;
      ASSERT_EQ(::send(client, "?", 1, 0), 1);
      ASSERT_EQ(::recvfrom(server, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerlen), 1);
    }
    const int receiver = c.replies ? client : server;
    const uint32_t first = seq;
    for (size_t i = 0; i < c.count; i++, seq++) {
      std::memset(buf.data(), static_cast<int>(seq), c.size);
      std::memcpy(buf.data(), &seq, sizeof seq);
      const ssize_t sent = c.replies ? ::sendto(server, buf.data(), c.size, 0, reinterpret_cast<sockaddr*>(&peer), peerlen)
                                     : ::send(client, buf.data(), c.size, 0);
      ASSERT_EQ(sent, static_cast<ssize_t>(c.size));
    }
    for (uint32_t want = first; want < seq; want++) {
      auto n = ::recv(receiver, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(c.size)) << "datagram " << want - first << " of " << c.count;
      uint32_t got;
      std::memcpy(&got, buf.data(), sizeof got);
      ASSERT_EQ(got, want);
      ASSERT_EQ(buf[c.size - 1], static_cast<char>(want));
    }
  }
  ::close(client);
  ::close(server);
}

// iperf3 runs its control connection over TCP and, with -u, its data as datagrams both ways:
// the TCP and UDP forwards of one port must both carry it.
class Iperf3 : public Published {
 protected:
  // Publishes the server's port for TCP and UDP on one host port, as iperf3 needs.
  int publishBoth(int server_port) {
    int out = 0;
    for (std::string proto : {"tcp", "udp"}) {
      Record f{.InIp = "127.0.0.1", .InPort = server_port, .Mode = backend::ports::kIPv4Only, .OutIp = "127.0.0.1",
               .OutPort = out, .Proto = proto};
      int got = publish(f);
      if (out == 0) out = got;
      EXPECT_EQ(got, out);
    }
    return out;
  }
  // One client run through the published port.
  void run(int port, const std::vector<std::string>& extra) {
    // A stalled run would hang: the deadline only turns that hang into a failure.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-J"};
    args.insert(args.end(), extra.begin(), extra.end());
    base::Command client(ctx, "iperf3", args);
    auto [json, err] = client.Output();
    cancel();
    ASSERT_FALSE(err) << err.Message() << json;
    EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"sum"), std::string::npos) << json;
  }
  // The port must be listening, not merely unbindable: the previous run's closing
  // connections hold it too, and a client let through before the server listens is refused.
  static void awaitListening(int port) {
    ASSERT_TRUE(testmain::WaitUntil([&] { return testing::TCPPortListening(port); })) << port;
  }
};

TEST_F(Iperf3, ThroughTCPAndUDPPorts) {
  int server_port = testmain::FreeServerPort();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Command server(ctx, "iperf3", {"-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)});
  ASSERT_FALSE(server.Start());
  awaitListening(server_port);
  int out = publishBoth(server_port);
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"-u", "-b", "20M"}}) {
    SCOPED_TRACE(extra.empty() ? "tcp" : "udp");
    run(out, extra);
  }
  cancel();
  server.Wait().IgnoreError();  // killed on purpose
}

// Takes what still comes to the UDP port until it has been quiet a while. iperf3's server
// takes the first datagram on its port for its client's, so a datagram of the last run's
// client still on its way would take the place of the next client's.
void drainUDP(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval quiet{.tv_sec = 0, .tv_usec = 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  std::vector<char> buf(65536);
  while (::recv(fd, buf.data(), buf.size(), 0) >= 0) {
  }
  ::close(fd);
}

// Unlimited-rate UDP runs one after another through one published port, each against a
// fresh server: every run leaves flows whose server end is gone while the client still
// floods, and the next run must not wait on them.
TEST_F(Iperf3, RepeatedUnlimitedUDPRunsDoNotStall) {
  int server_port = testmain::FreeServerPort();
  int out = publishBoth(server_port);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    if (i > 1) drainUDP(server_port);
    // A server whose one client never came would be waited for without end.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    base::ScopedCancel release(cancel);
    base::Command server(ctx, "iperf3", {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(server_port)});
    ASSERT_FALSE(server.Start());
    awaitListening(server_port);
    run(out, {"-u", "-b", "0"});
    server.Wait().IgnoreError();  // ends after its one test
  }
}

// A port that cannot be opened is the caller's error, as an ExposeError it can tell apart,
// whichever way the port would have opened.
TEST_F(Published, FailedOpenIsReported) {
  auto held = localdialer::ListenTCP({.Mode = backend::ports::kIPv4Only, .OutIp = "127.0.0.1", .Proto = "tcp"});
  ASSERT_TRUE(held.ok());
  int busy = localdialer::ListenerPort(**held);
  struct Case {
    std::string name;
    bool wsl;
    std::string mode;
    std::string out_ip;
    base::Error bootstrap_err;
    std::string want;  // a piece of the ExposeError's text
  };
  const Case cases[] = {
      {"host port in use", false, "nat", "127.0.0.1", {}, "address already in use"},
      {"host port in use with WSL", true, "nat", "127.0.0.1", {}, "address already in use"},
      {"address not the host's, service refuses", true, "nat", "192.0.2.7", base::Error::New("refused"),
       "listen tcp4 192.0.2.7:" + std::to_string(busy) + ": can't bind on the specified endpoint"},
      {"mirrored, service refuses", true, "mirrored", "127.0.0.1", base::Error::New("refused"),
       "listen tcp4 127.0.0.1:" + std::to_string(busy) + ": can't bind on the specified endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mirrored mode is detected once per control.
    mode_ = c.mode;
    auto control = NewControl(wsl_, Environment{.bootstrap = bootstrap_,
                                                .hostAddresses = [] { return base::Result<std::vector<std::string>>(
                                                                          std::vector<std::string>{"127.0.0.1"}); },
                                                .networkingMode = [m = c.mode](const base::Context&) {
                                                  return base::Result<std::string>(m);
                                                }});
    wsl_->enabled = c.wsl;
    bootstrap_->expose_err = c.bootstrap_err;
    auto err = control->Expose(base::Context::Background(),
                               {.InIp = "127.0.0.1", .InPort = 80, .Mode = backend::ports::kIPv4Only,
                                .OutIp = c.out_ip, .OutPort = busy, .Proto = "tcp"});
    ASSERT_TRUE(err);
    ASSERT_NE(tunnelry::AsExposeError(err), nullptr) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST_F(Published, WSLPublishing) {
  wsl_->enabled = true;
  // A system-chosen port goes to the port service with the port filled in, and is listed once.
  int out = publish({.InIp = "127.0.0.1", .InPort = 5000, .Mode = backend::ports::kDualStack, .OutIp = "127.0.0.1",
                     .OutPort = 0, .Proto = "tcp"});
  ASSERT_GT(out, 0);
  ASSERT_EQ(bootstrap_->exposed.size(), 1u);
  EXPECT_EQ(bootstrap_->exposed[0].OutPort, out);
  EXPECT_EQ(control_->ListExposed(base::Context::Background())->size(), 1u);

  // The approver's check opens the host port only.
  publish({.Annotation = std::string(kApproverNamespace) + "/tmp", .InIp = "127.0.0.1", .InPort = 5001,
           .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "tcp"});
  EXPECT_EQ(bootstrap_->exposed.size(), 1u);

  // A refusal by the service beside a host listener is only a warning: the port is open.
  bootstrap_->expose_err = base::Error::New("service down");
  EXPECT_GT(publish({.InIp = "127.0.0.1", .InPort = 5002, .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "udp"}), 0);

  // An outer address the host does not own goes to the service alone.
  bootstrap_->expose_err = {};
  ASSERT_FALSE(control_->Expose(base::Context::Background(), {.InIp = "127.0.0.1", .InPort = 5003,
                                                              .Mode = backend::ports::kIPv4Only, .OutIp = "192.0.2.9",
                                                              .OutPort = 8080, .Proto = "tcp"}));
  EXPECT_EQ(bootstrap_->exposed.back().OutIp, "192.0.2.9");
}

TEST_F(Published, MirroredOpensNoHostListener) {
  wsl_->enabled = true;
  mode_ = " mirrored\n";
  int port = freePort(SOCK_STREAM);
  ASSERT_FALSE(control_->Expose(base::Context::Background(),
                                {.InIp = "127.0.0.1", .InPort = 80, .OutIp = "127.0.0.1", .OutPort = port, .Proto = "tcp"}));
  EXPECT_FALSE(testing::TCPPortTaken(port));
  ASSERT_FALSE(control_->Expose(base::Context::Background(),
                                {.InIp = "127.0.0.1", .InPort = 81, .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "tcp"}));
  EXPECT_EQ(bootstrap_->exposed.back().OutPort, 0);
}

TEST(NewForward, RefusesUnknownProtocolAndFillsUDPPort) {
  auto bad = NewForward(nullptr, {.Proto = "sctp"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot listen on unknown protocol sctp");
  auto udp = NewForward(nullptr, {.InIp = "127.0.0.1", .InPort = 53, .OutIp = "127.0.0.1", .OutPort = 0, .Proto = "udp"});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  EXPECT_GT((*udp)->record.OutPort, 0);
}

}  // namespace
}  // namespace norvak::tunnelrycontrol
