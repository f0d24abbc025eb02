/*
 * Drives the client against in-process servers: a handler sees what arrived and returns a Reply,
 * which is framed for it or written byte by byte through Raw. Requests mostly go through Client to
 * a Transport and its dial function, and the tests judge both ends: the answer read here, and the
 * requests and connections the server counted. The TLS tests share a fixture that makes its own
 * authority and certificates, and the proxy tests use environment variables or a real tinyproxy.
 * Waits are arranged with promises, deadlines and polling, since the handlers run while the test's
 * thread waits in the client.
 */
#include "common/pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::httpclient {
namespace {

using httptest::RecordedRequest;
using httptest::Reply;
using httptest::Server;

// The handler runs on another thread while the test's thread waits in the client, so whatever it
// captures by reference has to be declared before the server and outlive it.
std::unique_ptr<Server> StartServer(httptest::Handler h, httptest::Options o = {}) {
  auto s = Server::Start(std::move(h), std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

// Keys in any case name one field; a key that is not a token is kept as written.
TEST(Header, KeysInAnyCaseNameOneField) {
  Header h;
  h.Set("desktop-session-id", "a");
  h.Add("DESKTOP-SESSION-ID", "b");
  h.Add("Desktop-Session-Id", "c");
  h.Set("content-type", "text/plain");
  // Set in another case replaces the value stored three lines of calls earlier under the same
  // field: one value is left, "application/json". Add, in contrast, appended "b" and "c" behind
  // "a".
  h.Set("Content-Type", "application/json");
  // A space is not a token character, so this key skips the canonical form and its lookups are
  // exact: "a b" is found, "A B" is not.
  h.Set("a b", "spaced");
  EXPECT_EQ(h.Values("Desktop-session-Id"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(h.Values("Content-Type").size(), 1u);
  EXPECT_EQ(h.Get("a b"), "spaced");
  EXPECT_FALSE(h.Has("A B"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.entries()) keys.push_back(k);
  // The map orders its keys by byte, and capitals come before small letters, so "a b" stands last
  // although it would come first in a dictionary.
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "Desktop-Session-Id", "a b"}));
  h.Del("desktop-SESSION-id");
  EXPECT_FALSE(h.Has("Desktop-Session-Id"));
  EXPECT_EQ(h.Get("Desktop-Session-Id"), "");
}

RequestPtr NewReq(std::string_view method, const std::string& url, Body body = nullptr,
                  base::Context ctx = base::Context::Background()) {
  auto r = NewRequestWithContext(ctx, method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Reading to the end is what gives the connection back to the pool, so tests that count
// connections depend on this helper and not just on the text it returns. A failed read is recorded
// as a test failure and gives "".
std::string MustReadAll(const ResponsePtr& resp) {
  auto body = ReadAll(*resp->Body);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  resp->Body->Close().IgnoreError();
  return body.ok() ? *body : "";
}

Reply Text(std::string body, int status = 200) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Compresses in a single deflate call, which works only when the output buffer holds the whole
// result. Adding 16 to the window bits asks zlib for a gzip wrapper in place of its own. That
// wrapper is 18 bytes against 6, which the 64 bytes on top of compressBound cover.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  // The cast is for zlib's non-const input pointer; deflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is what was really produced, and anything
  // behind it would be sent as part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Transport, GetOverTCPAndUnixSocket) {
  platform::testing::TempDir dir;
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    httptest::Options opts;
    if (unix_socket) opts.unix_path = dir.Join("s.sock");
    auto srv = StartServer([](const RecordedRequest&) {
      Reply r = Text("hello");
      r.Headers = {{"X-Answer", "42"}};
      return r;
    }, opts);
    auto tr = std::make_shared<Transport>();
    if (unix_socket) {
      std::string path = srv->Addr();
      // The network and address derived from the URL are ignored: whatever host the request names,
      // the connection goes to the socket. The path is captured by value, so the function does not
      // depend on the local variable.
      tr->DialContext = [path](const base::Context& ctx, const std::string&, const std::string&) {
        return NetDialer()(ctx, "unix", path);
      };
    }
    Client c;
    c.Transport = tr;
    auto req = NewReq("GET", srv->URL() + "/a/b?x=1");
    req->Header.Set("X-Custom", "v");
    auto resp = c.Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
    EXPECT_EQ((*resp)->Status, "200 OK");
    EXPECT_EQ((*resp)->Header.Get("x-answer"), "42");
    EXPECT_EQ((*resp)->ContentLength, 5);
    EXPECT_EQ(MustReadAll(*resp), "hello");
    auto recorded = srv->Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].Target, "/a/b?x=1");
    EXPECT_EQ(recorded[0].Header.Get("X-Custom"), "v");
    EXPECT_FALSE(recorded[0].Header.Get("User-Agent").empty());
    // The test never set this header: the transport adds it by itself while DisableCompression is
    // off. The answer came uncompressed all the same, which is why its ContentLength is still the
    // 5 bytes of "hello".
    EXPECT_EQ(recorded[0].Header.Get("Accept-Encoding"), "gzip");
  }
}

TEST(Transport, KeepAliveReusesConnectionsWithinLimits) {
  auto srv = StartServer([](const RecordedRequest&) { return Text("body"); });
  struct Case {
    const char* name;
    bool disable_keep_alives;
    bool close_early;  // close the body before reading it
    int want_connections;
  };
  // Three requests per case. Bodies read to their end hand one connection on, so 1 is opened;
  // without keep-alive, or with bodies closed while unread, no connection can be used again and
  // each request opens its own, so 3.
  for (const Case& tc : {Case{"reused", false, false, 1}, Case{"disabled", true, false, 3},
                         Case{"closed before the end", false, true, 3}}) {
    SCOPED_TRACE(tc.name);
    // The server is shared by the cases and its count keeps growing, so each case compares against
    // the count it started from.
    int before = srv->Connections();
    auto tr = std::make_shared<Transport>();
    tr->DisableKeepAlives = tc.disable_keep_alives;
    Client c;
    c.Transport = tr;
    for (int i = 0; i < 3; ++i) {
      auto resp = c.Do(NewReq("GET", srv->URL() + "/"));
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      if (tc.close_early) {
        (*resp)->Body->Close().IgnoreError();
      } else {
        EXPECT_EQ(MustReadAll(*resp), "body");
      }
    }
    EXPECT_EQ(srv->Connections() - before, tc.want_connections);
  }
}

TEST(Transport, IdleConnectionsAreBoundedAndExpire) {
  auto srv = StartServer([](const RecordedRequest&) { return Text("x"); });
  auto tr = std::make_shared<Transport>();
  tr->MaxIdleConnsPerHost = 1;
  Client c;
  c.Transport = tr;
  // Two answers open at once need two connections; only one may stay idle.
  auto a = c.Do(NewReq("GET", srv->URL() + "/"));
  auto b = c.Do(NewReq("GET", srv->URL() + "/"));
  ASSERT_TRUE(a.ok() && b.ok());
  MustReadAll(*a);
  // The first body read to its end has already filled the one idle place of this host, so the
  // connection of the second is closed instead of kept and the count stays 1.
  MustReadAll(*b);
  EXPECT_EQ(tr->IdleCount(), 1u);
  tr->CloseIdleConnections();
  EXPECT_EQ(tr->IdleCount(), 0u);

  // Settings are read at each request, so a transport already in use takes the new limit from its
  // next request on.
  tr->IdleConnTimeout = std::chrono::milliseconds(50);
  MustReadAll(*c.Do(NewReq("GET", srv->URL() + "/")));
  // No further request is made here: the idle connection has to leave the pool through the passing
  // of time alone, hence the polling.
  EXPECT_TRUE(testmain::WaitUntil([&] { return tr->IdleCount() == 0; }));
}

TEST(Transport, StaleIdleConnectionIsReplaced) {
  // The server closes every connection after its answer, without saying so.
  auto srv = StartServer([](const RecordedRequest&) {
    Reply r;
    r.Raw = [](netconn::Conn& conn) {
      // The length lets the client find the end of the body without seeing the connection close,
      // and no "Connection: close" warns it, so it has reason to keep the connection.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      conn.Write(out.data(), out.size()).IgnoreError();
    };
    return r;
  });
  Client c;
  c.Transport = std::make_shared<Transport>();
  // The first round leaves a connection the server has closed; the second and third start with
  // such a connection at hand and must still succeed on a new one.
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Do(NewReq("GET", srv->URL() + "/"));
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Message();
    EXPECT_EQ(MustReadAll(*resp), "ok");
  }
}

TEST(Transport, RequestBodies) {
  auto srv = StartServer([](const RecordedRequest& r) { return Text(r.Body); });
  // A body type the client does not know, so its length cannot be told in advance and it has to be
  // sent chunked. It gives one byte per Read: left goes 3, 2, 1 for three times "a", and at 0 the
  // read reports the end.
  struct StreamBody : ReadCloser {
    int left = 3;
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (left-- == 0) return base::ErrEOF;
      buf[0] = 'a';
      (void)n;
      return size_t{1};
    }
    base::Error Close() override { return {}; }
  };
  struct Case {
    const char* name;
    std::string method;
    Body body;
    std::string want_body, want_length, want_encoding;
  };
  // A string body brings its length, here 7 bytes for {"a":1}. Without a body the method decides:
  // POST states a length of 0, while GET sends neither header.
  for (const auto& tc : {Case{"known length", "POST", StringBody("{\"a\":1}"), "{\"a\":1}", "7", ""},
                         Case{"streamed", "PUT", std::make_shared<StreamBody>(), "aaa", "", "chunked"},
                         Case{"POST without body", "POST", nullptr, "", "0", ""},
                         Case{"GET without body", "GET", nullptr, "", "", ""}}) {
    SCOPED_TRACE(tc.name);
    Client c;
    auto resp = c.Do(NewReq(tc.method, srv->URL() + "/", tc.body));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(MustReadAll(*resp), tc.want_body);
    // The cases run one after another and this answer has been read, so the newest record is the
    // request of this case.
    auto last = srv->Requests().back();
    EXPECT_EQ(last.Header.Get("Content-Length"), tc.want_length);
    EXPECT_EQ(last.Header.Get("Transfer-Encoding"), tc.want_encoding);
  }
}

TEST(Transport, ABodyThatFailsEndsTheRequestWithItsError) {
  // The server waits for the rest of the chunked body, which never comes.
  auto srv = StartServer([](const RecordedRequest& r) { return Text(r.Body); });
  const base::Error broken = base::Error::New("archive source broke");
  // Gives two bytes and then its own error, so the failure comes in the middle of sending, after
  // part of the chunked body may already be on its way.
  struct FailingBody : ReadCloser {
    base::Error err;
    int left = 2;
    base::Result<size_t> Read(char* buf, size_t) override {
      if (left-- == 0) return err;
      buf[0] = 'a';
      return size_t{1};
    }
    base::Error Close() override { return {}; }
  };
  auto body = std::make_shared<FailingBody>();
  body->err = broken;
  auto req = NewReq("POST", srv->URL() + "/", body);
  // A limit for the case where the body's failure does not end the request: the server would wait
  // for more chunks and the client for an answer. The error would then be the deadline's and the
  // check for the body's error below would fail.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  req->Ctx = ctx;
  Client c;
  auto resp = c.Do(req);
  cancel();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), broken)) << resp.error().Message();
}

TEST(Transport, GzipAnswersAreDecompressedUnlessSwitchedOff) {
  const std::string text(10000, 'z');
  auto srv = StartServer([&](const RecordedRequest& r) {
    Reply reply = Text(text);
    // Compresses only when asked, so with compression off the same handler sends plain text, and
    // the two runs differ just in what the transport asked for.
    if (r.Header.Get("Accept-Encoding") == "gzip") {
      reply.Body = Gzip(text);
      reply.Headers = {{"Content-Encoding", "gzip"}};
    }
    return reply;
  });
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "compression off" : "compression on");
    auto tr = std::make_shared<Transport>();
    tr->DisableCompression = disable;
    Client c;
    c.Transport = tr;
    auto resp = c.Do(NewReq("GET", srv->URL() + "/"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->Uncompressed, !disable);
    // Absent in both runs for different reasons: with compression on, the transport removes the
    // header along with the encoding it has undone; with it off, the server never sent one.
    EXPECT_EQ((*resp)->Header.Has("Content-Encoding"), false);
    EXPECT_EQ(MustReadAll(*resp), text);
  }
}

TEST(Client, RedirectPolicy) {
  auto srv = StartServer([](const RecordedRequest& r) {
    if (r.Target == "/old") {
      Reply reply = Text("", 302);
      reply.Headers = {{"Location", "/new"}};
      return reply;
    }
    // The method is echoed so that the test can see what the redirect made of it: a POST answered
    // with 302 arrives at /new as a GET, giving "new:GET".
    return Text("new:" + r.Method);
  });
  {
    SCOPED_TRACE("followed by default, POST becomes GET");
    Client c;
    auto resp = c.Do(NewReq("POST", srv->URL() + "/old", StringBody("x")));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(MustReadAll(*resp), "new:GET");
  }
  {
    SCOPED_TRACE("the hook keeps the redirect answer");
    Client c;
    c.CheckRedirect = [](const Request&, const std::vector<RequestPtr>&) { return ErrUseLastResponse; };
    auto resp = c.Do(NewReq("GET", srv->URL() + "/old"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // The policy's special error is not passed on as a failure: Do succeeds with the 302 itself,
    // its Location header unfollowed.
    EXPECT_EQ((*resp)->StatusCode, 302);
    EXPECT_EQ((*resp)->Header.Get("Location"), "/new");
  }
  {
    SCOPED_TRACE("the hook refuses");
    Client c;
    const auto refused = base::Error::New("no redirects here");
    c.CheckRedirect = [&](const Request&, const std::vector<RequestPtr>& via) {
      // The hook is asked before the second request goes out, so the list holds just the original
      // POST to /old.
      EXPECT_EQ(via.size(), 1u);
      return refused;
    };
    auto resp = c.Do(NewReq("POST", srv->URL() + "/old"));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), refused));
    // The message joins two requests: the method is that of the original one, written "Post",
    // while the URL is the redirect's target that was refused.
    EXPECT_EQ(resp.error().Message(), "Post \"" + srv->URL() + "/new\": no redirects here");
  }
}

TEST(Client, CancellationEndsARequestInFlight) {
  std::promise<void> got_request;
  auto got = got_request.get_future().share();
  // A promise may be set once and throws on a second time, so the first connection of a round
  // takes this flag and later ones leave the promise alone. Each round clears it together with
  // installing a new promise.
  std::atomic<bool> once{false};
  // Answers the head and a first piece of the body, then stalls until the client gives up.
  auto srv = StartServer([&](const RecordedRequest& r) {
    Reply reply;
    std::string head;
    if (r.Target == "/partial") head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst";
    // A body that ends with its connection: only the cancellation ends it here.
    if (r.Target == "/until-close") head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst";
    // The head is copied because this function runs after the handler has returned and its locals
    // are gone; the flag and the promise belong to the test and are reached by reference.
    reply.Raw = [&, head](netconn::Conn& conn) {
      // For /stall the head is empty and nothing is written, so the client is still waiting for an
      // answer when the promise is set. The other targets have sent their first piece by then.
      if (!head.empty()) conn.Write(head.data(), head.size()).IgnoreError();
      if (!once.exchange(true)) got_request.set_value();
      char buf[64];
      // Keeps the connection open and silent until the client's side goes away; returning earlier
      // would end the stream and hide whether the cancellation did it.
      while (conn.Read(buf, sizeof(buf)).ok()) {
      }
    };
    return reply;
  });
  // A conn without a descriptor (an in-process pair, a multiplexed channel) is cut by its
  // deadline instead of a shutdown.
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "waiting for the answer on a conn without a descriptor" : "waiting for the answer");
    once = false;
    std::promise<void> again;
    got_request = std::move(again);
    // The future belongs to the promise it was taken from, so it has to be fetched again after the
    // exchange; the old one is already fulfilled and would let the canceller run too early.
    got = got_request.get_future().share();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels only once the server holds the request, so the cancellation meets a client waiting
    // for its answer and not one still dialling.
    std::thread canceller([&, cancel = cancel] {
      got.wait();
      cancel();
    });
    Client c;
    if (opaque) {
      auto tr = std::make_shared<Transport>();
      tr->DialContext = [](const base::Context& ctx, const std::string& network,
                           const std::string& addr) -> base::Result<std::unique_ptr<netconn::Conn>> {
        auto conn = NetDialer()(ctx, network, addr);
        if (!conn.ok()) return conn.error();
        return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::PassThroughConn>(std::move(*conn)));
      };
      c.Transport = tr;
    }
    auto resp = c.Do(NewReq("GET", srv->URL() + "/stall", nullptr, ctx));
    // Joined before the assertions, which leave the function when they fail: destroying a thread
    // that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
    EXPECT_NE(base::As<URLError>(resp.error()), nullptr);
  }
  for (const char* target : {"/partial", "/until-close"}) {
    SCOPED_TRACE(std::string("reading the body of ") + target);
    once = false;
    std::promise<void> again;
    got_request = std::move(again);
    auto got2 = got_request.get_future();
    // The time covers the whole request. The head and "first" come at once and use little of it;
    // the rest runs out during the second Read.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    Client c;
    auto resp = c.Do(NewReq("GET", srv->URL() + target, nullptr, ctx));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    got2.wait();
    char buf[16];
    auto first = (*resp)->Body->Read(buf, sizeof(buf));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::string(buf, *first), "first");
    auto next = (*resp)->Body->Read(buf, sizeof(buf));
    ASSERT_FALSE(next.ok());
    // For /until-close the end of the connection is also the regular end of the body, so cutting
    // the connection must not be reported as ErrEOF. For /partial, 95 of the 100 announced bytes
    // are still owed.
    EXPECT_TRUE(base::Is(next.error(), base::ErrDeadlineExceeded)) << next.error().Message();
    cancel();
  }
}

// Bodies of every framing arrive whole, read in the caller's pieces; a connection whose body
// had a length serves the next request.
TEST(Transport, BodiesOfEveryFraming) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // Makes misplaced data visible: i * 7 alone repeats every 256 bytes, and i / 4096 shifts each
  // block by one. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 as a char, so exchanging
  // two neighbouring blocks changes the result.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto srv = StartServer([&](const RecordedRequest& r) {
    Reply reply;
    reply.Body = big;
    if (r.Target == "/chunked") reply.Chunked = true;
    if (r.Target == "/until-close") {
      reply.Raw = [&](netconn::Conn& conn) {
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        conn.Write(head.data(), head.size()).IgnoreError();
        conn.Write(big.data(), big.size()).IgnoreError();
      };
    }
    return reply;
  });
  Client c;
  // The order matters for the count below: /length twice shows the connection being used again,
  // /chunked follows on it, and /until-close has to be last because it uses the connection up.
  for (const char* target : {"/length", "/length", "/chunked", "/until-close"}) {
    SCOPED_TRACE(target);
    auto resp = c.Do(NewReq("GET", srv->URL() + target));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string got;
    // This size does not divide the body: 3145735 bytes are 31 full buffers and 45735 bytes more,
    // so a read has to cope with a shorter last piece.
    char buf[100 * 1000];
    for (;;) {
      auto n = (*resp)->Body->Read(buf, sizeof(buf));
      if (!n.ok()) {
        EXPECT_EQ(n.error(), base::ErrEOF);
        break;
      }
      got.append(buf, *n);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(got == big) << got.size() << " bytes of " << big.size();
  }
  EXPECT_EQ(srv->Connections(), 1) << "each body ended where the next answer began";
}

TEST(Transport, ResponseHeaderTimeoutIsANetworkTimeout) {
  auto srv = StartServer([](const RecordedRequest&) {
    Reply reply;
    reply.Raw = [](netconn::Conn& conn) {
      char buf[64];
      // Takes the request and never answers, so the connection stays healthy and the limit on
      // waiting for the head is the one thing that can end the request.
      while (conn.Read(buf, sizeof(buf)).ok()) {
      }
    };
    return reply;
  });
  auto tr = std::make_shared<Transport>();
  tr->ResponseHeaderTimeout = std::chrono::milliseconds(100);
  Client c;
  c.Transport = tr;
  auto resp = c.Do(NewReq("GET", srv->URL() + "/"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().Message();
  srv->Close();
}

TEST(Transport, UpgradeHandsOverTheConnection) {
  // 101, then bytes that arrive with the head, then an echo of what the client writes.
  auto srv = StartServer([](const RecordedRequest& r) {
    Reply reply;
    std::string proto = r.Header.Get("Upgrade");
    // The protocol name is copied out of the request, since this function runs after the handler
    // has returned.
    reply.Raw = [proto](netconn::Conn& conn) {
      std::string head = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: " + proto +
                         "\r\nContent-Type: application/x-raw\r\n\r\nearly";
      conn.Write(head.data(), head.size()).IgnoreError();
      char buf[64];
      for (;;) {
        auto n = conn.Read(buf, sizeof(buf));
        // The read ends when the client closes its writing side; leaving the loop then ends the
        // server's side too, which the client sees as ErrEOF after its echo.
        if (!n.ok()) break;
        conn.Write(buf, *n).IgnoreError();
      }
    };
    return reply;
  });
  auto check = [](std::unique_ptr<netconn::Conn> conn) {
    ASSERT_NE(conn, nullptr);
    std::string got;
    char buf[64];
    // A stream may deliver the five bytes in several pieces, so they are gathered before
    // comparing.
    while (got.size() < 5) {
      auto n = conn->Read(buf, sizeof(buf));
      ASSERT_TRUE(n.ok());
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "early");
    // The server says nothing more until pinged: a read deadline ends the wait, and cleared
    // it leaves the stream as it was.
    ASSERT_FALSE(conn->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)));
    auto waited = conn->Read(buf, sizeof(buf));
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(netconn::IsTimeout(waited.error())) << waited.error().Message();
    // The zero time removes the deadline. Left in place, the one already passed would also fail
    // the reads of the echo below.
    ASSERT_FALSE(conn->SetReadDeadline(base::Time{}));
    ASSERT_TRUE(conn->Write("ping", 4).ok());
    // Closes one direction only: the server sees the end of input and finishes, while "ping" can
    // still be read here. Without it the server would wait for more input and the loop below for
    // an end.
    ASSERT_FALSE(conn->CloseWrite());
    got.clear();
    for (;;) {
      auto n = conn->Read(buf, sizeof(buf));
      if (!n.ok()) {
        EXPECT_EQ(n.error(), base::ErrEOF);
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "ping");
  };
  auto make = [&] {
    auto req = NewReq("POST", srv->URL() + "/attach");
    req->Header.Set("Connection", "Upgrade");
    req->Header.Set("Upgrade", "tcp");
    return req;
  };
  {
    SCOPED_TRACE("through the transport");
    Client c;
    auto resp = c.Do(make());
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 101);
    EXPECT_EQ((*resp)->Header.Get("Content-Type"), "application/x-raw");
    check((*resp)->Hijack());
    // The first call moved the connection out, so there is nothing left to hand over.
    EXPECT_EQ((*resp)->Hijack(), nullptr);
  }
  {
    SCOPED_TRACE("on a connection of our own");
    auto conn = NetDialer()(base::Context::Background(), "tcp", srv->Addr());
    ASSERT_TRUE(conn.ok());
    auto resp = RoundTripOnConn(std::move(*conn), make());
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    check((*resp)->Hijack());
  }
}

TEST(Transport, DialFailuresAreURLErrors) {
  platform::testing::TempDir dir;
  Client c;
  auto tr = std::make_shared<Transport>();
  std::string path = dir.Join("missing.sock");
  tr->DialContext = [path](const base::Context& ctx, const std::string&, const std::string&) {
    return NetDialer()(ctx, "unix", path);
  };
  c.Transport = tr;
  auto resp = c.Do(NewReq("GET", "http://localhost/x"));
  ASSERT_FALSE(resp.ok());
  // Finding the text at position 0 with rfind is a test for a prefix; what follows the path is the
  // system's wording and is left open.
  EXPECT_EQ(resp.error().Message().rfind("Get \"http://localhost/x\": dial unix " + path, 0), 0u)
      << resp.error().Message();
  // The folder is empty, so connecting to the socket gives ENOENT, and the number has to remain
  // reachable through the layers of errors wrapped around it.
  EXPECT_EQ(base::ErrnoOf(resp.error()), ENOENT);
}

// A name with an IPv6 address before an IPv4 one, of a server that listens on IPv4 only (a
// load balancer bound to "*:port"), is reached at its second address. The name is the child's
// own: a mount namespace of its own holds a hosts file that gives it both addresses.
TEST(Transport, ANameIsDialledAtEachOfItsAddressesInTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  // This style starts the test program anew for the child, instead of going on in a fork of a
  // process that may already have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code: 0 when reached and the refusal told; its folder goes before it exits.
  auto child = []() -> int {
    platform::testing::TempDir dir;
    const std::string hosts = dir.Join("hosts");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before it is mounted. The IPv6 line comes first.
    std::ofstream(hosts) << "::1 both.test\n127.0.0.1 both.test\n";
    // The order is essential: first a namespace of its own, then private propagation, then the
    // bind mount. Were "/" still shared, the replaced hosts file would also appear outside the
    // child. It is done before the server starts, because threads begun later inherit the
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "no private hosts file: %s\n", std::strerror(errno));
      return 2;
    }
    auto srv = StartServer([](const RecordedRequest&) { return Text("hello"); });
    const std::string port = srv->Addr().substr(srv->Addr().rfind(':'));
    Client c;
    c.Transport = std::make_shared<Transport>();
    auto resp = c.Do(NewReq("GET", "http://both.test" + port + "/"));
    if (!resp.ok() || MustReadAll(*resp) != "hello") {
      std::fprintf(stderr, "not reached: %s\n", resp.ok() ? "wrong answer" : resp.error().Message().c_str());
      return 1;
    }
    // With no listener at all, the first address's failure is told.
    srv->Close();
    auto refused = c.Do(NewReq("GET", "http://both.test" + port + "/"));
    const bool told = !refused.ok() && base::Contains(refused.error().Message(), "dial tcp [::1]" + port);
    // Written for the parent, which matches the child's error output against "connection refused"
    // in addition to checking its exit code.
    std::fprintf(stderr, "%s\n", refused.ok() ? "answered" : refused.error().Message().c_str());
    return told ? 0 : 3;
  };
  // child() has returned, and so removed its folder and server, before _Exit runs, which calls no
  // destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "connection refused");
}

// ---- TLS ----

struct TLSFixture {
  httptest::TestCert ca = *httptest::MakeCert("Test CA");
  httptest::TestCert server = *httptest::MakeCert("127.0.0.1", &ca);
  httptest::TestCert client = *httptest::MakeCert("client", &ca);

  std::shared_ptr<CertPool> Pool() const {
    auto p = std::make_shared<CertPool>();
    EXPECT_TRUE(p->AppendCertsFromPEM(ca.CertPEM));
    return p;
  }

  // Options of a test server that shows the server certificate.
  httptest::Options Serving() const {
    auto cfg = std::make_shared<TLSConfig>();
    cfg->Certificates.push_back(*X509KeyPair(server.CertPEM, server.KeyPEM));
    httptest::Options opts;
    opts.tls = cfg;
    return opts;
  }

  // A TLS connection of our own to addr, verified against the CA when `trusted`.
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const std::string& addr, bool trusted) const {
    auto raw = platform::DialTCP(base::Context::Background(), addr);
    if (!raw.ok()) return raw.error();
    TLSConfig cfg;
    // Without this the authority made by the fixture is unknown to the client, and the handshake
    // fails: that is how a test asks for a refused one.
    if (trusted) cfg.RootCAs = Pool();
    return ClientHandshake(base::Context::Background(), NewSocketConn(std::move(*raw)), cfg, "127.0.0.1");
  }
};

TEST(TLS, VerificationAndClientCertificates) {
  TLSFixture f;
  struct Case {
    const char* name;
    bool require_client_cert;
    bool trust_ca;
    bool skip_verify;
    bool send_client_cert;
    std::string server_name;
    std::string want_error;  // empty: success
  };
  // Each failing row differs from a succeeding one in a single setting: the authority not known,
  // another name expected, or the client's certificate left out. An empty server name leaves the
  // check to the URL's host, 127.0.0.1.
  const Case cases[] = {
      {"trusted", false, true, false, false, "", ""},
      {"unknown authority", false, false, false, false, "", "tls: failed to verify certificate"},
      {"verification skipped", false, false, true, false, "", ""},
      {"wrong name", false, true, false, false, "other.example", "tls: failed to verify certificate"},
      {"client certificate sent", true, true, false, true, "", ""},
      {"client certificate missing", true, true, false, false, "", "certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server_cfg = std::make_shared<TLSConfig>();
    server_cfg->Certificates.push_back(*X509KeyPair(f.server.CertPEM, f.server.KeyPEM));
    if (tc.require_client_cert) server_cfg->ClientCAs = f.Pool();
    httptest::Options opts;
    opts.tls = server_cfg;
    auto srv = StartServer([](const RecordedRequest&) { return Text("secret"); }, opts);

    auto tr = std::make_shared<Transport>();
    tr->TLSClientConfig = std::make_shared<TLSConfig>();
    if (tc.trust_ca) tr->TLSClientConfig->RootCAs = f.Pool();
    tr->TLSClientConfig->InsecureSkipVerify = tc.skip_verify;
    tr->TLSClientConfig->ServerName = tc.server_name;
    if (tc.send_client_cert) {
      tr->TLSClientConfig->Certificates.push_back(*X509KeyPair(f.client.CertPEM, f.client.KeyPEM));
    }
    Client c;
    c.Transport = tr;
    auto resp = c.Do(NewReq("GET", srv->URL() + "/"));
    // A refusal can show in two places, so both are gathered into one error. In TLS 1.3 the client
    // finishes its handshake before the server has judged the client's certificate, and the alert
    // may arrive only when the answer is read.
    base::Error err = resp.ok() ? base::Error() : resp.error();
    std::string body;
    if (resp.ok()) {
      auto b = ReadAll(*(*resp)->Body);
      if (b.ok()) {
        body = *b;
      } else {
        err = b.error();
      }
    }
    if (tc.want_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(body, "secret");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(tc.want_error), std::string::npos) << err.Message();
    }
  }
}

// OpenSSL reports a connection's failures through the thread's error queue: a handshake that
// failed on a thread must leave nothing there that a later connection's wait for bytes reads
// as its own failure.
TEST(TLS, AFailedHandshakeLeavesTheThreadsNextConnectionsReadsAlone) {
  TLSFixture f;
  const httptest::Options opts = f.Serving();
  // The answer comes late, so the client's first read finds nothing and waits.
  auto srv = StartServer(
      [](const RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Text("secret");
      },
      opts);
  const std::string addr = srv->Addr();
  auto handshake = [&](bool trusted) { return f.Dial(addr, trusted); };
  auto c = handshake(true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char buf[4096];
  // A first exchange on this thread: what the server sends after its handshake is read here.
  const std::string first = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*c)->Write(first.data(), first.size()).ok());
  std::string got;
  while (!got.ends_with("secret")) {
    auto n = (*c)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }
  // A worker of a pool refuses another connection's handshake, then waits for this one's next
  // answer, while this thread writes its request.
  std::promise<void> refused;
  got.clear();
  // The failed handshake and the reads must happen on the same thread, since the error queue
  // belongs to the thread. From here until the join, got is touched by this thread alone and needs
  // no lock.
  std::thread reader([&] {
    EXPECT_FALSE(handshake(false).ok());
    refused.set_value();
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof(buf));
      if (!n.ok()) {
        // An error left behind by the refused handshake would surface here as a failure other than
        // ErrEOF.
        EXPECT_EQ(n.error(), base::ErrEOF) << n.error().Message();
        break;
      }
      got.append(buf, *n);
    }
  });
  // The request goes out only after the refusal, so its answer cannot be read before the thread's
  // error queue has been put to the test.
  refused.get_future().wait();
  // Asks the server to close after answering; that gives the reader the ErrEOF on which its loop
  // ends.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE((*c)->Write(req.data(), req.size()).ok());
  reader.join();
  EXPECT_TRUE(got.ends_with("secret")) << got;
}

// A TLS conn waits for its socket in the socket's own wait: deadlines end it (and the conn
// goes on once they are cleared), a passed one fails a call at once, and a Close of another
// thread wakes it.
TEST(TLS, DeadlinesAndCloseEndAWaitingRead) {
  TLSFixture f;
  const httptest::Options opts = f.Serving();
  auto srv = StartServer([](const RecordedRequest&) { return Text("secret"); }, opts);
  auto c = f.Dial(srv->Addr(), true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  netconn::Conn& conn = **c;
  EXPECT_EQ(conn.RemoteAddr().Network(), "tcp");
  EXPECT_EQ(conn.RemoteAddr().String(), srv->Addr());
  char buf[4096];
  // No request has been sent, so the server has nothing to say and the read can end only by its
  // deadline.
  ASSERT_FALSE(conn.SetReadDeadline(base::Now() + std::chrono::milliseconds(20)));
  auto n = conn.Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(netconn::IsTimeout(n.error())) << n.error().Message();
  // Lies in the past already, so the write has to fail without sending: an "x" on the wire would
  // come before the request line written below.
  ASSERT_FALSE(conn.SetWriteDeadline(base::Now() - std::chrono::seconds(1)));
  auto put = conn.Write("x", 1);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(netconn::IsTimeout(put.error())) << put.error().Message();
  // Clears the read and the write deadline together; the exchange that follows shows that neither
  // time-out has broken the TLS stream.
  ASSERT_FALSE(conn.SetDeadline(base::Time{}));
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(conn.Write(req.data(), req.size()).ok());
  std::string got;
  while (!got.ends_with("secret")) {
    n = conn.Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }

  auto idle = f.Dial(srv->Addr(), true);
  ASSERT_TRUE(idle.ok()) << idle.error().Message();
  // Starts as a success, so the check below fails unless the reader has stored an error here.
  base::Result<size_t> woken = size_t{0};
  std::thread reader([&] { woken = (*idle)->Read(buf, sizeof(buf)); });
  // Gives the reader time to be waiting inside Read, so that the Close has a wait to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE((*idle)->Close());
  reader.join();
  ASSERT_FALSE(woken.ok());
  EXPECT_EQ(woken.error(), base::ErrClosed);
}

TEST(TLS, KeyPairMustMatch) {
  TLSFixture f;
  EXPECT_TRUE(X509KeyPair(f.server.CertPEM, f.server.KeyPEM).ok());
  // Both halves are valid by themselves; the key merely belongs to the fixture's other
  // certificate.
  auto bad = X509KeyPair(f.server.CertPEM, f.client.KeyPEM);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("private key does not match public key"), std::string::npos);
  EXPECT_FALSE(X509KeyPair("junk", f.server.KeyPEM).ok());
  EXPECT_FALSE(CertPool().AppendCertsFromPEM("not a certificate"));
}

// ---- proxies ----

TEST(Proxy, FromEnvironment) {
  struct Case {
    const char* name;
    std::string url, http_proxy, https_proxy, no_proxy;
    std::string want;  // empty: direct
  };
  // In the https row both variables are set, to show which one is taken. A NO_PROXY domain covers
  // its subdomains with or without the leading dot, and an entry with a port covers that port
  // alone: "a.b:80" leaves a.b:81 on the proxy.
  const Case cases[] = {
      {"http uses HTTP_PROXY", "http://example.com/x", "http://proxy:3128", "", "", "http://proxy:3128"},
      {"https uses HTTPS_PROXY", "https://example.com/x", "http://p1:1", "http://p2:2", "", "http://p2:2"},
      {"scheme-less proxy means http", "http://example.com", "proxy:8080", "", "", "http://proxy:8080"},
      {"loopback is direct", "http://127.0.0.1:5/", "http://proxy:3128", "", "", ""},
      {"localhost is direct", "http://localhost/", "http://proxy:3128", "", "", ""},
      {"NO_PROXY domain", "http://api.example.com/", "http://proxy:3128", "", "example.com", ""},
      {"NO_PROXY leading dot", "http://api.example.com/", "http://proxy:3128", "", ".example.com", ""},
      {"NO_PROXY other domain", "http://api.example.org/", "http://proxy:3128", "", "example.com", "http://proxy:3128"},
      {"NO_PROXY star", "http://a.b/", "http://proxy:3128", "", "*", ""},
      {"NO_PROXY port mismatch", "http://a.b:81/", "http://proxy:3128", "", "a.b:80", "http://proxy:3128"},
      {"NO_PROXY port match", "http://a.b:80/", "http://proxy:3128", "", "a.b:80", ""},
      {"nothing set", "http://a.b/", "", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::testing::ScopedEnv env;
    // The lower-case names are read too, so values from the environment the tests run in would
    // otherwise mix into the cases.
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) env.Unset(name);
    // A variable the case does not use is set to an empty string, which has to count as no proxy.
    env.Set("HTTP_PROXY", tc.http_proxy);
    env.Set("HTTPS_PROXY", tc.https_proxy);
    env.Set("NO_PROXY", tc.no_proxy);
    auto req = NewReq("GET", tc.url);
    auto got = ProxyFromEnvironment(*req);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->has_value() ? (*got)->String() : "", tc.want);
  }
}

// A tinyproxy on loopback for one test, with basic authentication.
class TinyProxy {
 public:
  TinyProxy() {
    // Port 0 lets the system choose a free port. The listener exists just to learn the number and
    // is closed so that tinyproxy can bind it.
    auto probe = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(probe.ok());
    addr_ = (*probe)->Address();
    std::string port = addr_.substr(addr_.rfind(':') + 1);
    (*probe)->Close().IgnoreError();
    std::ofstream(dir_.Join("tinyproxy.conf")) << "Port " << port
                                                << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                   "Allow 127.0.0.1\nBasicAuth user secret\n";
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself
    // and cancelling the context reaches it.
    cmd_ = std::make_unique<base::Command>(ctx_, "tinyproxy", std::vector<std::string>{"-d", "-c", dir_.Join("tinyproxy.conf")});
    cmd_->CancelSignal = SIGTERM;
    cmd_->WaitDelay = std::chrono::seconds(5);
    cmd_->Stdout = base::Stdio::Null();
    cmd_->Stderr = base::Stdio::Null();
    started_ = !cmd_->Start();
    // A started process may not be listening yet, so readiness means that a connection to its
    // address succeeded.
    ready_ = started_ && testmain::WaitUntil([&] { return platform::DialTCP(base::Context::Background(), addr_).ok(); });
  }
  ~TinyProxy() {
    // Cancelling comes before waiting: the proxy does not end by itself, and Wait would last as
    // long as it runs.
    cancel_();
    if (started_) cmd_->Wait().IgnoreError();
  }
  bool ready() const { return ready_; }
  base::URL URL(bool with_credentials) const {
    // The user name and password are the pair of the BasicAuth line in the configuration, carried
    // in the URL.
    return *base::ParseURL(std::string("http://") + (with_credentials ? "user:secret@" : "") + addr_);
  }

 private:
  platform::testing::TempDir dir_;
  std::string addr_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  bool started_ = false;
  bool ready_ = false;
};

TEST(Proxy, ThroughTinyproxy) {
  if (!base::LookPath("tinyproxy").ok()) GTEST_SKIP() << "tinyproxy is not installed";
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready());
  TLSFixture f;
  auto plain = StartServer([](const RecordedRequest& r) { return Text("plain:" + r.Target); });
  auto tls_cfg = std::make_shared<TLSConfig>();
  tls_cfg->Certificates.push_back(*X509KeyPair(f.server.CertPEM, f.server.KeyPEM));
  httptest::Options tls_opts;
  tls_opts.tls = tls_cfg;
  auto secure = StartServer([](const RecordedRequest& r) { return Text("tls:" + r.Target); }, tls_opts);

  struct Case {
    const char* name;
    std::string url;
    bool credentials;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"http with credentials", plain->URL() + "/p", true, 200, "plain:/p"},
      {"http without credentials", plain->URL() + "/p", false, 407, ""},
      {"https tunnel", secure->URL() + "/s", true, 200, "tls:/s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tr = std::make_shared<Transport>();
    // A fixed proxy is needed here: the test servers are on loopback, which the environment's
    // rules would reach directly.
    tr->Proxy = ProxyURL(proxy.URL(tc.credentials));
    tr->TLSClientConfig = std::make_shared<TLSConfig>();
    // Inside the tunnel the TLS handshake is with the test server and not with the proxy, so the
    // fixture's authority has to be known.
    tr->TLSClientConfig->RootCAs = f.Pool();
    Client c;
    c.Transport = tr;
    auto resp = c.Do(NewReq("GET", tc.url));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // For plain http the proxy's refusal is an ordinary answer, so Do succeeds with status 407.
    EXPECT_EQ((*resp)->StatusCode, tc.want_status);
    std::string body = MustReadAll(*resp);
    if (tc.want_status == 200) {
      EXPECT_EQ(body, tc.want_body);
    }
  }
  // The tunnel refused: the proxy's status text is the error.
  auto tr = std::make_shared<Transport>();
  tr->Proxy = ProxyURL(proxy.URL(false));
  Client c;
  c.Transport = tr;
  auto resp = c.Do(NewReq("GET", secure->URL() + "/s"));
  // For https the refusal concerns the CONNECT, before the request itself could be sent, so there
  // is no answer to return and Do fails.
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("Proxy Authentication Required"), std::string::npos)
      << resp.error().Message();
}

}  // namespace
}  // namespace norvak::httpclient
