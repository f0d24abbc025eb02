#include "engineclient/client/events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::engineclient::client {
namespace {

namespace events = api::types::events;
using testing::Fixture;
using testing::RecordedRequest;
using testing::Reply;

// An answer that streams body and then ends the stream.
Reply Stream(std::string body) {
  return Reply{.Status = 200,
               .Headers = {{"Content-Type", "application/json"}, {"Connection", "close"}},
               .Body = std::move(body),
               .Chunked = true};
}

std::string MessageJSON(std::string_view action, std::string_view id) {
  return base::Sprintf(R"({"Type":"container","Action":"%s","Actor":{"ID":"%s","Attributes":{}},"time":1})", action,
                       id) +
         "\n";
}

TEST(EventsTest, DeliversMessagesThenTheEndOfTheStream) {
  Fixture f([](const RecordedRequest&) { return Stream(MessageJSON("create", "a") + MessageJSON("start", "a")); });
  events::ListOptions options;
  options.Since = "1136073600";
  options.Until = "2006-01-02T15:04:05Z";
  options.Filters.Add("type", "container");
  EventQueues q = Events(*f.client, base::Context::Background(), options);

  std::vector<std::string> actions;
  for (int i = 0; i < 2; ++i) {
    std::optional<events::Message> m = q.messages->Recv();
    ASSERT_TRUE(m);
    actions.push_back(m->Action);
    EXPECT_EQ(m->Actor.ID, "a");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start"}));
  std::optional<base::Error> err = q.errors->Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrEOF)) << err->Message();
  EXPECT_FALSE(q.errors->Recv());  // closed after its one error

  // The version ping comes first.
  ASSERT_EQ(f.Requests().size(), 2u);
  EXPECT_EQ(f.Requests().at(0).Method, "HEAD");
  const std::string target = f.Requests().at(1).Target;
  ASSERT_TRUE(target.starts_with("/v1.48/events?")) << target;
  base::Result<base::Values> query = base::ParseQuery(target.substr(target.find('?') + 1));
  ASSERT_TRUE(query.ok());
  EXPECT_EQ((*query)["since"], std::vector<std::string>{"1136073600"});
  EXPECT_EQ((*query)["until"], std::vector<std::string>{"1136214245.000000000"});
  EXPECT_EQ((*query)["filters"], std::vector<std::string>{R"({"type":{"container":true}})"});
}

TEST(EventsTest, FailuresArriveThroughTheErrorQueue) {
  auto malformed = [](const RecordedRequest&) { return Stream(MessageJSON("create", "a") + "{\"Type\":"); };
  auto rejecting = [](const RecordedRequest&) {
    return testing::JSONReply(400, "{\"message\":\"invalid filter 'foo'\"}\n");
  };
  struct Case {
    std::string name;
    httpclient::httptest::Handler engine;
    events::ListOptions options;
    int messages;
    std::string error;
  };
  events::ListOptions bad_since;
  bad_since.Since = "yesterday";
  events::ListOptions bad_filter;
  bad_filter.Filters.Add("foo", "bar");
  const std::vector<Case> cases = {
      {"malformed message", malformed, {}, 1, "unexpected EOF"},
      {"status error", rejecting, bad_filter, 0, "Error response from daemon: invalid filter 'foo'"},
      {"bad option", malformed, bad_since, 0, R"(failed to parse value as time or duration: "yesterday")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.engine);
    EventQueues q = Events(*f.client, base::Context::Background(), c.options);
    for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(q.messages->Recv());
    std::optional<base::Error> err = q.errors->Recv();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
    EXPECT_FALSE(q.errors->Recv());
  }
}

TEST(EventsTest, UnreachableEngineFailsAtOnce) {
  platform::testing::TempDir dir;
  base::Result<ClientPtr> cli = NewClientWithOpts({WithHost("unix://" + dir.Join("absent.sock"))});
  ASSERT_TRUE(cli.ok());
  EventQueues q = Events(**cli, base::Context::Background(), {});
  std::optional<base::Error> err = q.errors->Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrConnectionFailed(*err)) << err->Message();
  EXPECT_FALSE(q.errors->Recv());
  bool closed = true;
  EXPECT_FALSE(q.messages->TryRecv(&closed));
  EXPECT_FALSE(closed);
}

TEST(EventsTest, CancelWhileHandingOverAMessage) {
  Fixture f([](const RecordedRequest&) {
    return Reply{.Raw = [](netconn::Conn& conn) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + MessageJSON("create", "a");
      conn.Write(reply.data(), reply.size()).IgnoreError();  // the client side checks what arrived
      // The stream stays open until the client goes.
      char buf[256];
      while (conn.Read(buf, sizeof buf).ok()) {
      }
    }};
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EventQueues q = Events(*f.client, ctx, {});
  // Nobody takes the message: the task waits in the hand-over until the context ends.
  cancel();
  std::optional<base::Error> err = q.errors->Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled)) << err->Message();
  EXPECT_FALSE(q.errors->Recv());
}

// Followed from the loop, a message whose text arrives in several pieces, split anywhere, comes
// out whole, in order; the stream's end follows the last.
TEST(EventsTest, FollowedMessagesSplitAcrossPiecesArriveWhole) {
  const std::string text = MessageJSON("create", "a") + MessageJSON("start", "b") + MessageJSON("die", "c");
  Fixture f([&](const RecordedRequest&) {
    return Reply{.Raw = [&](netconn::Conn& conn) {
      std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Chunks of 7 bytes: the messages, and even their names, are cut in the middle.
      for (size_t i = 0; i < text.size(); i += 7) {
        std::string piece = text.substr(i, 7);
        wire += base::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
      }
      wire += "0\r\n\r\n";
      conn.Write(wire.data(), wire.size()).IgnoreError();
    }};
  });
  std::mutex m;
  std::vector<std::string> got;
  auto ended = std::make_shared<base::Channel<base::Error>>(1);
  EventsFollow follow = FollowEvents(*f.client, base::Context::Background(), {},
                                     {.on_start = [] {},
                                      .on_message =
                                          [&](events::Message msg) {
                                            std::lock_guard lock(m);
                                            got.push_back(msg.Action + " " + msg.Actor.ID);
                                          },
                                      .on_end = [ended](base::Error err) { (void)ended->TrySend(err); }});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  std::optional<base::Error> err = ended->Recv(ctx);
  cancel();
  ASSERT_TRUE(err) << "the stream never ended";
  EXPECT_TRUE(base::Is(*err, base::ErrEOF)) << err->Message();
  std::lock_guard lock(m);
  EXPECT_EQ(got, (std::vector<std::string>{"create a", "start b", "die c"}));
}

TEST(BuildEventsQueryParamsTest, ConvertsTimesAndFilters) {
  events::ListOptions empty;
  base::Result<base::Values> q = buildEventsQueryParams("1.48", empty);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->empty());

  events::ListOptions relative;
  relative.Since = "10m";
  relative.Until = "2006-01-02T15:04:05+02:00";
  const int64_t before = base::UnixNano(base::Now()) / 1'000'000'000;
  q = buildEventsQueryParams("1.48", relative);
  const int64_t after = base::UnixNano(base::Now()) / 1'000'000'000;
  ASSERT_TRUE(q.ok()) << q.error().Message();
  const int64_t since = std::stoll((*q)["since"].at(0));
  EXPECT_GE(since, before - 600);
  EXPECT_LE(since, after - 600);
  EXPECT_EQ((*q)["until"], std::vector<std::string>{"1136207045.000000000"});
  EXPECT_FALSE(q->contains("filters"));

  events::ListOptions bad_until;
  bad_until.Until = "2006-13-01";
  q = buildEventsQueryParams("1.48", bad_until);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), R"(parsing time "2006-13-01": month out of range)");
}


TEST(EventsRealEngineTest, SeesAContainerCreate) {
  if (!enginetest::Available()) GTEST_SKIP() << "no engine program on this machine";
  base::Result<std::unique_ptr<enginetest::Engine>> engine = enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  ASSERT_TRUE((*engine)->ImportBusybox().ok());
  base::Result<ClientPtr> cli = NewClientWithOpts({WithHost((*engine)->Host()), WithAPIVersionNegotiation()});
  ASSERT_TRUE(cli.ok());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  events::ListOptions options;
  options.Filters.Add("type", "container");
  options.Filters.Add("event", "create");
  EventQueues q = Events(**cli, ctx, options);

  base::Result<std::string> id = (*engine)->Run({"create", "--name", "watched", "localhost/busybox:latest"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  std::optional<events::Message> seen;
  base::Error stream_err;
  while (!seen && !stream_err) {
    base::Select(ctx, {base::SelectCase::Recv<events::Message>(*q.messages,
                                                               [&](std::optional<events::Message> m) {
                                                                 if (m && m->Actor.ID == base::TrimSpace(*id)) seen = m;
                                                               }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                         stream_err = e ? *e : base::ErrClosed;
                       })});
    if (ctx.IsDone()) break;
  }
  ASSERT_TRUE(seen) << (stream_err ? stream_err.Message() : "no create event within the time limit");
  EXPECT_EQ(seen->Type, "container");
  EXPECT_EQ(seen->Action, "create");
  EXPECT_EQ(seen->Actor.Attributes["name"], "watched");
  EXPECT_GT(seen->TimeNano, 0);

  cancel();
  std::optional<base::Error> err = q.errors->Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled)) << err->Message();
}

}  // namespace
}  // namespace norvak::engineclient::client
