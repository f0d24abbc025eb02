#include "osmason/pkg/init/socketforwarder/socketforwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/socketforward/virtual.h"
#include "osmason/pkg/common/socket/socket.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::socketforwarder {
namespace {

namespace sfwd = ::norvak::socketforward;
namespace gsocket = ::norvak::osmason::common::socket;

// Sends `data` with the descriptors over the connected Unix socket.
void SendFds(int sock, std::string_view data, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ASSERT_GE(::sendmsg(sock, &msg, 0), 0);
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds[2];
};

// Reads what the pipe holds until its last writer is gone.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// The hand-over listener on a socket of its own.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto unix = common::socket::listenAFUnix(path);
    ASSERT_TRUE(unix.ok());
    l = NewReceiveFDsListener(std::move(*unix));
  }
  platform::testing::TempDir dir;
  const std::string path = dir.Join("fds.sock");
  std::unique_ptr<netconn::Listener> l;
};

TEST_F(HandOver, AcceptChecksMessageAndDescriptors) {

  struct Case {
    std::string message;
    int fds;
    std::string error;  // empty: a stream over the first two
  } cases[] = {
      {"socketforward", 2, ""},
      {"socketforward", 3, "expected 2 fds, got 3"},
      {"socketforwarder", 2, "expected socketforward message, got socketforwarder"},
      {"hello", 1, "expected socketforward message, got hello"},
  };
  for (const auto& c : cases) {
    // Each descriptor handed over is the write end of a pipe whose read end we keep.
    std::vector<Pipe> pipes(c.fds);
    std::vector<int> sent;
    for (auto& p : pipes) sent.push_back(p.fds[1]);
    // For the good case the first descriptor is read from: give it a pipe's read end.
    Pipe in;
    if (c.error.empty()) sent[0] = in.fds[0];
    auto dial = common::socket::DialUnix(path);
    ASSERT_TRUE(dial.ok());
    auto* fdc = dynamic_cast<netconn::FdConn*>(dial->get());
    ASSERT_NE(fdc, nullptr);
    SendFds(fdc->Fd(), c.message, sent);
    auto got = l->Accept(base::Context::Background());
    // Our copies of what was sent go; only the receiver's copies remain.
    for (auto& p : pipes) {
      ::close(p.fds[1]);
      p.fds[1] = -1;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.message;
      EXPECT_EQ(got.error().Message(), c.error);
      // Every descriptor received was closed: each pipe reads its end.
      for (auto& p : pipes) EXPECT_EQ(Drain(p.fds[0]), "") << c.message;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ((*got)->LocalAddr().Network(), "receivedfd");
    EXPECT_EQ((*got)->RemoteAddr().String(), "receivedfd");
    EXPECT_FALSE((*got)->SetDeadline(base::Now()));
    ASSERT_TRUE((*got)->Write("out", 3).ok());
    ASSERT_EQ(::write(in.fds[1], "in", 2), 2);
    char buf[2];
    ASSERT_TRUE((*got)->Read(buf, 2).ok());
    EXPECT_EQ(std::string(buf, 2), "in");
    EXPECT_FALSE((*got)->Close());
    EXPECT_EQ(Drain(pipes[1].fds[0]), "out");
  }
}

// The host's stream handed over as one socket twice (standard input and output alike) becomes
// that socket's own connection, which a multiplexer over it can splice; it carries both ways
// and its close reaches the host.
TEST_F(HandOver, OneSocketTwiceIsThatSocketsConnection) {
  int host[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host), 0);
  auto dial = common::socket::DialUnix(path);
  ASSERT_TRUE(dial.ok());
  auto* fdc = dynamic_cast<netconn::FdConn*>(dial->get());
  ASSERT_NE(fdc, nullptr);
  SendFds(fdc->Fd(), "socketforward", {host[1], host[1]});
  auto got = l->Accept(base::Context::Background());
  ::close(host[1]);  // only the receiver's copy remains
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(dynamic_cast<netconn::FdConn*>(got->get()), nullptr) << "two descriptors of one socket were kept apart";
  ASSERT_TRUE((*got)->Write("out", 3).ok());
  char buf[3];
  ASSERT_EQ(::read(host[0], buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "out");
  ASSERT_EQ(::write(host[0], "in", 2), 2);
  ASSERT_TRUE((*got)->Read(buf, 2).ok());
  EXPECT_EQ(std::string(buf, 2), "in");
  EXPECT_FALSE((*got)->Close());
  EXPECT_EQ(Drain(host[0]), "");
  ::close(host[0]);
}

TEST(KernelCommandLine, LastConnectURLWins) {
  struct Case {
    std::string cmdline;
    std::string url;  // empty: none
  } cases[] = {
      {"console=hvc0 tunnelry.connect=connect://2/1999 quiet", "connect://2/1999"},
      {"tunnelry.connect=connect://2/1 tunnelry.connect=connect://2/2\n", "connect://2/2"},
      {"console=hvc0 quiet", ""},
      {"xtunnelry.connect=connect://2/1", ""},
  };
  for (const auto& c : cases) {
    auto u = parseSocketforward(c.cmdline);
    ASSERT_TRUE(u.ok()) << c.cmdline;
    if (c.url.empty()) {
      EXPECT_FALSE(u->has_value()) << c.cmdline;
    } else {
      ASSERT_TRUE(u->has_value()) << c.cmdline;
      EXPECT_EQ((*u)->String(), c.url);
    }
  }
  EXPECT_FALSE(parseSocketforward("tunnelry.connect=%zz://").ok());
}

// Reads a connection to its end.
std::string ReadAll(netconn::Conn& c) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n.ok()) break;
    out.append(buf.data(), *n);
  }
  return out;
}

constexpr std::string_view kHead = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";

// The link's services on in-process listeners, as the host reaches them.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    vl_ = sfwd::NewVirtualListeners();
    sfwd::GlobalOpts opts;
    opts.PeerType = sfwd::libproxy::PeerType::Engine;
    opts.Addr = "unix+connect:///nonexistent";
    sf_ = SocketForward::New(opts);
  }
  void TearDown() override {
    cancel_();
    for (auto& f : finished_) EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(20)));
    listeners_.clear();
  }
  // A service's finish, waited for at the end.
  Finish Finished() {
    auto p = std::make_shared<std::promise<base::Error>>();
    finished_.push_back(p->get_future());
    return [p](base::Error err) { p->set_value(err); };
  }
  std::shared_ptr<netconn::Listener> Listen(const std::string& name) {
    auto l = vl_->Listen(name);
    EXPECT_TRUE(l.ok());
    listeners_.push_back(*l);
    return *l;
  }
  std::unique_ptr<netconn::Conn> Dial(const std::string& name) {
    auto c = vl_->Dial(name);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  platform::testing::TempDir dir_;
  std::shared_ptr<sfwd::VirtualListeners> vl_;
  std::shared_ptr<SocketForward> sf_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  // Held until the services have stopped, as their owner holds them.
  std::vector<std::shared_ptr<netconn::Listener>> listeners_;
  std::vector<std::future<base::Error>> finished_;
};

TEST_F(Services, DebugAndPerformanceAnswers) {
  auto debug = Listen("debug");
  auto perf = Listen("perf");
  startDebugService(ctx_, *sf_, *debug, Finished());
  constexpr uint64_t kSize = 3 * 256 * 1024 + 17;
  startPerformanceService(ctx_, *perf, kSize, Finished());

  auto d = Dial("debug");
  std::string got = ReadAll(*d);
  ASSERT_TRUE(got.starts_with(kHead)) << got;

  auto p = Dial("perf");
  got = ReadAll(*p);
  ASSERT_EQ(got.size(), kHead.size() + kSize);
  EXPECT_TRUE(got.starts_with(kHead));
  // The filler is zeros: nothing of the VM's memory goes out with it.
  EXPECT_EQ(got.find_first_not_of('\0', kHead.size()), std::string::npos);
  // Between connections the services wait on the event loop, not on threads of their own.
  auto serving = [] { return testmain::ThreadsNamed({"debug", "perf", "performance conn"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return serving().empty(); }, std::chrono::seconds(10)))
      << base::Join(serving(), ", ");
  EXPECT_TRUE(ReadAll(*Dial("debug")).starts_with(kHead));
}

// One HTTP/1.0 request over a fresh connection; the status line and body.
std::pair<std::string, std::string> Request(netconn::Conn& c, const std::string& method, const std::string& path,
                                            const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: ipc\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_TRUE(c.Write(req.data(), req.size()).ok());
  std::string resp = ReadAll(c);
  auto eol = resp.find("\r\n");
  auto blank = resp.find("\r\n\r\n");
  if (eol == std::string::npos || blank == std::string::npos) return {resp, ""};
  return {resp.substr(0, eol), resp.substr(blank + 4)};
}

TEST_F(Services, ControlRefusesWhatItCannotExpose) {
  auto control = Listen("control");
  const std::string priv = dir_.Join("control.sock");
  startControlService(ctx_, *sf_, *control, priv, Finished());

  struct Case {
    std::string method, path, body;
    std::string status;
    std::string body_has;
  } cases[] = {
      {"POST", "/expose", R"({"proto":"tcp","out_port":80,"in_port":80})", "HTTP/1.1 500", "only unix ports can be exposed"},
      {"POST", "/unexpose", R"({"proto":"udp"})", "HTTP/1.1 500", "only unix ports can be unexposed"},
      {"POST", "/expose", "{not json", "HTTP/1.1 400", ""},
      {"GET", "/list", "", "HTTP/1.1 200", "[]"},
  };
  for (const auto& c : cases) {
    auto conn = Dial("control");
    auto [status, body] = Request(*conn, c.method, c.path, c.body);
    EXPECT_TRUE(status.starts_with(c.status)) << c.path << ": " << status;
    EXPECT_NE(body.find(c.body_has), std::string::npos) << c.path << ": " << body;
  }
  EXPECT_TRUE(sf_->List().empty());
  // The server and the accepting wait on the event loop (a bridge lasts as long as its stream).
  auto serving = [] { return testmain::ThreadsNamed({"control server", "control service", "ipc"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return serving().empty(); }, std::chrono::seconds(10)))
      << base::Join(serving(), ", ");
}

// Once the link is up and idle, the VM's session holds one thread, the task it runs on, which
// reads the link: the host's channels and the dials of host paths are served from the event loop.
TEST(MultiplexingLoop, AnIdleLinkHoldsNoThreadButTheTaskItRunsOn) {
  auto beside = [] {
    return testmain::ThreadsNamed({""}).size() - testmain::ThreadsNamed({"loop worker", "event loop"}).size();
  };
  platform::testing::TempDir dir;
  const std::string path = dir.Join("link.sock");
  auto l = gsocket::listenAFUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  sfwd::GlobalOpts vm;
  vm.PeerType = sfwd::libproxy::PeerType::Engine;
  vm.Listener = std::move(*l);
  vm.Addr = "listener://";
  auto session = SocketForward::New(vm);
  sfwd::GlobalOpts host;
  host.Addr = "unix+connect://" + path;
  auto hostSession = SocketForward::New(host);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task hostRun("host session", [&, ctx = ctx] { hostSession->Run(ctx).IgnoreError(); });
  const size_t before = beside();
  base::Task loop("vm session", [&, ctx = ctx] { runMultiplexingLoopOnce(ctx, *session).IgnoreError(); });
  // A dial of a host path goes through the VM's queue; the host refuses a name it does not serve.
  for (int i = 0; i < 3; i++) {
    auto c = sfwd::DialRemote(ctx, "not served");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(ReadAll(**c), "");
  }
  auto named = [] {
    return testmain::ThreadsNamed({"socketforward d", "netferry", "forwarded dials", "mux accept", "incoming channel"});
  };
  // A worker keeps the name of the callback it ran for a moment.
  EXPECT_TRUE(testmain::WaitUntil([&] { return beside() <= before + 1 && named().empty(); }))
      << beside() << " threads, " << before << " before the VM's session; " << base::Join(named(), ", ");
  cancel();
}

TEST(Initialiser, NeedsAURLOutsideWSL2) {
  platform::testing::TempDir dir;
  struct Case {
    std::string cmdline;
    std::string error;  // empty: starts
  } cases[] = {
      {"console=hvc0", "no tunnelry.connect= on the kernel command line"},
      {"tunnelry.connect=connect://2/1999", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.guestServices = dir.Join("guest");
    cfg.hostServices = dir.Join("host");
    cfg.cmdlinePath = dir.Join("cmdline");
    { std::ofstream(cfg.cmdlinePath) << c.cmdline; }
    auto r = startSocketForward(base::Context::Background(), cfg);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.err) << c.cmdline;
      EXPECT_EQ(r.err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.run);
    EXPECT_TRUE(std::filesystem::is_directory(cfg.hostServices));
    // The three services hold their names now: a second start cannot have them.
    auto again = startSocketForward(base::Context::Background(), cfg);
    EXPECT_TRUE(again.err);
  }
}

}  // namespace
}  // namespace norvak::osmason::init::socketforwarder
