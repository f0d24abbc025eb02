#include "osmason/pkg/kindling/porthandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::kindling {
namespace {

using ::testing::HasSubstr;

// A network namespace of its own with its loopback up, where echo servers stand for the
// engine's containers: reachable only through the handler's dialer.
class EngineNetns {
 public:
  EngineNetns() {
    std::thread([this] {
      if (unshare(CLONE_NEWNET) != 0) return;
      fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      ioctl(s, SIOCSIFFLAGS, &ifr);
      close(s);
      tcp_ = Bind(SOCK_STREAM, &tcpPort_);
      udp_ = Bind(SOCK_DGRAM, &udpPort_);
    }).join();
    if (tcp_ >= 0) {
      listen(tcp_, 16);
      tcpTask_ = base::Task("echo tcp", [this] {
        for (int c; (c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          char buf[4096];
          for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) (void)!write(c, buf, n);
          close(c);
        }
      });
      udpTask_ = base::Task("echo udp", [this] {
        char buf[65536];
        sockaddr_storage from{};
        for (socklen_t len = sizeof from;; len = sizeof from) {
          ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) return;
          sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      });
    }
  }
  ~EngineNetns() {
    shutdown(tcp_, SHUT_RDWR);
    shutdown(udp_, SHUT_RDWR);
    tcpTask_.Join();
    udpTask_.Join();
    for (int fd : {tcp_, udp_, fd_}) close(fd);
  }
  int fd() const { return fd_; }
  int tcpPort() const { return tcpPort_; }
  int udpPort() const { return udpPort_; }

 private:
  static int Bind(int type, int* port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
  }
  int fd_ = -1, tcp_ = -1, udp_ = -1, tcpPort_ = 0, udpPort_ = 0;
  base::Task tcpTask_, udpTask_;
};

int FreePort(int type) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

struct Answer {
  int status = 0;
  std::string contentType, body;
};

class PortHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(ns_.fd(), 0) << "needs root for a network namespace";
    logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override {
    cancel_();
    run_.Join();
  }

  // Starts the handler task with a lister that fails `failures` times before answering `ports`.
  void Start(std::vector<PortForward> ports, int failures = 0) {
    PortHandlerOptions o;
    o.SocketDir = dir_.path();
    o.RetryDelay = std::chrono::milliseconds(20);
    o.ListPorts = [ports, failures, calls = std::make_shared<std::atomic<int>>(0)](
                      const base::Context&) -> base::Result<std::vector<PortForward>> {
      if ((*calls)++ < failures) return base::Error::New("connection refused");
      return ports;
    };
    run_ = base::Task("port handler", [this, o] {
      result_ = runPortHandler(ctx_, restoredCancel_, ns_.fd(), o, &handler_);
    });
    restored_.Wait();
  }

  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "20", "--unix-socket", dir_.Join(kPortHandlerSocket),
                                     "-X", method, "-o", "-", "-w", "\n%{http_code} %{content_type}"};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back("http://localhost" + path);
    base::Command curl("curl", args);
    auto [out, err] = curl.Output();
    EXPECT_FALSE(err) << err.Message();
    Answer a;
    auto nl = out.rfind('\n');
    a.body = out.substr(0, nl);
    std::string tail = out.substr(nl + 1);
    a.status = atoi(tail.c_str());
    a.contentType = tail.substr(tail.find(' ') + 1);
    return a;
  }

  std::string ForwardJSON(const std::string& proto, int outPort, int inPort) {
    PortForward pf;
    pf.Proto = proto;
    pf.OutIp = "127.0.0.1";
    pf.OutPort = outPort;
    pf.InIp = "127.0.0.1";
    pf.InPort = inPort;
    return *base::json::Marshal(pf);
  }

  EngineNetns ns_;
  platform::testing::TempDir dir_;
  base::CancelFunc cancel_, restoredCancel_;
  base::Context ctx_ = [this] {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    return c;
  }();
  base::Context restored_ = [this] {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    restoredCancel_ = cancel;
    return c;
  }();
  base::Error result_;
  std::unique_ptr<PortHandler> handler_;
  base::Task run_;
};

// One TCP round trip through a port of this namespace; empty when it fails.
std::string TCPEcho(int port, const std::string& msg) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!write(s, msg.data(), msg.size());
    shutdown(s, SHUT_WR);
    char buf[256];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  close(s);
  return got;
}

TEST_F(PortHandlerTest, RestoresTheHostsPortsAfterRetryingAndCarriesTCPIntoTheEngineNamespace) {
  const int out = FreePort(SOCK_STREAM);
  PortForward pf;
  pf.Proto = "tcp";
  pf.OutIp = pf.InIp = "127.0.0.1";
  pf.OutPort = out;
  pf.InPort = ns_.tcpPort();
  Start({pf}, 2);

  auto lines = logger::testing::CapturedLog::Get().Take();
  EXPECT_THAT(lines, ::testing::Contains("Restoring existing exposed ports from the host"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "tunnelry forwarder server not ready yet: connection refused, retrying in 300ms"),
            2);
  EXPECT_THAT(lines, ::testing::Contains("Exposing port " + std::to_string(ns_.tcpPort()) + "/tcp"));
  EXPECT_EQ(TCPEcho(out, "hello engine"), "hello engine");
}

// SIGINT to the run ends its context: the API closes, but the VM still runs and so do the
// published ports.
TEST_F(PortHandlerTest, WhenTheRunsContextEndsTheAPIClosesAndTheForwardsStay) {
  const int out = FreePort(SOCK_STREAM);
  PortForward pf;
  pf.Proto = "tcp";
  pf.OutIp = pf.InIp = "127.0.0.1";
  pf.OutPort = out;
  pf.InPort = ns_.tcpPort();
  Start({pf});
  cancel_();
  run_.Join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(TCPEcho(out, "still there"), "still there");
  base::Command curl("curl", {"-sS", "--max-time", "5", "--unix-socket", dir_.Join(kPortHandlerSocket),
                              "http://localhost/forwards/list"});
  EXPECT_TRUE(curl.Output().second);
}

TEST_F(PortHandlerTest, RoutesAnswerAsCorehostExpects) {
  Start({});
  Answer empty = Curl("GET", "/forwards/list");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "null\n");  // as Go's encoder ends a value

  Answer dump = Curl("GET", "/forwards/dump");
  EXPECT_EQ(dump.status, 200);
  EXPECT_THAT(dump.contentType, HasSubstr("text/plain"));
  EXPECT_EQ(dump.body, "");

  const int out = FreePort(SOCK_STREAM);
  const std::string fwd = ForwardJSON("tcp", out, ns_.tcpPort());
  EXPECT_EQ(Curl("PUT", "/forwards/expose", fwd).status, 200);
  EXPECT_EQ(Curl("PUT", "/forwards/expose", fwd).status, 200);  // already runs: still fine
  std::vector<PortForward> listed;
  ASSERT_FALSE(base::json::Unmarshal(Curl("GET", "/forwards/list").body, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].OutPort, out);
  EXPECT_EQ(TCPEcho(out, "ping"), "ping");

  // The out-port is taken now: a second forward on it cannot listen.
  Answer taken = Curl("PUT", "/forwards/expose", ForwardJSON("tcp", out, ns_.tcpPort() + 1));
  EXPECT_EQ(taken.status, 400);
  EXPECT_THAT(taken.body, ::testing::StartsWith(R"({"message":)"));
  EXPECT_THAT(logger::testing::CapturedLog::Get().Matching("failed to expose port: "), ::testing::SizeIs(1));

  EXPECT_EQ(Curl("DELETE", "/forwards/unexpose", fwd).status, 200);
  EXPECT_EQ(Curl("DELETE", "/forwards/unexpose", fwd).status, 200);  // never mind a gone forward
  EXPECT_EQ(Curl("GET", "/forwards/list").body, "null\n");
  EXPECT_EQ(TCPEcho(out, "ping"), "");

  for (const char* bad : {"{", "[1,2]", R"({"in_port":"x"})"}) {
    Answer a = Curl("PUT", "/forwards/expose", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_THAT(a.body, HasSubstr("message")) << bad;
  }
}

TEST_F(PortHandlerTest, UDPDatagramsReachTheEngineNamespaceAndComeBack) {
  Start({});
  const int out = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Curl("PUT", "/forwards/expose", ForwardJSON("udp", out, ns_.udpPort())).status, 200);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(out);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::string msg : {"first datagram", "second datagram"}) {
    ASSERT_EQ(send(s, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << msg;
    EXPECT_EQ(std::string(buf, n), msg);
  }
  close(s);
}

TEST_F(PortHandlerTest, AnEndedRunBeforeThePortListCameIsAnError) {
  PortHandlerOptions o;
  o.SocketDir = dir_.path();
  o.RetryDelay = std::chrono::milliseconds(10);
  o.ListPorts = [](const base::Context&) -> base::Result<std::vector<PortForward>> {
    return base::Error::New("not yet");
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  bool restored = false;
  base::Error err = runPortHandler(ctx, [&] { restored = true; }, ns_.fd(), o, &handler_);
  cancel();
  EXPECT_TRUE(err);
  EXPECT_FALSE(restored);
  restoredCancel_();
}

// The host's forwarder makes the backend's socket only once its session is up, after kindling
// asks for the ports: the list is asked again when the socket is there, not after the IPC
// client's ping a second later, which the backend would see first.
TEST(BackendPortsListerTest, WaitsForTheBackendsSocket) {
  platform::testing::TempDir dir;
  auto server = ipc::NewServer("backend", "backend");
  std::atomic<int> pings = 0, lists = 0;
  server->SetBuiltinRouteInterceptors({[&pings](ipc::HandlerFunc next) {
    return [&pings, next](ipc::Session& s) {
      pings++;
      return next(s);
    };
  }});
  server->GET("/forwards/list", [&lists](ipc::Session& s) {
    lists++;
    return s.String(R"([{"in_port":8080,"out_port":80,"proto":"tcp"}])");
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serve("backend", [&, ctx = ctx] {
    if (ctx.WaitFor(std::chrono::milliseconds(300))) return;
    auto l = platform::ListenUnix(dir.Join("backend.sock"), 0600, nullptr);
    if (l.ok()) server->Run(ctx, **l).IgnoreError();
  });
  auto [callCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto ports = BackendPortsLister(dir.path())(callCtx);
  stop();
  cancel();
  serve.Join();
  ASSERT_TRUE(ports.ok()) << ports.error().Message();
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].InPort, 8080);
  EXPECT_EQ(lists.load(), 1);
  EXPECT_EQ(pings.load(), 0);
}

TEST(NetnsDialerTest, RefusesUnixDestinations) {
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  auto dialer = newNetnsForwarder(self);
  ASSERT_TRUE(dialer.ok());
  socketforward::libproxy::Destination d;
  d.Proto = socketforward::libproxy::ProtoUnix;
  d.Path = "/run/x.sock";
  auto c = (*dialer)(d);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "unsupported protocol");
  close(self);
}

}  // namespace
}  // namespace norvak::osmason::kindling
