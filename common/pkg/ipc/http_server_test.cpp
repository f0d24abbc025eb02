#include "common/pkg/ipc/http_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/testmain/descriptors.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "base/sync.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::ipc {
namespace {

using testing::CapturedLog;
using testing::IPCTest;
using testing::RunCommand;
using testing::RawConn;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;  // "." and ".."
}

size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Whether /ping on a new connection is answered within `bound`.
std::string DescriptorList() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    (void)!readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    out += std::string(" ") + e->d_name + "=" + target;
  }
  closedir(d);
  return out;
}

bool PingAnswersWithin(const std::string& socket, std::chrono::milliseconds bound) {
  RawConn c(socket);
  c.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string got;
  char buf[4096];
  while (got.find(R"({"serverTime":)") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(c.fd(), buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool PingAnswers(const std::string& socket) {
  RawConn c(socket);
  c.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  return c.ReadUntil(R"({"serverTime":)");
}

class ServerLimitsTest : public IPCTest {
 protected:
  std::string Start(const std::string& name, ServeLimits limits = {}) {
    auto* server = MakeServer(name, "test");
    server->POST("/echo-header", [](Session& s) {
      return s.JsonResponse(s.Context().RequestHeader().Get("X-Big").size());
    });
    ServePipe(*server, name, limits);
    return SocketPath(name);
  }
};

// Running out of descriptors is waited out: the server logs it at once and answers again
// as soon as connections close, while a request accepted before is still being served (the
// watch that took its connection is replaced for the retry).
TEST_F(ServerLimitsTest, AcceptOutOfDescriptorsIsRetried) {
  // The sanitizers check an object's type with the help of a pipe the first time they meet
  // it: the types of the failure path are met once while descriptors are still free.
  Log().Warnf("warming up: %s: retrying in %v: %v", "emfile", base::Duration(std::chrono::milliseconds(5)),
              base::Wrap(base::Errno(EMFILE), "accept unix /x: accept"));
  auto* server = MakeServer("emfile", "test");
  base::Channel<bool> held(1);
  base::Channel<bool> release(1);
  server->GET("/hold", [&](Session& s) {
    (void)held.TrySend(true);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    (void)release.Recv(ctx);
    cancel();
    return s.JsonResponse(std::string("released"));
  });
  ServePipe(*server, "emfile");
  std::string sock = SocketPath("emfile");
  ASSERT_TRUE(PingAnswers(sock));
  // A kept connection that goes quiet is parked by the worker that answered it, and a request on
  // a parked connection wakes it again: those paths too are met while descriptors are free.
  {
    RawConn kept(sock);
    kept.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(kept.ReadUntil(R"({"serverTime":)"));
    // Longer than a worker waits for a next request before it parks the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kept.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(kept.ClosedByServer());
  }
  testmain::WarmThePoolsIdleWorkers();
  RawConn holding(sock);
  holding.Write("GET /hold HTTP/1.1\r\nHost: ipc\r\n\r\n");
  ASSERT_TRUE(held.Recv(base::Context::Background()).has_value());
  // The server logs the exchange after the answer has gone, decoding its body for the line:
  // that too is done before descriptors run out.
  ASSERT_GE(CapturedLog::Get().WaitCount({"emfile", "S->C", "GET /ping"}, 3), 3u);
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<RawConn>(sock));
  // More clients than the room left below, their sockets made while descriptors are free and
  // connected once the limit is down: however many of the others the server took meanwhile,
  // some of these wait in the backlog and the server's accept of them runs out. The room is
  // kept for the sanitizers, which open a pipe for some of their checks.
  std::vector<int> late;
  for (int i = 0; i < 12; ++i) {
    late.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(late.back(), 0);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 4;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : late) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A head begun keeps the event loop out of the window without descriptors, where its
    // sanitizer checks would fail for want of one.
    (void)!::write(fd, "G", 1);
  }
  bool logged = CapturedLog::Get().WaitCount({"accepting a connection failed, retrying", "accept unix"}, 1) >= 1;
  // The limit goes back first: the clients' hang-ups wake the event loop, whose sanitizer
  // checks need a free descriptor now and then.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  clients.clear();
  for (int fd : late) ::close(fd);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(PingAnswersWithin(sock, std::chrono::seconds(10)));
  (void)release.TrySend(true);
  EXPECT_TRUE(holding.ReadUntil("released"));
}

// A request whose client hangs up ends with the client's going, on a server that had no
// connection before (the watch starts with the first): whether the client goes while the
// handler runs, or shuts its side down right behind the request, before the handler starts
// (the loop reports a hang-up once, so the connection must remember it).
TEST_F(ServerLimitsTest, AClientsHangUpEndsItsRequest) {
  struct Case {
    const char* name;
    bool before_handler;
  };
  for (const Case& tc : {Case{"hangupDuring", false}, Case{"hangupBefore", true}}) {
    SCOPED_TRACE(tc.name);
    auto* server = MakeServer(tc.name, "test");
    base::Channel<base::Error> ended(1);
    base::Channel<bool> started(1);
    server->GET("/wait", [&](Session& s) {
      (void)started.TrySend(true);
      s.RequestContext().Wait();
      (void)ended.TrySend(s.RequestContext().Cause());
      return base::Error();
    });
    ServePipe(*server, tc.name);
    RawConn c(SocketPath(tc.name));
    c.Write("GET /wait HTTP/1.1\r\nHost: ipc\r\n\r\n");
    if (tc.before_handler) {
      // The server's watch, registered at the accept, finds the side shut at once: nearly
      // always before the head has been read.
      ::shutdown(c.fd(), SHUT_WR);
      ASSERT_TRUE(started.Recv());
    } else {
      ASSERT_TRUE(started.Recv());
      c.Close();
    }
    auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto cause = ended.Recv(bounded);
    cancel();
    ASSERT_TRUE(cause) << "the request outlived its client";
    EXPECT_TRUE(base::Is(*cause, ErrClientGone)) << cause->Message();
  }
}

// Requests that come together in one write, and one that comes while the answer to the one
// before is still being made, are all answered on the connection, in order.
TEST_F(ServerLimitsTest, PipelinedAndEarlyRequestsAreAllAnswered) {
  auto* server = MakeServer("pipelined", "test");
  base::Channel<bool> started(4), release(4);
  server->GET("/slow", [&](Session& s) {
    (void)started.TrySend(true);
    (void)release.Recv();
    return s.String("slow");
  });
  ServePipe(*server, "pipelined");
  RawConn c(SocketPath("pipelined"));
  c.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\nGET /ping HTTP/1.1\r\nHost: ipc\r\n\r\nGET /slow HTTP/1.1\r\nHost: ipc\r\n\r\n");
  ASSERT_TRUE(started.Recv());
  // Arrives while /slow is served: the loop sees it then, the connection after its answer.
  c.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  (void)release.TrySend(true);
  const std::string& all = c.ReadAll();
  size_t answers = 0;
  for (size_t at = 0; (at = all.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 4u) << all;
  EXPECT_LT(all.find("slow"), all.rfind("HTTP/1.1 200 OK")) << all;
}

// A request that comes while the one before it is served is read by the worker that answers,
// once it has: the loop thread is not woken for it. Other work of the process may wake the loop
// meanwhile, so one quiet round of a few is enough.
TEST_F(ServerLimitsTest, ANextRequestOnAServedConnectionLeavesTheLoopAsleep) {
  auto* server = MakeServer("quietLoop", "test");
  base::Channel<bool> started(1), release(1);
  server->GET("/slow", [&](Session& s) {
    (void)started.TrySend(true);
    (void)release.Recv();
    return s.String("slow");
  });
  ServePipe(*server, "quietLoop");
  bool quiet = false;
  for (int round = 0; round < 10 && !quiet; ++round) {
    RawConn c(SocketPath("quietLoop"));
    c.Write("GET /slow HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(started.Recv());
    const long before = testmain::LoopThreadWakeups(true);
    ASSERT_GE(before, 0) << "no thread named \"event loop\"";
    c.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    (void)release.TrySend(true);
    ASSERT_TRUE(c.ReadUntil(R"({"serverTime":)")) << c.Got();
    quiet = testmain::LoopThreadWakeups(true) == before;
  }
  EXPECT_TRUE(quiet) << "the loop thread woke in each of 10 rounds for a request its connection's worker read";
}

// A listener that fails for good ends Run with an error that names the socket's network.
TEST_F(ServerLimitsTest, AListenerThatFailsForGoodEndsRun) {
  auto* server = MakeServer("broken", "test");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string path = root_ + "/broken.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  auto& running = Serve(*server, std::make_unique<netconn::SocketListener>(fd, path, nullptr, ""));
  ASSERT_TRUE(PingAnswers(path));
  // A listening socket that is shut down wakes the poll and fails accept with EINVAL.
  ::shutdown(fd, SHUT_RDWR);
  running.task.Join();
  ASSERT_TRUE(running.run_err);
  EXPECT_NE(running.run_err.Message().find("accept unix " + path), std::string::npos) << running.run_err.Message();
  EXPECT_EQ(CapturedLog::Get().Matching({"stopped serving", "accept unix"}).size(), 1u);
}

// An idle client holds no connection for long on a server that limits the head's time;
// one that trickles its head is cut as well. A later head's clock starts with its first
// byte: a connection a client keeps in its pool stays usable.
TEST_F(ServerLimitsTest, HeadTimeLimit) {
  std::string sock = Start("slow", ServeLimits{.headTimeout = std::chrono::milliseconds(200)});
  RawConn pooled(sock);
  pooled.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
  ASSERT_TRUE(pooled.ReadUntil(R"({"serverTime":)"));
  RawConn idle(sock);
  RawConn trickle(sock);
  trickle.Write("GET /ping HTTP/1.1\r\n");
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(trickle.ClosedByServer());
  EXPECT_EQ(trickle.Got(), "");
  EXPECT_TRUE(PingAnswers(sock));
  // Idle longer than the limit by now.
  pooled.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  const std::string& got = pooled.ReadAll();
  size_t answers = 0;
  for (size_t at = got.find("serverTime"); at != std::string::npos; at = got.find("serverTime", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u) << got;
}

// At the connection limit the longest idle connection makes room, so /ping still answers
// beside a crowd of idle clients, and the server says why.
TEST_F(ServerLimitsTest, ConnectionLimitKeepsPingAnswering) {
  std::string sock = Start("crowd", ServeLimits{.maxConns = 8});
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConn>(sock));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(PingAnswers(sock)) << i;
  EXPECT_GE(CapturedLog::Get().WaitCount({"connections, the most it serves at once"}, 1), 1u);
  EXPECT_TRUE(idle.front()->ClosedByServer());
}

// Idle clients wait on the event loop, not on threads: a thousand of them, half silent since
// they connected and half kept alive after a request, add no thread, and /ping beside them is
// answered at once.
TEST_F(ServerLimitsTest, AThousandIdleConnectionsHoldNoThread) {
  std::string sock = Start("idle", ServeLimits{.maxConns = 2000});
  ASSERT_TRUE(PingAnswers(sock));
  const size_t before = Threads();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConn>(sock));
    if (i % 2 == 0) continue;
    idle.back()->Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(idle.back()->ReadUntil(R"({"serverTime":)")) << i;
  }
  // The pool's workers that served the requests leave once idle.
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= before; })) << Threads() << " threads, " << before
                                                                        << " before the idle clients";
  EXPECT_TRUE(PingAnswersWithin(sock, std::chrono::milliseconds(100)));
  // Parked, not dropped: a kept-alive connection still serves.
  idle.back()->Write("GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(idle.back()->ClosedByServer());
  EXPECT_EQ(base::Split(idle.back()->Got(), "serverTime").size(), 3u) << idle.back()->Got();
}

// Clients that each send half a head and wait take no worker: with more of them than the pool
// has workers, /ping is still answered and no thread is added. Each head is served once its rest
// comes, wherever it was cut: the first part read (a request line may be taken whole) stays
// with its connection meanwhile.
TEST_F(ServerLimitsTest, HalfHeadsHoldNoWorkerAndEachIsServedOnceWhole) {
  // A head limit far beyond the test: no half head is let go for its time.
  std::string sock = Start("halves", ServeLimits{.headTimeout = std::chrono::minutes(5), .maxConns = 4000});
  ASSERT_TRUE(PingAnswers(sock));
  const size_t before = Threads();
  const std::string value(3000, 'v');
  const std::string head =
      "POST /echo-header HTTP/1.1\r\nHost: ipc\r\nX-Big: " + value + "\r\nContent-Length: 0\r\n\r\n";
  // Where the first part ends: in the request line, right after it, in a field's name, in a
  // value, between the two line ends that close the head, before the last byte.
  const size_t cuts[] = {5, head.find("\r\n") + 2, head.find("X-B") + 2, head.find(value) + 1000,
                         head.size() - 2, head.size() - 1};
  constexpr size_t kHalves = 2 * base::EventLoop::kMaxWorkers + 88;
  std::vector<std::unique_ptr<RawConn>> halves;
  for (size_t i = 0; i < kHalves; ++i) {
    halves.push_back(std::make_unique<RawConn>(sock));
    halves.back()->Write(std::string_view(head).substr(0, cuts[i % std::size(cuts)]));
  }
  // Generous: a server whose workers all wait for heads never answers it.
  EXPECT_TRUE(PingAnswersWithin(sock, std::chrono::seconds(10)));
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= before; })) << Threads() << " threads, " << before
                                                                        << " before the half heads";
  for (size_t i = 0; i < kHalves; ++i) halves[i]->Write(std::string_view(head).substr(cuts[i % std::size(cuts)]));
  for (size_t i = 0; i < kHalves; ++i) {
    ASSERT_TRUE(halves[i]->ReadUntil("\r\n\r\n" + std::to_string(value.size())))
        << "cut at " << cuts[i % std::size(cuts)] << ": " << halves[i]->Got().substr(0, 200);
  }
  EXPECT_TRUE(PingAnswers(sock));
}

// A server that stops with requests running, kept-alive connections and silent ones ends them
// all: its clients see their connections close, and no thread or descriptor is left behind.
TEST_F(ServerLimitsTest, AStopWithRequestsInFlightLeavesNothingRunning) {
  auto* server = MakeServer("inflight", "test");
  base::WaitGroup running;
  server->GET("/wait", [&](Session& s) {
    running.Done();
    s.RequestContext().Wait();
    return base::Error();
  });
  auto& serving = ServePipe(*server, "inflight");
  const std::string sock = SocketPath("inflight");
  ASSERT_TRUE(PingAnswers(sock));
  // With the process's event loop running, and the server's own task and listener counted.
  const size_t threads = Threads();
  const size_t fds = OpenDescriptors();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 8; ++i) {
    running.Add(1);
    clients.push_back(std::make_unique<RawConn>(sock));
    clients.back()->Write("GET /wait HTTP/1.1\r\nHost: ipc\r\n\r\n");
  }
  running.Wait();
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawConn>(sock));
    if (i % 2 == 0) continue;
    clients.back()->Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(clients.back()->ReadUntil(R"({"serverTime":)"));
  }
  serving.Stop();
  EXPECT_FALSE(serving.run_err) << serving.run_err.Message();
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
  clients.clear();
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= threads && OpenDescriptors() <= fds; }))
      << Threads() << " threads (" << threads << " before), " << OpenDescriptors() << " descriptors (" << fds
      << " before)" << DescriptorList();
}

// Heads that cannot be served get an answer that says why, and "//" never names a host.
TEST_F(ServerLimitsTest, RequestHeads) {
  std::string sock = Start("heads");
  std::string big(100 << 10, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::string want_status;
    std::string want_in_body;
  } cases[] = {
      {"header value over 64 KiB", "POST /echo-header HTTP/1.1\r\nHost: ipc\r\nX-Big: " + big +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", std::to_string(big.size())},
      {"Content-Length over the body limit", "POST /echo-header HTTP/1.1\r\nHost: ipc\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413", ""},
      {"head that does not parse", "NOT AN HTTP HEAD\r\n\r\n", "HTTP/1.1 400", "400 Bad Request"},
      {"bad header line", "GET /ping HTTP/1.1\r\nHost ipc\r\n\r\n", "HTTP/1.1 400", "400 Bad Request"},
      {"head over 1 MiB", "GET /ping HTTP/1.1\r\nX-A: " + std::string(1100 << 10, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       ""},
      {"double slash is a path", "GET //ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n", "HTTP/1.1 404",
       R"("message":"Not Found")"},
      {"double slash hides no host", "GET //evil.com/ HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404", R"("message":"Not Found")"},
  };
  for (const auto& tc : cases) {
    RawConn c(sock);
    c.Write(tc.request);
    const std::string& got = c.ReadAll();
    EXPECT_EQ(got.rfind(tc.want_status, 0), 0u) << tc.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find(tc.want_in_body), std::string::npos) << tc.name << ": " << got.substr(0, 200);
  }

  // The same through a real client.
  std::ofstream(root_ + "/big-header") << "X-Big: " << big << "\n";
  std::string out = RunCommand("curl -s -X POST -H @" + root_ + "/big-header --unix-socket " + sock +
                               " http://ipc/echo-header");
  EXPECT_EQ(out, std::to_string(big.size()) + "\n");
  out = RunCommand("curl -s -o /dev/null -w '%{http_code}' --path-as-is --unix-socket " + sock + " http://ipc//ping");
  EXPECT_EQ(out, "404");
  out = RunCommand("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Length: 1073741824' --unix-socket " +
                   sock + " http://ipc/echo-header");
  EXPECT_EQ(out, "413");
}

// The bytes of whole answers: the status line, the handler's fields in order, the content
// type, "Connection: close" when the connection ends with the answer, and the body's length.
TEST_F(ServerLimitsTest, AnswerBytes) {
  auto* server = MakeServer("bytes", "test");
  server->GET("/json", [](Session& s) {
    Header& h = s.Context().ResponseHeader();
    h.Set("X-One", "a");
    h.Add("X-Multi", "b");
    h.Add("X-Multi", "c");
    return s.JsonResponse(7);
  });
  server->GET("/text", [](Session& s) { return s.String("hi"); });
  server->GET("/empty", [](Session& s) { return s.OK(); });
  server->GET("/missing", [](Session& s) { return s.NotFoundf("no %s", "thing"); });
  server->GET("/typed", [](Session& s) {
    s.Context().ResponseHeader().Set("Content-Type", "text/csv");
    return s.String("x");
  });
  ServePipe(*server, "bytes");
  const std::string sock = SocketPath("bytes");
  struct Case {
    std::string path;
    std::string want;  // after the identity fields the server adds, for a keep-alive request
  } cases[] = {
      {"/json", "HTTP/1.1 200 OK\r\n|X-Multi: b\r\nX-Multi: c\r\nX-One: a\r\nContent-Type: application/json\r\n"
                "Content-Length: 2\r\n\r\n7\n"},
      {"/text", "HTTP/1.1 200 OK\r\n|Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 2\r\n\r\nhi"},
      {"/empty", "HTTP/1.1 200 OK\r\n|Content-Length: 0\r\n\r\n"},
      {"/missing", "HTTP/1.1 404 Not Found\r\n|Content-Type: application/json\r\nContent-Length: 23\r\n\r\n"
                   "{\"message\":\"no thing\"}\n"},
      {"/typed", "HTTP/1.1 200 OK\r\n|Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 1\r\n\r\nx"},
  };
  // The identity fields, whose values differ from run to run.
  const std::string identity = "Desktop-Binary: [^\r]*\r\nDesktop-Component: test\r\nDesktop-Name: [0-9a-f]{8}-bytes\r\n"
                               "Desktop-Session-Id: [0-9a-f]{8}\r\n";
  for (const auto& c : cases) {
    // The same request twice on one connection, the second ending it.
    RawConn conn(sock);
    conn.Write("GET " + c.path + " HTTP/1.1\r\nHost: ipc\r\n\r\nGET " + c.path +
               " HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
    const std::string got = conn.ReadAll();
    const size_t bar = c.want.find('|');
    const std::string status = c.want.substr(0, bar);
    const std::string rest = c.want.substr(bar + 1);
    std::string closing = rest;
    closing.insert(closing.find("Content-Length"), "Connection: close\r\n");
    std::string masked = base::Regexp::MustCompile(identity).ReplaceAllString(got, "");
    EXPECT_EQ(masked, status + rest + status + closing) << c.path;
  }
}

// A stream handed to the loop: sends `pieces`, then waits for more until its request ends
// (unless `deaf`), and says how it ended.
struct LoopFeed {
  std::mutex m;
  std::deque<std::string> pieces;
  bool deaf = false;
  HTTPContext::Head head = HTTPContext::Head::kNow;
  bool done = false;  // under m: the request's context ended
  base::Channel<base::Error> ended{1};
  base::Channel<base::Error> cause{1};
  std::shared_ptr<LoopStream> stream;
  base::AfterFuncRegistration watch;
  std::thread::id publisher;  // under m: pieces taken on this thread are counted
  int takenByPublisher = 0;

  base::Error Serve(HTTPContext& c) {
    if (auto err = c.StartStream(200, "text/plain", head)) return err;
    auto got = c.StreamFromLoop({
        .next = [this](bool* end) -> std::optional<std::string> {
          std::lock_guard l(m);
          if (!pieces.empty()) {
            std::string p = std::move(pieces.front());
            pieces.pop_front();
            if (std::this_thread::get_id() == publisher) takenByPublisher++;
            return p;
          }
          *end = done && !deaf;
          return std::nullopt;
        },
        .ended = [this, ctx = c.Context()](const base::Error& err) {
          (void)ended.TrySend(err);
          (void)cause.TrySend(ctx.Cause());
        },
    });
    if (!got.ok()) return got.error();
    {
      std::lock_guard l(m);
      stream = *got;
    }
    // Scoped: the feed goes with its test case, possibly while its request's end is being told.
    watch = base::AfterFuncScoped(c.Context(), [this] {
      std::lock_guard l(m);
      done = true;
      stream->Wake();
    });
    return {};
  }
};

// The bytes of a stream handed to the loop are those of one written on the handler's worker:
// its head, a chunk per piece and the last chunk. A head that waits for the first chunk leaves
// with it, on both.
TEST_F(ServerLimitsTest, AStreamFromTheLoopSendsTheBytesOfAWrittenOne) {
  for (const HTTPContext::Head head : {HTTPContext::Head::kNow, HTTPContext::Head::kWithFirstChunk}) {
    const std::string name = "loopbytes" + std::to_string(static_cast<int>(head));
    auto* server = MakeServer(name, "test");
    LoopFeed feed;
    feed.head = head;
    server->GET("/written", [head](Session& s) {
      HTTPContext& c = s.Context();
      if (auto err = c.StartStream(200, "text/plain", head)) return err;
      for (const std::string& p : {std::string("a\n"), std::string(100000, 'b'), std::string("c")}) {
        if (auto err = c.WriteChunk(p)) return err;
      }
      return base::Error();
    });
    server->GET("/loop", [&feed](Session& s) { return feed.Serve(s.Context()); });
    ServePipe(*server, name);
    const std::string sock = SocketPath(name);
    RawConn written(sock), loop(sock);
    written.Write("GET /written HTTP/1.1\r\nHost: ipc\r\n\r\n");
    loop.Write("GET /loop HTTP/1.1\r\nHost: ipc\r\n\r\n");
    // Before any piece: the head is there only when it was to leave at once.
    ASSERT_TRUE(testmain::WaitUntil([&] {
      std::lock_guard l(feed.m);
      return feed.stream != nullptr;
    }));
    int waiting = 0;
    ASSERT_EQ(::ioctl(loop.fd(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting > 0, head == HTTPContext::Head::kNow) << waiting;
    {
      std::lock_guard l(feed.m);
      feed.pieces = {"a\n", std::string(100000, 'b'), "c"};
      feed.done = true;
      feed.stream->Wake();
    }
    // The session's identity field differs from request to request.
    auto masked = [](const std::string& answer) {
      return base::Regexp::MustCompile("Desktop-Session-Id: [0-9a-f]{8}\r\n").ReplaceAllString(answer, "");
    };
    const std::string want = masked(written.ReadAll());
    EXPECT_NE(want.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << want.substr(0, 300);
    EXPECT_TRUE(want.starts_with("HTTP/1.1 200 OK\r\n")) << want.substr(0, 300);
    const std::string got = masked(loop.ReadAll());
    EXPECT_TRUE(got == want) << got.substr(0, 300) << "\n...\n" << got.substr(got.size() - std::min<size_t>(got.size(), 40));
    auto err = feed.ended.Recv();
    ASSERT_TRUE(err);
    EXPECT_FALSE(*err) << err->Message();
  }
}

// A stream woken on its publisher's thread is written there while its socket has room, and is
// left to the loop's writer once the socket is full, the publisher waking it all the while: its
// client gets every piece once and in order, then the last chunk once.
TEST_F(ServerLimitsTest, AStreamWokenOnItsPublishersThreadKeepsItsOrder) {
  auto* server = MakeServer("loophere", "test");
  LoopFeed feed;
  server->GET("/loop", [&feed](Session& s) { return feed.Serve(s.Context()); });
  ServePipe(*server, "loophere");
  RawConn client(SocketPath("loophere"));
  client.Write("GET /loop HTTP/1.1\r\nHost: ipc\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard l(feed.m);
    if (feed.stream) feed.publisher = std::this_thread::get_id();
    return feed.stream != nullptr;
  }));
  std::string want;
  int n = 0;
  auto publish = [&](std::string piece) {
    want += piece;
    {
      std::lock_guard l(feed.m);
      feed.pieces.push_back(std::move(piece));
    }
    feed.stream->WakeHere();
  };
  // With room, a piece is written by its publisher (the loop's first ask may still be running
  // and take one or two).
  for (bool here = false; !here && n < 100; n++) {
    publish("piece " + std::to_string(n) + "\n");
    ASSERT_TRUE(client.ReadUntil("piece " + std::to_string(n) + "\n"));
    std::lock_guard l(feed.m);
    here = feed.takenByPublisher > 0;
  }
  {
    std::lock_guard l(feed.m);
    EXPECT_GT(feed.takenByPublisher, 0);
  }
  // Far more than the socket holds: the publisher never waits for the client, which starts
  // reading halfway.
  auto big = [&](int i) { return std::to_string(i) + std::string(16 << 10, static_cast<char>('a' + i % 26)) + "\n"; };
  for (int i = 0; i < 200; i++) publish(big(n++));
  std::thread reader([&] { client.ReadAll(); });
  for (int i = 0; i < 200; i++) publish(big(n++));
  {
    std::lock_guard l(feed.m);
    feed.done = true;
  }
  feed.stream->WakeHere();
  reader.join();
  const std::string& got = client.Got();
  auto [body, complete] = testing::Unchunk(got);
  EXPECT_TRUE(body == want) << body.size() << " bytes of " << want.size();
  EXPECT_TRUE(complete);
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got.substr(got.size() - std::min<size_t>(got.size(), 40));
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), got.size() - 7);
  auto err = feed.ended.Recv();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
}

// A stream handed to the loop holds no thread while it waits, and ends with its request: at its
// client's hang-up, or at the server's stop, which cuts one that does not end by itself.
TEST_F(ServerLimitsTest, AStreamFromTheLoopHoldsNoThreadAndEndsWithItsRequest) {
  auto* server = MakeServer("loopend", "test");
  constexpr int kStreams = 8;
  std::array<LoopFeed, kStreams + 2> feeds;
  feeds.back().deaf = true;
  std::atomic<int> next{0};
  server->GET("/follow", [&](Session& s) { return feeds[next++].Serve(s.Context()); });
  auto& serving = ServePipe(*server, "loopend");
  const std::string sock = SocketPath("loopend");
  std::vector<std::unique_ptr<RawConn>> clients;
  for (size_t i = 0; i < feeds.size(); ++i) {
    clients.push_back(std::make_unique<RawConn>(sock));
    clients.back()->Write("GET /follow HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(clients.back()->ReadUntil("\r\n\r\n"));
  }
  // A handler has its stream once StreamFromLoop has returned, which may be after the head it
  // wrote reached the client.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    for (auto& f : feeds) {
      std::lock_guard l(f.m);
      if (!f.stream) return false;
    }
    return true;
  }));
  for (auto& f : feeds) {
    std::lock_guard l(f.m);
    f.pieces.push_back("hello");
    f.stream->Wake();
  }
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil("hello"));
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"ipc connection", "ipc stream"}).empty(); }))
      << base::Join(testmain::ThreadsNamed({"ipc connection", "ipc stream"}), ", ");

  // Its client goes: the request's context ends with ErrClientGone.
  clients[0]->Close();
  auto cause = feeds[0].cause.Recv();
  ASSERT_TRUE(cause);
  EXPECT_TRUE(base::Is(*cause, ErrClientGone)) << cause->Message();

  // The stop ends the others' requests; the deaf one is cut once the stop's grace is over.
  serving.Stop();
  for (size_t i = 1; i < feeds.size(); ++i) {
    auto err = feeds[i].ended.Recv();
    ASSERT_TRUE(err);
    auto [body, complete] = testing::Unchunk(clients[i]->ReadAll());
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(complete, !feeds[i].deaf) << i;
    EXPECT_EQ(bool(*err), feeds[i].deaf) << i << ": " << err->Message();
  }
}

}  // namespace
}  // namespace norvak::ipc
