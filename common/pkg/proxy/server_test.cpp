// The engine API proxy's server facing hostile clients: malformed and smuggling heads and
// bodies, oversized bodies, slow heads, crowds of idle connections and a process out of
// descriptors. Each gets its answer (or its end) at once, and gives back every thread and
// descriptor it held.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testmain/descriptors.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_log.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::proxy {
namespace {

using engineclient::enginetest::FixtureEngine;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using logger::testing::CapturedLog;
using testing::RawExchange;
using testing::RunningProxy;

size_t Entries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') ++n;
  }
  if (d) ::closedir(d);
  return n;
}
size_t Threads() { return Entries("/proc/self/task"); }
size_t Descriptors() { return Entries("/proc/self/fd"); }
// What the descriptors are, for the message of a leak.
std::string DescriptorList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    (void)!::readlink(link.c_str(), target, sizeof(target) - 1);
    out += std::string(e->d_name) + "=" + target + " ";
  }
  if (d) ::closedir(d);
  return out;
}

// A client connection for requests whose bytes must be written while the answer is read
// (the server may answer, and close, before taking them all).
class Client {
 public:
  explicit Client(const std::string& path) {
    auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + path);
    if (!c.ok()) return;
    conn_ = std::move(*c);
    // A server that never answers fails the test instead of hanging it.
    conn_->SetReadDeadline(base::Now() + std::chrono::seconds(20)).IgnoreError();
  }
  ~Client() {
    if (conn_) conn_->Close().IgnoreError();
    writer_.Join();
  }
  bool ok() const { return conn_ != nullptr; }
  void Write(const std::string& bytes) { conn_->Write(bytes.data(), bytes.size()).IgnoreError(); }
  // Writes on a task of its own; a write the server cuts short just ends.
  void WriteInBackground(std::string bytes) {
    writer_ = base::Task("test-writer", [this, bytes = std::move(bytes)] { Write(bytes); });
  }
  void HalfClose() { conn_->CloseWrite().IgnoreError(); }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      auto n = conn_->Read(buf, sizeof buf);
      if (!n.ok()) return out;
      out.append(buf, *n);
    }
  }
  // Reads until `want` has come; false if the server closed first.
  bool ReadUntil(const std::string& want) {
    char buf[4096];
    while (got_.find(want) == std::string::npos) {
      auto n = conn_->Read(buf, sizeof buf);
      if (!n.ok()) return false;
      got_.append(buf, *n);
    }
    return true;
  }

 private:
  std::unique_ptr<netconn::Conn> conn_;
  std::string got_;
  base::Task writer_;
};

class ProxyLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)CapturedLog::Get();
    auto e = FixtureEngine::Start([](const RecordedRequest& req) {
      Reply r;
      r.Body = "engine saw " + std::to_string(req.Body.size());
      return r;
    });
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = std::move(*e);
  }
  void StartProxy(ServerLimits limits = {}) {
    RouterConfig cfg;
    cfg.Dialer = NewSocketDialer(engine_->Host(), "fixture");
    proxy_ = std::make_unique<RunningProxy>(std::move(cfg), sock(), limits);
    ASSERT_TRUE(proxy_->ok());
  }
  std::string sock() { return dir_.Join("proxy.sock"); }
  bool PingAnswers() {
    return RawExchange(sock(), "GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n")
        .starts_with("HTTP/1.1 200 OK\r\n");
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<FixtureEngine> engine_;
  std::unique_ptr<RunningProxy> proxy_;
};

std::string Post(const std::string& target, const std::string& framing, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: api\r\n" + framing + "\r\n" + body;
}

TEST_F(ProxyLimitsTest, HostileRequestsAreAnsweredAtOnceAndGiveBackWhatTheyHeld) {
  StartProxy({.headTimeout = std::chrono::milliseconds(300)});
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string json_depth(100000, '[');
  const std::string big_head(1100 << 10, 'a');
  const std::string near_limit_head((1 << 20) - 200, 'a');
  std::string many_fields;
  for (int i = 0; many_fields.size() < (1 << 20) - 1024; ++i)
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool half_close;     // the client ends its sending side after the request
    std::string answer;  // the start of what the client reads ("" for nothing at all)
  };
  const std::vector<Case> cases = {
      // Bodies that do not parse or end early, after a head the engine was given.
      {"bogus chunk size", Post("/_ping", chunked, "ZZZ\r\n"), true, "HTTP/1.1 400 "},
      {"overflowing chunk size", Post("/_ping", chunked, "1FFFFFFFFFFFFFFFF\r\nabc"), true, "HTTP/1.1 400 "},
      {"chunk size 2^64-1", Post("/_ping", chunked, "FFFFFFFFFFFFFFFF\r\nabc"), true, "HTTP/1.1 400 "},
      {"chunk larger than its data", Post("/_ping", chunked, "10\r\nabc"), true, "HTTP/1.1 400 "},
      {"chunk without its terminator", Post("/_ping", chunked, "3\r\nabcXY3\r\nabc\r\n0\r\n\r\n"), true,
       "HTTP/1.1 400 "},
      {"last chunk missing", Post("/_ping", chunked, "3\r\nabc\r\n"), true, "HTTP/1.1 400 "},
      {"bad chunk extension", Post("/_ping", chunked, "3;\"\r\nabc\r\n0\r\n\r\n"), true, "HTTP/1.1 400 "},
      {"LF-only chunk lines", Post("/_ping", chunked, "3\nabc\n0\n\n"), true, "HTTP/1.1 400 "},
      {"Content-Length above the body", Post("/_ping", "Content-Length: 100\r\n", "abc"), true, "HTTP/1.1 400 "},
      // The same for a body the proxy reads whole to rewrite.
      {"create body ends early", Post("/containers/create", "Content-Length: 100\r\n", "{}"), true,
       "HTTP/1.1 400 "},
      {"create body does not parse", Post("/containers/create", chunked, "ZZZ\r\n"), true, "HTTP/1.1 400 "},
      // Lengths and framings refused with the head.
      {"Content-Length 2^63", Post("/_ping", "Content-Length: 9223372036854775808\r\n", ""), false, "HTTP/1.1 400 "},
      {"Content-Length 2^64-1", Post("/_ping", "Content-Length: 18446744073709551615\r\n", ""), false,
       "HTTP/1.1 400 "},
      {"Content-Length 2^64", Post("/_ping", "Content-Length: 18446744073709551616\r\n", ""), false, "HTTP/1.1 400 "},
      {"Content-Length and chunked", Post("/_ping", "Content-Length: 3\r\n" + chunked, "3\r\nabc\r\n0\r\n\r\n"), false,
       "HTTP/1.1 400 "},
      {"two Content-Lengths", Post("/_ping", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), false,
       "HTTP/1.1 400 "},
      {"head over 1 MiB", "GET /_ping HTTP/1.1\r\nX-A: " + big_head + "\r\n\r\n", false, "HTTP/1.1 431 "},
      {"header value over 64 KiB", "GET /_ping HTTP/1.1\r\nHost: api\r\nX-A: " + near_limit_head + "\r\n\r\n", true,
       "HTTP/1.1 431 "},
      {"head that does not parse", "NOT HTTP\r\n\r\n", false, "HTTP/1.1 400 "},
      // Passed on: a head of many fields just under the limit (the engine's own limit
      // decides), a length sent twice alike (the engine is given one), a valid chunk
      // extension, a deeply nested create (not JSON the proxy can read: it goes on unchanged).
      {"head just under 1 MiB", "GET /_ping HTTP/1.1\r\nHost: api\r\n" + many_fields + "\r\n", true, "HTTP/1.1 "},
      {"the same Content-Length twice", Post("/_ping", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), true,
       "HTTP/1.1 200 "},
      {"chunk extension", Post("/_ping", chunked, "3;name=value\r\nabc\r\n0\r\n\r\n"), true, "HTTP/1.1 200 "},
      {"nested create body",
       Post("/containers/create", "Content-Length: " + std::to_string(json_depth.size()) + "\r\n", json_depth), true,
       "HTTP/1.1 200 "},
      // Slow clients: a head that never ends, a connection that never speaks.
      {"trickled head", "GET /_ping HTTP/1.1\r\nHost: api\r\n", false, ""},
      {"silent connection", "", false, ""},
  };
  // Warm: the server keeps a few tasks waiting to accept once several connections came at once.
  {
    std::vector<std::unique_ptr<Client>> warm;
    for (int i = 0; i < 6; ++i) warm.push_back(std::make_unique<Client>(sock()));
    for (auto& c : warm) c->Write("GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
    for (auto& c : warm) ASSERT_TRUE(c->ReadUntil("engine saw 0"));
  }
  ASSERT_TRUE(PingAnswers());
  const size_t idle_threads = Threads();
  const size_t idle_fds = Descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(sock());
      ASSERT_TRUE(client.ok());
      if (c.half_close) {
        client.Write(c.request);
        client.HalfClose();
      } else {
        client.WriteInBackground(c.request);
      }
      std::string got = client.ReadAll();
      EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
      if (c.answer.empty()) {
        EXPECT_EQ(got, "");
      }
    }
    EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= idle_threads && Descriptors() <= idle_fds; }))
        << "threads " << Threads() << " (idle " << idle_threads << "), descriptors " << Descriptors() << " (idle "
        << idle_fds << "): " << DescriptorList();
  }
  EXPECT_TRUE(PingAnswers());
}

// Bodies the proxy parses are bounded; bodies it only passes on are not.
TEST_F(ProxyLimitsTest, ParsedBodiesAreBoundedPassedBodiesStream) {
  StartProxy();
  const std::string big((17 << 20), 'x');
  auto chunks = [](const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += 1 << 20) {
      std::string piece = body.substr(i, 1 << 20);
      out += base::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"announced create", Post("/v1.43/containers/create", length, big), "HTTP/1.1 413 "},
      {"chunked create", Post("/v1.43/containers/create", "Transfer-Encoding: chunked\r\n", chunks(big)),
       "HTTP/1.1 413 "},
      {"volume create", Post("/volumes/create", length, big), "HTTP/1.1 413 "},
      {"image load streams", Post("/v1.43/images/load", "Connection: close\r\n" + length, big), "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = engine_->Requests().size();
    Client client(sock());
    ASSERT_TRUE(client.ok());
    client.WriteInBackground(c.request);
    std::string got = client.ReadAll();
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
    if (c.answer == "HTTP/1.1 413 ") {
      EXPECT_NE(got.find("request body too large"), std::string::npos) << got.substr(0, 300);
      EXPECT_EQ(engine_->Requests().size(), before);
    } else {
      EXPECT_NE(got.find("engine saw " + std::to_string(big.size())), std::string::npos) << got.substr(0, 300);
    }
  }
}

// A connection that sends no whole head in time is closed, and the first byte of a later
// request starts its clock: a client's idle pooled connection stays usable.
TEST_F(ProxyLimitsTest, HeadTimeLimit) {
  StartProxy({.headTimeout = std::chrono::milliseconds(300)});
  Client pooled(sock());
  pooled.Write("GET /_ping HTTP/1.1\r\nHost: api\r\n\r\n");
  ASSERT_TRUE(pooled.ReadUntil("engine saw 0"));
  Client idle(sock());
  Client trickle(sock());
  trickle.Write("GET /_ping HTTP/1.1\r\n");
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_EQ(trickle.ReadAll(), "");
  // Longer idle than the limit by now, and still served.
  pooled.Write("GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  std::string second = pooled.ReadAll();
  EXPECT_NE(second.find("engine saw 0"), std::string::npos) << second;

  // The start of a next head sent along with a request is a head begun: it gets the same limit,
  // well before the client's own 20 s deadline would end the wait.
  Client pipelined(sock());
  const auto start = std::chrono::steady_clock::now();
  pipelined.Write("GET /_ping HTTP/1.1\r\nHost: api\r\n\r\nGET /_ping HTTP/1.1\r\n");
  std::string first = pipelined.ReadAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(first.find("engine saw 0"), std::string::npos) << first;
}

// At the connection limit the connection idle longest makes room, so /_ping still answers
// beside a crowd of idle clients, and the server says why.
TEST_F(ProxyLimitsTest, ConnectionLimitKeepsPingAnswering) {
  StartProxy({.maxConns = 8});
  const size_t idle_threads = Threads();
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(std::make_unique<Client>(sock()));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(PingAnswers()) << i;
  EXPECT_FALSE(CapturedLog::Get().Matching("connections, the most the engine API proxy serves at once").empty());
  EXPECT_EQ(crowd.front()->ReadAll(), "");
  // A task per connection served and a few to accept: the crowd beyond the limit holds none.
  // Workers that the crowd's burst of accepts and evictions started end once idle (within the
  // pool's few seconds); threads held by the crowd would never go.
  const size_t bound = idle_threads + 8 + 5;
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= bound; }, std::chrono::seconds(10)))
      << Threads() << " threads against " << bound;
}

// Idle clients wait on the event loop, not on threads: a thousand of them, half silent since
// they connected and half kept alive after a request, add no thread, and /_ping beside them is
// answered at once.
TEST_F(ProxyLimitsTest, AThousandIdleConnectionsHoldNoThread) {
  StartProxy({.maxConns = 2000});
  ASSERT_TRUE(PingAnswers());
  const size_t before = Threads();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(sock()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 2 == 0) continue;
    idle.back()->Write("GET /_ping HTTP/1.1\r\nHost: api\r\n\r\n");
    ASSERT_TRUE(idle.back()->ReadUntil("engine saw 0")) << i;
  }
  // The pool's workers that served the requests leave once idle.
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= before; })) << Threads() << " threads, " << before
                                                                        << " before the idle clients";
  // The answer is waited for with a bound, not timed.
  auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + sock());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->SetReadDeadline(base::Now() + std::chrono::milliseconds(100)).IgnoreError();
  const std::string ping = "GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*c)->Write(ping.data(), ping.size()).ok());
  std::string got;
  char buf[4096];
  while (got.find("engine saw 0") == std::string::npos) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("engine saw 0"), std::string::npos) << "no answer within 100 ms: " << got;
  // Parked, not dropped: a kept-alive connection still serves.
  idle.back()->Write("GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  EXPECT_NE(idle.back()->ReadAll().find("engine saw 0"), std::string::npos);
}

// Requests the engine answers when it likes (a followed log, an event stream) each hold a
// worker, more of them than the pool's bound: /_ping beside three hundred is still answered, and
// every stream gets its answer once the engine gives it.
TEST_F(ProxyLimitsTest, ThreeHundredLongStreamsLeavePingAnswering) {
  constexpr int kStreams = 300;
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<base::Channel<bool>>(1);
  struct Release {
    std::shared_ptr<base::Channel<bool>> c;
    ~Release() { c->Close(); }
  } released_at_the_end{release};
  auto e = FixtureEngine::Start([waiting, release](const RecordedRequest& req) {
    Reply r;
    if (req.Target.find("/events") != std::string::npos) {
      ++*waiting;
      (void)release->Recv();
    }
    r.Body = "engine saw " + std::to_string(req.Body.size());
    return r;
  });
  ASSERT_TRUE(e.ok()) << e.error().Message();
  engine_ = std::move(*e);
  StartProxy();
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(sock()));
    ASSERT_TRUE(streams.back()->ok()) << i;
    streams.back()->Write("GET /events HTTP/1.1\r\nHost: api\r\n\r\n");
  }
  EXPECT_TRUE(testmain::WaitUntil([&] { return *waiting == kStreams; }))
      << *waiting << " of " << kStreams << " streams reached the engine";
  EXPECT_TRUE(PingAnswers());
  release->Close();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(streams[i]->ReadUntil("engine saw 0")) << i;
}

// More clients than the pool has workers, each holding half a head, take no worker: /_ping is
// still answered and no thread is added; each head reaches the engine once its rest comes,
// wherever it was cut.
TEST_F(ProxyLimitsTest, HalfHeadsHoldNoWorkerAndEachIsServedOnceWhole) {
  StartProxy({.headTimeout = std::chrono::minutes(5)});
  ASSERT_TRUE(PingAnswers());
  const size_t idle_threads = Threads();
  const std::string head = Post("/_ping", "Content-Length: 4\r\n", "");
  // In the request line, right after it, in a field, between the head's two line ends.
  const size_t cuts[] = {3, head.find("\r\n") + 2, head.find("Content") + 4, head.size() - 2};
  constexpr size_t kHalves = base::EventLoop::kMaxWorkers + 44;
  std::vector<std::unique_ptr<Client>> halves;
  for (size_t i = 0; i < kHalves; ++i) {
    halves.push_back(std::make_unique<Client>(sock()));
    ASSERT_TRUE(halves.back()->ok()) << i;
    halves.back()->Write(head.substr(0, cuts[i % std::size(cuts)]));
  }
  // Within the client's deadline: a proxy whose workers all wait for heads never answers.
  Client ping(sock());
  ping.Write("GET /_ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ping.ReadUntil("engine saw 0"));
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= idle_threads; }))
      << Threads() << " threads, " << idle_threads << " before the half heads";
  for (size_t i = 0; i < kHalves; ++i) {
    halves[i]->Write(head.substr(cuts[i % std::size(cuts)]) + "body");
    EXPECT_TRUE(halves[i]->ReadUntil("engine saw 4")) << "cut at " << cuts[i % std::size(cuts)];
  }
}

// A proxy that stops with requests waiting for the engine, kept-alive connections and silent
// ones ends them all: its clients see their connections close, and no thread or descriptor is
// left behind.
TEST_F(ProxyLimitsTest, AStopWithRequestsInFlightLeavesNothingRunning) {
  // Shared with the engine's handlers, which may outlive the test's body.
  auto waiting = std::make_shared<base::WaitGroup>();
  auto release = std::make_shared<base::Channel<bool>>(1);
  struct Release {
    std::shared_ptr<base::Channel<bool>> c;
    ~Release() { c->Close(); }
  } released_at_the_end{release};
  auto e = FixtureEngine::Start([waiting, release](const RecordedRequest& req) {
    Reply r;
    if (req.Target.find("/wait") != std::string::npos) {
      waiting->Done();
      (void)release->Recv();
    }
    r.Body = "engine saw " + std::to_string(req.Body.size());
    return r;
  });
  ASSERT_TRUE(e.ok()) << e.error().Message();
  engine_ = std::move(*e);
  StartProxy();
  ASSERT_TRUE(PingAnswers());
  // With the process's event loop running, and the proxy's own task and listener counted.
  const size_t threads = Threads();
  const size_t fds = Descriptors();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    waiting->Add(1);
    clients.push_back(std::make_unique<Client>(sock()));
    clients.back()->Write("GET /wait HTTP/1.1\r\nHost: api\r\n\r\n");
  }
  waiting->Wait();
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(sock()));
    if (i % 2 == 0) continue;
    clients.back()->Write("GET /_ping HTTP/1.1\r\nHost: api\r\n\r\n");
    ASSERT_TRUE(clients.back()->ReadUntil("engine saw 0"));
  }
  proxy_.reset();
  for (auto& c : clients) (void)c->ReadAll();  // ends: the proxy closed it
  clients.clear();
  release->Close();
  EXPECT_TRUE(testmain::WaitUntil([&] { return Threads() <= threads && Descriptors() <= fds; }))
      << "threads " << Threads() << " (" << threads << " before), descriptors " << Descriptors() << " (" << fds
      << " before): " << DescriptorList();
}

// Running out of descriptors is waited out: the server logs it and answers again as soon as
// descriptors free up.
TEST_F(ProxyLimitsTest, AcceptOutOfDescriptorsIsRetried) {
  StartProxy();
  ASSERT_TRUE(PingAnswers());
  // The warning's own first formatting may need a descriptor (the sanitizers' type checks).
  ProxyLog().Warnf("warming up: retrying in %v: %v", base::Duration(std::chrono::milliseconds(5)),
                   base::Wrap(base::Errno(EMFILE), "accept unix /x: accept"));
  testmain::WarmThePoolsIdleWorkers();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the clients' own sockets and a few of the server's connections (three
  // descriptors each) only.
  constexpr int kClients = 24;
  rlimit low = saved;
  low.rlim_cur = Descriptors() + kClients + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock().c_str());
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A head begun keeps the event loop out of the window without descriptors, where its
    // sanitizer checks would fail for want of one.
    (void)!::write(fd, "G", 1);
  }
  bool logged = testmain::WaitUntil([] { return !CapturedLog::Get().Matching("failed, retrying in").empty(); });
  // The limit goes back first: the clients' hang-ups wake the event loop, whose sanitizer
  // checks need a free descriptor now and then.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(PingAnswers());
}


// A handler that ends its body early has its whole answer at the client while it still runs
// (its wrap-up delays nobody): a kept connection carries the next request afterwards, with
// nothing the handler wrote late between the answers; a client that asked to close has the
// connection's end with the answer.
TEST(ProxyServerEndBodyTest, TheAnswerIsWholeAtTheClientBeforeTheHandlerReturns) {
  struct Case {
    std::string name;
    bool length;  // the handler declares the body's length
    bool close;   // the client asks to close
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"chunked", false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"declared length", true, false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"close", false, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  platform::testing::TempDir dir;
  for (const auto& c : cases) {
    std::promise<void> read_whole;
    std::shared_future<void> whole_read = read_whole.get_future().share();
    std::atomic<bool> late_write_failed{false};
    std::atomic<bool> returned{false};
    const std::string path = dir.Join("server-" + std::to_string(&c - cases.data()) + ".sock");
    testing::RunningServer server(
        [&](ResponseWriter& w, Request&) {
          if (c.length) w.header().Set("Content-Length", "5");
          w.WriteHeader(200);
          w.Write("hello", 5).IgnoreError();
          if (!w.EndBody()) {
            const bool late_failed = static_cast<bool>(w.Write("late", 4));
            if (late_failed && !w.EndBody()) late_write_failed = true;
            whole_read.wait_for(std::chrono::seconds(10));
          }
          returned = true;
        },
        path);
    ASSERT_TRUE(server.ok());
    Client client(path);
    ASSERT_TRUE(client.ok());
    if (c.close) {
      client.Write("GET /a HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(client.ReadAll(), c.expect);
      EXPECT_FALSE(returned) << "the connection ended only after the handler";
      read_whole.set_value();
      // The client's read ends with the answer, before the handler's late write: it is judged
      // once the handler has returned.
      EXPECT_TRUE(testmain::WaitUntil([&] { return returned.load(); }));
      EXPECT_TRUE(late_write_failed);
      continue;
    }
    client.Write("GET /a HTTP/1.1\r\nHost: api\r\n\r\nGET /b HTTP/1.1\r\nHost: api\r\n\r\n");
    EXPECT_TRUE(client.ReadUntil(c.expect)) << c.name;
    EXPECT_FALSE(returned) << c.name;
    read_whole.set_value();
    EXPECT_TRUE(client.ReadUntil(c.expect + c.expect)) << c.name;
    EXPECT_TRUE(late_write_failed) << c.name;
  }
}

}  // namespace
}  // namespace norvak::proxy
