#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::proxy {
namespace {

using engineclient::enginetest::FixtureEngine;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using testing::RawExchange;
using testing::RunningProxy;

// An engine whose every answer is the given raw bytes, written after the request was read.
Reply RawReply(std::string bytes) {
  Reply r;
  // The client side checks what arrived.
  r.Raw = [bytes](netconn::Conn& c) { c.Write(bytes.data(), bytes.size()).IgnoreError(); };
  return r;
}

class ProxyTest : public ::testing::Test {
 protected:
  void StartEngine(httpclient::httptest::Handler h) {
    auto e = FixtureEngine::Start(std::move(h));
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = std::move(*e);
  }
  void StartProxy(RouterConfig cfg = {}) {
    cfg.Dialer = NewSocketDialer(engine_->Host(), "fixture");
    proxy_ = std::make_unique<RunningProxy>(std::move(cfg), dir_.Join("proxy.sock"));
    ASSERT_TRUE(proxy_->ok());
  }
  // The answer without the "Connection: close" line that every answer to these requests has.
  std::string Send(const std::string& bytes, bool half_close = false) {
    std::string got = RawExchange(dir_.Join("proxy.sock"), bytes, half_close);
    auto at = got.find("\r\nConnection: close\r\n");
    if (at != std::string::npos && at < got.find("\r\n\r\n")) got.erase(at, 19);
    return got;
  }
  static std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n";
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<FixtureEngine> engine_;
  std::unique_ptr<RunningProxy> proxy_;
};

// The engine's framing reaches the client where its body passes unchanged (a client may read
// the status only of sized answers), and an HTTP/1.0 client is answered in HTTP/1.0 framing:
// sized, or up to the connection's end, never in chunks.
TEST_F(ProxyTest, EngineAnswersReachTheClientStreamed) {
  struct Case {
    std::string name;
    std::string request;  // the client's request
    std::string engine;   // raw answer of the engine
    std::string expect;   // the exact answer the client reads
  };
  const std::string top = Get("/v1.43/containers/abc/top");
  const std::string top10 = "GET /v1.43/containers/abc/top HTTP/1.0\r\n\r\n";
  const std::vector<Case> cases = {
      {"length stays", top, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Engine: a\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Engine: a\r\n\r\nhello"},
      {"an error keeps its length", top, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nbad\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nbad\n"},
      {"no content keeps headers, no body", top, "HTTP/1.1 204 No Content\r\nX-Engine: b\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-Engine: b\r\n\r\n"},
      {"continue is dropped", top, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
      {"closed without answer", top, "", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
      {"close-delimited body becomes chunked", top, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked engine answer", top, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"},
      // A rewritten body is framed anew; one the rewriter leaves alone keeps the engine's length.
      {"rewritten", Get("/v1.43/version"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n26\r\n{\"Platform\":{\"Name\":\"Norvak Desktop\"}}\r\n0\r\n\r\n"},
      {"left alone by its rewriter", Get("/v1.43/containers/abc/json"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
      {"HTTP/1.0, sized", top10, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.0, chunked by the engine", top10,
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n\r\nabcde"},
      {"HTTP/1.0 kept alive", "GET /v1.43/containers/abc/top HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.0, answered by the proxy", "GET //containers/json HTTP/1.0\r\n\r\n", "",
       "HTTP/1.0 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /containers/json\r\n\r\n"},
  };
  std::string current;
  std::mutex m;
  StartEngine([&](const RecordedRequest&) {
    std::lock_guard l(m);
    return RawReply(current);
  });
  struct NoVersions : version::Loader {
    base::Result<std::shared_ptr<version::model::Versions>> Load() override { return base::Error::New("none"); }
  };
  RouterConfig cfg;
  cfg.Versions = std::make_shared<NoVersions>();
  StartProxy(std::move(cfg));
  for (const auto& c : cases) {
    {
      std::lock_guard l(m);
      current = c.engine;
    }
    // The server may close after the answer; only the bytes up to its end count.
    std::string got = Send(c.request, /*half_close=*/c.request.find("keep-alive") != std::string::npos);
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// Counts the writes that reach a client's connection.
class CountingConn : public netconn::PassThroughConn {
 public:
  CountingConn(std::shared_ptr<netconn::Conn> c, std::atomic<int>& writes)
      : PassThroughConn(std::move(c)), writes_(writes) {}
  base::Result<size_t> Write(const void* buf, size_t n) override {
    ++writes_;
    return PassThroughConn::Write(buf, n);
  }
  Conn* Unwrapped() override { return nullptr; }

 private:
  std::atomic<int>& writes_;
};

// The head of an answer leaves as soon as the engine has sent it, before a body that is still
// to come; a body the engine sent with its head leaves with it in one write: the client wakes
// once for the whole answer.
TEST_F(ProxyTest, TheHeadLeavesAtOnceAndABodyThatCameWithItInTheSameWrite) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string client_head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n";
  const std::string client_answer = client_head + "hello";
  // Reads until `until` has come, or to the end for "".
  auto read = [](netconn::Conn& c, std::string& got, const std::string& until) {
    char buf[4096];
    while (until.empty() || got.find(until) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) return;
      got.append(buf, *n);
    }
  };
  std::promise<void> go;
  std::shared_future<void> body_may_go = go.get_future().share();
  StartEngine([&](const RecordedRequest& req) {
    Reply r;
    const bool later = req.Target.ends_with("/later/top");
    r.Raw = [head, later, body_may_go](netconn::Conn& c) {
      if (!later) {
        std::string whole = head + "hello";
        c.Write(whole.data(), whole.size()).IgnoreError();
        return;
      }
      c.Write(head.data(), head.size()).IgnoreError();
      if (body_may_go.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
      c.Write("hello", 5).IgnoreError();
    };
    return r;
  });

  {
    RouterConfig cfg;
    cfg.Dialer = NewSocketDialer(engine_->Host(), "fixture");
    auto [handler, stop] = NewRouter(base::Context::Background(), std::move(cfg));
    Server server(handler);
    auto pair = netconn::NewSocketPair({"unix", "client"}, {"unix", "proxy"});
    ASSERT_TRUE(pair.ok());
    std::atomic<int> writes{0};
    std::shared_ptr<netconn::Conn> served = std::move(pair->second);
    base::Task serving("test-serve-one", [&server, &writes, served] {
      server.ServeOne(std::make_unique<CountingConn>(served, writes));
    });
    std::string req = Get("/v1.43/containers/whole/top");
    ASSERT_TRUE(pair->first->Write(req.data(), req.size()).ok());
    std::string got;
    read(*pair->first, got, "");
    serving.Join();
    stop();
    EXPECT_EQ(got, client_answer);
    EXPECT_EQ(writes.load(), 1);
  }

  StartProxy();
  auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + dir_.Join("proxy.sock"));
  ASSERT_TRUE(c.ok());
  // A proxy that holds the head back fails the test instead of hanging it.
  (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(20)).IgnoreError();
  std::string req = Get("/v1.43/containers/later/top");
  ASSERT_TRUE((*c)->Write(req.data(), req.size()).ok());
  std::string got;
  read(**c, got, "\r\n\r\n");
  EXPECT_EQ(got, client_head) << "the head waited for the body";
  go.set_value();
  read(**c, got, "");
  EXPECT_EQ(got, client_answer);
}

TEST_F(ProxyTest, RawStreamsCarryBothWaysWithHalfClose) {
  struct Case {
    std::string name;
    std::string request_rest;  // after the request line and Host
    std::string engine_head;   // the engine's answer before its raw output
  };
  const std::vector<Case> cases = {
      {"upgrade tcp", "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nContent-Type: application/vnd.raw-stream\r\nUpgrade: tcp\r\n\r\n"},
      {"upgrade h2c", "Connection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nContent-Type: application/vnd.raw-stream\r\nUpgrade: h2c\r\n\r\n"},
      // Engines that take the connection over without an upgrade answer 200 with no length;
      // their clients read what follows raw.
      {"hijacked multiplexed", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.norvak.multiplexed-stream\r\n\r\n"},
      {"hijacked raw", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.norvak.raw-stream\r\n\r\n"},
  };
  std::atomic<bool> engine_saw_end{false};
  std::string head;
  std::mutex m;
  StartEngine([&](const RecordedRequest&) {
    Reply r;
    std::lock_guard l(m);
    r.Raw = [&, head = head](netconn::Conn& c) {
      std::string out = head + "HELLO";
      c.Write(out.data(), out.size()).IgnoreError();  // the client side checks what arrived
      std::string in;
      char buf[256];
      while (true) {
        auto n = c.Read(buf, sizeof buf);
        if (!n.ok()) break;
        in.append(buf, *n);
      }
      engine_saw_end = true;
      // The engine's output goes on after the client ended its input.
      std::string tail = "[" + in + "]BYE";
      c.Write(tail.data(), tail.size()).IgnoreError();  // the client side checks what arrived
    };
    return r;
  });
  StartProxy();
  for (const auto& c : cases) {
    engine_saw_end = false;
    {
      std::lock_guard l(m);
      head = c.engine_head;
    }
    std::string got = Send("POST /v1.43/containers/c1/attach?stream=1&stdin=1 HTTP/1.1\r\nHost: api\r\n" +
                               c.request_rest + "stdin-bytes",
                           /*half_close=*/true);
    EXPECT_EQ(got, c.engine_head + "HELLO[stdin-bytes]BYE") << c.name;
    EXPECT_TRUE(engine_saw_end) << c.name;
  }
}

TEST_F(ProxyTest, RoutesByPathAlone) {
  StartEngine([](const RecordedRequest&) {
    Reply r;
    r.Body = "engine";
    return r;
  });
  StartProxy();
  struct Case {
    std::string target;
    std::string expect_head;  // the start of the answer
    bool reaches_engine;
  };
  const std::vector<Case> cases = {
      {"/desktop-diagnostics/ping", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"/v1.43/desktop-diagnostics/ping", "HTTP/1.1 200 OK\r\n", true},
      {"//containers/json?all=1", "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /containers/json?all=1\r\n", false},
      {"/containers/./x/../json", "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /containers/json\r\n", false},
      {"/v/containers/create", "HTTP/1.1 200 OK\r\n", true},
      {"/_ping", "HTTP/1.1 200 OK\r\n", true},
  };
  for (const auto& c : cases) {
    size_t before = engine_->Requests().size();
    std::string got = Send(Get(c.target));
    EXPECT_TRUE(got.starts_with(c.expect_head)) << c.target << "\n" << got;
    EXPECT_EQ(engine_->Requests().size(), before + (c.reaches_engine ? 1 : 0)) << c.target;
    if (c.reaches_engine) {
      EXPECT_EQ(engine_->Requests().back().Target, c.target);
    }
  }
}

class Refuser : public RequestRewriter {
 public:
  base::Error RequestRewrite(Request&) override { return NewErrorWithHttpStatusCode("no such image", 404); }
};

TEST_F(ProxyTest, RefusedRequestNeverReachesTheEngine) {
  StartEngine([](const RecordedRequest&) { return Reply{}; });
  RouterConfig cfg;
  cfg.PullApprover = std::make_shared<Refuser>();
  StartProxy(std::move(cfg));
  std::string got = Send(Get("/v1.43/images/create?fromImage=busybox"));
  EXPECT_EQ(got,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\nno such image\n");
  EXPECT_TRUE(engine_->Requests().empty());
}

class RefuseAll : public MountApprover {
 public:
  base::Error Approve(const base::Context&, const MountApproval& a) override {
    return base::Error::New("refused " + (a.Mounts.empty() ? std::string() : a.Mounts[0].Source));
  }
};

// Every spelling of a create that names a host folder meets the approver before the engine.
TEST_F(ProxyTest, EveryCreateRouteIsApproved) {
  StartEngine([](const RecordedRequest&) { return Reply{}; });
  RouterConfig cfg;
  cfg.MountApprover = std::make_shared<RefuseAll>();
  StartProxy(std::move(cfg));
  const std::string bind = R"({"HostConfig":{"Binds":["/mnt/host/c/x:/x"]}})";
  const std::string libpod = R"({"mounts":[{"destination":"/x","type":"bind","source":"/mnt/host/c/x"}]})";
  const std::string volume = R"({"Name":"v","Options":{"o":"bind","device":"/mnt/host/c/x"}})";
  const std::pair<std::string, std::string> cases[] = {
      {"/containers/create", bind},
      {"/v1.41/containers/create?name=a", bind},
      {"/containers/%63reate", bind},
      {"/libpod/containers/create", libpod},
      {"/v4.0.0/libpod/containers/create", libpod},
      {"/v5.1/libpod/pods/create", libpod},
      {"/v4.0.0/libpod/volumes/create", volume},
  };
  for (const auto& [target, body] : cases) {
    std::string got = Send("POST " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << target << "\n" << got;
    // The engine's own API answers its errors in its JSON form, which its client reads.
    const bool own = base::Contains(target, "/libpod/");
    EXPECT_TRUE(got.ends_with(own ? R"({"cause":"refused /mnt/host/c/x","message":"refused /mnt/host/c/x","response":500})"
                                    "\n"
                                  : "refused /mnt/host/c/x\n"))
        << target << "\n" << got;
    EXPECT_TRUE(base::Contains(got, own ? "Content-Type: application/json\r\n" : "Content-Type: text/plain"))
        << target << "\n" << got;
  }
  EXPECT_TRUE(engine_->Requests().empty());
}

TEST_F(ProxyTest, RequestBodiesStreamToTheEngine) {
  StartEngine([](const RecordedRequest& req) {
    Reply r;
    r.Body = std::to_string(req.Body.size()) + ":" + req.Header.Get("Transfer-Encoding");
    return r;
  });
  StartProxy();
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  // Announced length, and chunked with a client that waits for a continue answer.
  std::string got = Send("POST /images/load HTTP/1.1\r\nHost: api\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(got.ends_with("\r\n\r\n3145728:")) << got.substr(0, 200);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 100000) {
    std::string piece = body.substr(i, 100000);
    chunked += base::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  got = Send("POST /build HTTP/1.1\r\nHost: api\r\nConnection: close\r\nExpect: 100-continue\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_NE(got.find("3145728:chunked"), std::string::npos) << got.substr(0, 200);
  ASSERT_EQ(engine_->Requests().size(), 2u);
  EXPECT_EQ(engine_->Requests()[0].Body, body);
  EXPECT_EQ(engine_->Requests()[1].Body, body);
  EXPECT_EQ(engine_->Requests()[1].Header.Get("Expect"), "");
}

// Large answers reach the client whole in each of the engine's framings, and a client's kept
// connection carries its next request after them: the pieces are read and written in sizes of
// their own, never past the answer's end.
TEST_F(ProxyTest, LargeAnswersReachTheClientWholeInEveryFraming) {
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 300007) {
    std::string piece = body.substr(i, 300007);
    chunked += base::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string engine;  // the engine's raw answer
    std::string head;    // what the client reads before the body
    std::string tail;    // and after it
  };
  const std::string length = std::to_string(body.size());
  const std::vector<Case> cases = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
  };
  std::string current;
  std::mutex m;
  StartEngine([&](const RecordedRequest& req) {
    if (req.Target.ends_with("/_ping")) {
      Reply r;
      r.Body = "OK";
      return r;
    }
    std::lock_guard l(m);
    return RawReply(current);
  });
  RouterConfig cfg;
  cfg.KeptEngineConnections = std::make_shared<IdleEngineConns>(2);
  StartProxy(std::move(cfg));
  for (const auto& c : cases) {
    {
      std::lock_guard l(m);
      current = c.engine;
    }
    // Two requests on one connection: the large answer, then a ping after it.
    std::string got = RawExchange(dir_.Join("proxy.sock"),
                                  "GET /v1.43/images/get HTTP/1.1\r\nHost: api\r\n\r\n" + Get("/v1.43/_ping"));
    ASSERT_TRUE(got.starts_with(c.head)) << c.name << ": " << got.substr(0, 200);
    std::string rest = got.substr(c.head.size());
    if (c.name == "chunked") {
      // The proxy may cut the chunks elsewhere; the bytes they carry are the engine's.
      std::string data;
      while (true) {
        size_t eol = rest.find("\r\n");
        ASSERT_NE(eol, std::string::npos) << c.name;
        const size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
        ASSERT_GE(rest.size(), eol + 2 + n + 2) << c.name;
        data += rest.substr(eol + 2, n);
        rest.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
      EXPECT_TRUE(data == body) << c.name << ": " << data.size() << " bytes";
    } else {
      ASSERT_TRUE(rest.starts_with(body)) << c.name;
      rest.erase(0, body.size());
    }
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << rest.substr(0, 200);
    EXPECT_TRUE(rest.ends_with("\r\n\r\nOK")) << c.name << ": " << rest.substr(0, 200);
  }
}

TEST_F(ProxyTest, LockHoldsStartsOnlyUntilUnlock) {
  StartEngine([](const RecordedRequest& req) {
    Reply r;
    // A start is preceded by an inspection of the container.
    if (req.Target == "/containers/abc/json") r.Body = R"({"Id":"abc"})";
    return r;
  });
  auto lock = std::make_shared<lock::Handler>();
  RouterConfig cfg;
  cfg.RouteLocker = lock;
  StartProxy(std::move(cfg));
  lock->Lock();
  auto start = std::async(std::launch::async, [&] { return Send(Get("/v1.43/containers/abc/start")); });
  // Other requests pass while the start waits.
  EXPECT_TRUE(Send(Get("/v1.43/containers/json")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (const auto& r : engine_->Requests()) EXPECT_EQ(r.Target, "/v1.43/containers/json");
  lock->Unlock();
  EXPECT_TRUE(start.get().starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(engine_->Requests().back().Target, "/v1.43/containers/abc/start");
}

// Records the volumes of each start and refuses those holding a given host folder.
class RecordingVolumes : public VolumeApprover {
 public:
  base::Error Approve(const base::Context&, const std::vector<Volume>& volumes) override {
    std::lock_guard l(m);
    seen.clear();
    for (const auto& v : volumes) {
      seen.push_back(v.Host + " " + v.Destination + " " + v.Option);
      if (!refuse.empty() && v.Host == refuse) return base::Error::New("not shared: " + v.Host);
    }
    return {};
  }
  std::mutex m;
  std::vector<std::string> seen;
  std::string refuse;
};

// A start's check covers the folders behind named volumes and those of the containers it
// takes volumes from (each once, an unknown one skipped), not only its own binds.
TEST_F(ProxyTest, StartCheckFollowsNamedVolumesAndVolumesFrom) {
  StartEngine([](const RecordedRequest& req) {
    Reply r;
    if (req.Target == "/containers/abc/json") {
      r.Body = R"({"Id":"abc","Name":"/abc","HostConfig":{"Binds":["/host_mnt/c/src:/src:ro","data:/data",)"
               R"("devvol:/dev"],"VolumesFrom":["other:ro","missing"]}})";
    } else if (req.Target == "/containers/other/json") {
      r.Body = R"({"Id":"o1","HostConfig":{"Mounts":[{"Type":"bind","Source":"/host_mnt/c/shared","Target":"/shared"},)"
               R"({"Type":"volume","Source":"data","Target":"/v"}],"VolumesFrom":["abc"]}})";
    } else if (req.Target == "/volumes/data") {
      r.Body = R"({"Name":"data","Driver":"local","Options":{}})";
    } else if (req.Target == "/volumes/devvol") {
      r.Body = R"({"Name":"devvol","Driver":"local","Options":{"type":"none","o":"bind","device":"/host_mnt/c/vol"}})";
    } else if (req.Target.ends_with("/json")) {
      r.Status = 404;
      r.Body = R"({"message":"no such container"})";
    }
    return r;
  });
  auto volumes = std::make_shared<RecordingVolumes>();
  RouterConfig cfg;
  cfg.VolumeApprovers = {volumes};
  StartProxy(std::move(cfg));
  const std::string first = Send(Get("/v1.43/containers/abc/start"));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
  // A named volume without a host folder is kept, with no host path.
  EXPECT_EQ(volumes->seen, (std::vector<std::string>{R"(C:\src /src ro)", " /data ", R"(C:\vol /dev )",
                                                     R"(C:\shared /shared )"}));
  EXPECT_EQ(engine_->Requests().back().Target, "/v1.43/containers/abc/start");

  // A folder that only comes through another container is still checked.
  volumes->refuse = R"(C:\shared)";
  const size_t before = engine_->Requests().size();
  std::string got = Send(Get("/v1.43/containers/abc/start"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_NE(got.find(R"(Mounts denied: not shared: C:\shared)"), std::string::npos) << got;
  for (size_t i = before; i < engine_->Requests().size(); i++) {
    EXPECT_FALSE(engine_->Requests()[i].Target.ends_with("/start"));
  }
}

// A route's expression is made at the first request that may match it: requests that reach a
// fresh proxy together each still take their route's check.
TEST_F(ProxyTest, FirstRequestsTogetherEachTakeTheirTemplatedRoute) {
  StartEngine([](const RecordedRequest& req) {
    Reply r;
    if (req.Target.ends_with("/json")) r.Body = R"({"Id":"abc","HostConfig":{"Binds":["/host_mnt/c/src:/src"]}})";
    return r;
  });
  auto volumes = std::make_shared<RecordingVolumes>();
  volumes->refuse = R"(C:\src)";
  RouterConfig cfg;
  cfg.VolumeApprovers = {volumes};
  StartProxy(std::move(cfg));
  std::vector<std::future<std::string>> answers;
  for (const char* target : {"/v1.43/containers/a/start", "/containers/b/start", "/v1.41/containers/c/start",
                             "/containers/d/start", "/v1.43/containers/e/start", "/containers/f/start"}) {
    answers.push_back(std::async(std::launch::async, [this, target] { return Send(Get(target)); }));
  }
  for (auto& a : answers) {
    const std::string got = a.get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
    EXPECT_NE(got.find(R"(Mounts denied: not shared: C:\src)"), std::string::npos) << got;
  }
  for (const auto& r : engine_->Requests()) EXPECT_FALSE(r.Target.ends_with("/start")) << r.Target;
}

TEST_F(ProxyTest, StoppedRouterAnswersEmptyWithoutTheEngine) {
  StartEngine([](const RecordedRequest&) { return Reply{}; });
  StartProxy();
  proxy_->StopRouter();
  EXPECT_EQ(Send(Get("/v1.43/containers/json")), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(engine_->Requests().empty());
}

TEST_F(ProxyTest, ClientLeavingEndsAFollowedStreamOnCancellableRoutes) {
  std::promise<void> engine_saw_end;
  StartEngine([&](const RecordedRequest&) {
    Reply r;
    r.Raw = [&](netconn::Conn& c) {
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nline\n\r\n";
      c.Write(head.data(), head.size()).IgnoreError();  // the client side checks what arrived
      char buf[64];
      while (c.Read(buf, sizeof buf).ok()) {
      }
      engine_saw_end.set_value();
    };
    return r;
  });
  StartProxy();
  auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + dir_.Join("proxy.sock"));
  ASSERT_TRUE(c.ok());
  std::string req = Get("/v1.43/containers/abc/logs?follow=1");
  ASSERT_TRUE((*c)->Write(req.data(), req.size()).ok());
  std::string got;
  char buf[256];
  while (!base::Contains(got, "line\n")) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  (*c)->Close().IgnoreError();
  // The engine sees the end of its request stream; without it this waits for ever.
  engine_saw_end.get_future().wait();
}

// A client of a cancellable route that goes as soon as it has the whole answer (its
// connection ends with the answer) cancels nothing: that is no hang-up.
TEST_F(ProxyTest, AClientLeavingWithTheWholeAnswerCancelsNothing) {
  (void)logger::testing::CapturedLog::Get();
  StartEngine([](const RecordedRequest&) {
    Reply r;
    r.Body = R"({"StatusCode":0})";
    return r;
  });
  StartProxy();
  const std::string url = "/v1.43/containers/done/wait";
  // The client's leave races the handler's end: many rounds give it its chances.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(Send(Get(url)).starts_with("HTTP/1.1 200 OK")) << "no answer";
  auto& log = logger::testing::CapturedLog::Get();
  EXPECT_TRUE(testmain::WaitUntil([&] { return log.Matching("<< GET " + url).size() >= kRounds; }));
  EXPECT_TRUE(log.Matching("Context canceled, closing connection for \"" + url).empty());
}

// With kept engine connections: requests without a body share them, the client's own
// "Connection: close" stays on its side, a kept connection the engine has closed is replaced
// without the client noticing, and what may not be sent twice (a body, a POST, an upgrade)
// never goes on a kept connection.
TEST_F(ProxyTest, KeptEngineConnectionsCarryBodilessCallsAndNothingGoesTwice) {
  std::atomic<bool> close_after{false};
  StartEngine([&](const RecordedRequest&) {
    if (!close_after) {
      Reply r;
      r.Body = "ok";
      return r;
    }
    // Answers with keep-alive, then drops the connection as an engine's idle timeout does.
    return RawReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RouterConfig cfg;
  cfg.KeptEngineConnections = std::make_shared<IdleEngineConns>(2);
  StartProxy(std::move(cfg));
  auto answered = [](const std::string& got) { return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok"); };

  for (int i = 0; i < 3; i++) ASSERT_TRUE(answered(Send(Get("/v1.43/_ping")))) << i;
  EXPECT_EQ(engine_->server().Connections(), 1);
  for (const auto& r : engine_->Requests()) EXPECT_EQ(r.Header.Get("Connection"), "") << r.Target;

  struct Step {
    std::string name;
    std::string request;
    int new_connections;  // the engine's connections this step opens
  };
  const std::vector<Step> steps = {
      // The one kept from the calls above is closed now: the GET goes again on a new one.
      {"GET on a closed kept connection", Get("/v1.43/networks"), 1},
      {"GET again", Get("/v1.43/plugins"), 1},
      {"POST without a body",
       "POST /v1.43/containers/abc/kill HTTP/1.1\r\nHost: api\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 1},
      {"POST with a body",
       "POST /v1.43/networks/create HTTP/1.1\r\nHost: api\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 1},
      {"upgrade",
       "GET /v1.43/grpc HTTP/1.1\r\nHost: api\r\nUpgrade: h2c\r\nConnection: Upgrade, close\r\n\r\n", 1},
  };
  Send(Get("/v1.43/_ping"));  // leaves a kept connection that the engine then closes
  close_after = true;
  Send(Get("/v1.43/_ping"));
  for (const auto& step : steps) {
    const int connections = engine_->server().Connections();
    const size_t requests = engine_->Requests().size();
    std::string got = Send(step.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << step.name << ": " << got;
    EXPECT_EQ(engine_->server().Connections() - connections, step.new_connections) << step.name;
    // Each call reaches the engine exactly once.
    EXPECT_EQ(engine_->Requests().size() - requests, 1u) << step.name;
  }
  const auto all = engine_->Requests();
  EXPECT_EQ(all.back().Header.Get("Connection"), "Upgrade, close");
}

// A kept connection whose far end fell silent (a stopped VM's network neither answers nor
// closes) keeps a request only for the pool's while: it then goes once more on a new
// connection. Once the owner has emptied the pool, the next request opens a new one at once,
// and a connection that was in use meanwhile is not kept after its answer.
TEST_F(ProxyTest, AKeptConnectionThatFellSilentIsLeftForANewOne) {
  std::atomic<bool> silent{false}, held{false};
  std::promise<void> forgotten;
  std::shared_future<void> forgottenSeen = forgotten.get_future().share();
  StartEngine([&](const RecordedRequest&) {
    Reply r;
    if (held.exchange(false)) forgottenSeen.wait();
    if (silent.exchange(false)) {
      // Says nothing until the proxy gives the connection up.
      r.Raw = [](netconn::Conn& conn) {
        char buf[256];
        while (conn.Read(buf, sizeof buf).ok()) {
        }
      };
      return r;
    }
    r.Body = "ok";
    return r;
  });
  auto kept = std::make_shared<IdleEngineConns>(2, std::chrono::milliseconds(200));
  RouterConfig cfg;
  cfg.KeptEngineConnections = kept;
  StartProxy(std::move(cfg));
  auto answered = [](const std::string& got) { return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok"); };

  ASSERT_TRUE(answered(Send(Get("/v1.43/_ping"))));
  silent = true;
  ASSERT_TRUE(answered(Send(Get("/v1.43/containers/json"))));
  EXPECT_EQ(engine_->server().Connections(), 2);
  EXPECT_EQ(engine_->Requests().size(), 3u) << "the silent connection's request, then the same on a new one";

  kept->Forget();
  ASSERT_TRUE(answered(Send(Get("/v1.43/_ping"))));
  EXPECT_EQ(engine_->server().Connections(), 3);
  EXPECT_EQ(engine_->Requests().size(), 4u);

  held = true;
  std::string during;
  base::Task inUse("in-use", [&] { during = Send(Get("/v1.43/info")); });
  ASSERT_TRUE(testmain::WaitUntil([&] { return engine_->Requests().size() == 5; }));
  kept->Forget();
  forgotten.set_value();
  inUse.Join();
  EXPECT_TRUE(answered(during)) << during;
  ASSERT_TRUE(answered(Send(Get("/v1.43/_ping"))));
  EXPECT_EQ(engine_->server().Connections(), 4);
}

// Closing the server while a request waits on an engine that never answers: Close must
// cut the engine connection instead of waiting for the answer for ever.
TEST(ProxyServerTest, CloseEndsRequestsWaitingOnASilentEngine) {
  platform::testing::TempDir dir;
  auto upstream = socket::ListenUnix("unix://" + dir.Join("engine.sock"));
  ASSERT_TRUE(upstream.ok()) << upstream.error().Message();
  std::promise<void> request_arrived;
  std::unique_ptr<netconn::Conn> held;
  base::Task silent("silent-engine", [&] {
    auto c = (*upstream)->Accept(base::Context::Background());
    if (!c.ok()) return;
    std::string got;
    char buf[1024];
    while (!base::Contains(got, "\r\n\r\n")) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    held = std::move(*c);
    request_arrived.set_value();
  });
  auto pass = NewPassthrough(NewSocketDialer(dir.Join("engine.sock"), "silent"), {});
  auto server = std::make_unique<testing::RunningServer>(
      [pass](ResponseWriter& w, Request& r) { pass->HandleHTTP(w, r).IgnoreError(); }, dir.Join("proxy.sock"));
  ASSERT_TRUE(server->ok());
  auto client = socket::DialUnixConn(base::Context::Background(), "unix://" + dir.Join("proxy.sock"));
  ASSERT_TRUE(client.ok());
  std::string req = "GET /v1.43/containers/json HTTP/1.1\r\nHost: api\r\n\r\n";
  ASSERT_TRUE((*client)->Write(req.data(), req.size()).ok());
  request_arrived.get_future().wait();

  auto closed = std::async(std::launch::async, [&] { server.reset(); });
  if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Nothing can unwind a server stuck in Close; end the run instead of hanging it.
    std::fprintf(stderr, "Server::Close still waits on the silent engine\n");
    std::abort();
  }
  closed.get();
  (*client)->Close().IgnoreError();  // teardown: both ends are cut already
  (*upstream)->Close().IgnoreError();
  silent.Join();
}

TEST(AnonymizeURLTest, HidesQueriesWithCredentials) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"/images/create?fromImage=x", "/images/create?fromImage=x"},
           {"/auth?username=me&x=1", "/auth?[REDACTED]"},
           {"/x?a=1&password=p?q", "/x?[REDACTED]"},
           {"/x?Password=1", "/x?Password=1"},
           {"/password/x", "/password/x"},
       }) {
    EXPECT_EQ(AnonymizeURL(c.in), c.out) << c.in;
  }
}

TEST(CleanPathTest, MatchesTheRoutersCleaning) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", "/"},
                                         {"/", "/"},
                                         {"//a", "/a"},
                                         {"/a/./b", "/a/b"},
                                         {"/a/../../b", "/b"},
                                         {"/containers/", "/containers/"},
                                         {"/a//b/", "/a/b/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace norvak::proxy
