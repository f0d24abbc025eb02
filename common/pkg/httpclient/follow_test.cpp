#include "common/pkg/httpclient/follow.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::httpclient {
namespace {

using httptest::RecordedRequest;
using httptest::Reply;

// What a follow delivered, for the test's thread to wait on.
struct Collected {
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  std::optional<base::Error> end;

  BodyFollow Follow(const char* name, Body body) {
    return BodyFollow(
        name, std::move(body),
        [this](std::string_view piece) {
          std::lock_guard lock(m);
          data.append(piece);
          cv.notify_all();
        },
        [this](base::Error err) {
          std::lock_guard lock(m);
          end = std::move(err);
          cv.notify_all();
        });
  }
  // Waits (bounded) for pred under the lock.
  template <class Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(); });
  }
};

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

RequestPtr Get(const std::string& url, base::Context ctx = base::Context::Background(), std::string_view method = "GET") {
  auto r = NewRequestWithContext(ctx, method, url);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Every framing arrives whole through the loop, the bytes read with the head included; a body
// cut into pieces that split a chunk's head is put back together; a compressed body, which only
// a waiting Read can serve, arrives too; and a connection whose body was read to its end serves
// the next request.
TEST(BodyFollow, BodiesOfEveryFramingArriveWhole) {
  std::string big(1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto srv = httptest::Server::Start([&](const RecordedRequest& r) {
    Reply reply;
    reply.Body = big;
    if (r.Target == "/chunked") reply.Chunked = true;
    if (r.Target == "/gzip") {
      reply.Body = Gzip(big);
      reply.Headers = {{"Content-Encoding", "gzip"}};
    }
    if (r.Target == "/until-close" || r.Target == "/dribbled") {
      const bool dribbled = r.Target == "/dribbled";
      reply.Raw = [&, dribbled](netconn::Conn& conn) {
        std::string head = dribbled ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        if (!dribbled) {
          conn.Write((head + big).data(), head.size() + big.size()).IgnoreError();
          return;
        }
        // Each write a few bytes: chunk heads and their data arrive split.
        std::string wire = head + "a\r\n0123456789\r\n10\r\nabcdefghijklmnop\r\n0\r\n\r\n";
        for (size_t i = 0; i < wire.size(); i += 3) {
          conn.Write(wire.data() + i, std::min<size_t>(3, wire.size() - i)).IgnoreError();
          std::this_thread::yield();
        }
      };
    }
    return reply;
  });
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  struct Case {
    const char* target;
    std::string want;
  };
  const Case cases[] = {{"/length", big},    {"/chunked", big},       {"/length", big},
                        {"/gzip", big},      {"/until-close", big},   {"/dribbled", "0123456789abcdefghijklmnop"}};
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto resp = c.Do(Get((*srv)->URL() + tc.target));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    Collected got;
    BodyFollow follow = got.Follow("follow test", (*resp)->Body);
    ASSERT_TRUE(got.Await([&] { return got.end.has_value(); })) << got.data.size() << " bytes, no end";
    EXPECT_EQ(*got.end, base::ErrEOF) << got.end->Message();
    EXPECT_TRUE(got.data == tc.want) << got.data.size() << " bytes of " << tc.want.size();
  }
  // The bodies read to their end left their connection to the next request: the first four
  // shared one (the compressed body is not read to the connection's end, which then closes).
  EXPECT_EQ((*srv)->Connections(), 3);
}

// While the stream is quiet no thread waits for it; what comes next still arrives. The request's
// context ends the follow with its error; a reset ends it without on_end and closes the
// connection, which the server sees.
TEST(BodyFollow, AQuietStreamHoldsNoThreadAndEndsWithItsContextOrAReset) {
  std::mutex m;
  std::condition_variable cv;
  bool more = false;
  std::atomic<int> closed{0};
  auto srv = httptest::Server::Start([&](const RecordedRequest&) {
    Reply reply;
    reply.Raw = [&](netconn::Conn& conn) {
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
      conn.Write(head.data(), head.size()).IgnoreError();
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return more; });
      }
      conn.Write("4\r\nnext\r\n", 9).IgnoreError();
      char buf[64];
      while (conn.Read(buf, sizeof buf).ok()) {
      }
      closed++;
    };
    return reply;
  });
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto release = [&] {
    std::lock_guard lock(m);
    more = true;
    cv.notify_all();
  };
  {
    SCOPED_TRACE("ended by the context");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Client c;
    auto resp = c.Do(Get((*srv)->URL() + "/", ctx));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    Collected got;
    BodyFollow follow = got.Follow("quiet follow", (*resp)->Body);
    ASSERT_TRUE(got.Await([&] { return got.data == "first"; })) << got.data;
    EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"quiet follow"}).empty(); }, std::chrono::seconds(30)))
        << "a thread waits for the quiet stream";
    release();
    ASSERT_TRUE(got.Await([&] { return got.data == "firstnext"; })) << got.data;
    EXPECT_FALSE(got.end.has_value());
    cancel();
    ASSERT_TRUE(got.Await([&] { return got.end.has_value(); }));
    EXPECT_TRUE(base::Is(*got.end, base::ErrCanceled)) << got.end->Message();
  }
  {
    SCOPED_TRACE("ended by a reset");
    {
      std::lock_guard lock(m);
      more = false;
    }
    Client c;
    auto resp = c.Do(Get((*srv)->URL() + "/"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    Collected got;
    BodyFollow follow = got.Follow("quiet follow", (*resp)->Body);
    ASSERT_TRUE(got.Await([&] { return got.data == "first"; })) << got.data;
    follow.Reset();
    release();
    EXPECT_TRUE(testmain::WaitUntil([&] { return closed.load() == 2; }, std::chrono::seconds(30)))
        << "the server still has the connection";
    std::lock_guard lock(got.m);
    EXPECT_FALSE(got.end.has_value());
  }
}

// The wait for an answer's head holds no thread; a head that comes in pieces is put together
// and its body reads from the connection (a HEAD's answer has none, whatever its length says);
// the request's context ends a wait with its error.
TEST(AnswerWait, AHeadNotYetSentHoldsNoThreadAndArrivesWhole) {
  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  std::string method = "GET";
  auto srv = httptest::Server::Start([&](const RecordedRequest&) {
    Reply reply;
    reply.Raw = [&](netconn::Conn& conn) {
      {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer; })) return;
      }
      const std::string wire = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\n") +
                               (method == "HEAD" ? "" : "ok");
      // The status line on its own first, long enough for the client to have read it alone.
      const size_t line = wire.find("\r\n") + 2;
      conn.Write(wire.data(), line).IgnoreError();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (size_t i = line; i < wire.size(); i += 3) {
        conn.Write(wire.data() + i, std::min<size_t>(3, wire.size() - i)).IgnoreError();
        std::this_thread::yield();
      }
    };
    return reply;
  });
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  struct Got {
    std::mutex m;
    std::condition_variable cv;
    std::optional<base::Result<ResponsePtr>> answer;
  };
  auto wait = [&](base::Context ctx, Got& got) {
    auto conn = NetDialer()(ctx, "tcp", (*srv)->Addr());
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    return RoundTripOnConnLater("answer wait", std::move(*conn), Get((*srv)->URL() + "/", ctx, method),
                                [&got](base::Result<ResponsePtr> r) {
                                  std::lock_guard lock(got.m);
                                  got.answer = std::move(r);
                                  got.cv.notify_all();
                                });
  };
  auto arrived = [](Got& got) {
    std::unique_lock lock(got.m);
    return got.cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.answer.has_value(); });
  };
  {
    SCOPED_TRACE("ended by the context");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Got got;
    AnswerWait w = wait(ctx, got);
    cancel();
    ASSERT_TRUE(arrived(got));
    ASSERT_FALSE(got.answer->ok());
    EXPECT_TRUE(base::Is(got.answer->error(), base::ErrCanceled)) << got.answer->error().Message();
  }
  size_t requests = 1;  // the one the context ended
  for (const char* asked : {"GET", "HEAD"}) {
    SCOPED_TRACE(std::string("answered, ") + asked);
    {
      std::lock_guard lock(m);
      method = asked;
      answer = false;
    }
    ++requests;
    Got got;
    AnswerWait w = wait(base::Context::Background(), got);
    std::vector<std::string> held;
    EXPECT_TRUE(testmain::WaitUntil([&] {
      held = testmain::ThreadsNamed({"answer wait"});
      return held.empty() && (*srv)->Requests().size() == requests;
    })) << "threads waiting: " << held.size();
    {
      std::lock_guard lock(m);
      answer = true;
      cv.notify_all();
    }
    ASSERT_TRUE(arrived(got));
    ASSERT_TRUE(got.answer->ok()) << got.answer->error().Message();
    const ResponsePtr& resp = **got.answer;
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Header.Get("X-Seen"), "yes");
    auto body = ReadAll(*resp->Body);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, std::string(asked) == "HEAD" ? "" : "ok");
  }
}

}  // namespace
}  // namespace norvak::httpclient
