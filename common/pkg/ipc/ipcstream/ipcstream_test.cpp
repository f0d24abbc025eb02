#include "common/pkg/ipc/ipcstream/ipcstream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::ipc::ipcstream {
namespace {

using namespace std::chrono_literals;

using ipc::testing::CapturedLog;

// A real stream client: curl -N over the server's Unix socket, its lines read as events.
class Curl : public ipc::testing::StreamingCurl {
 public:
  Curl(const std::string& socket, const std::string& path, const std::string& body = "")
      : StreamingCurl(socket, path, Args(body)) {}
  // The next line's event, or nothing at the end of the answer.
  std::optional<Event> Next() {
    std::string text = Line();
    if (text.empty()) return std::nullopt;
    Event e;
    EXPECT_FALSE(base::json::Unmarshal(text, e)) << text;
    return e;
  }
  std::vector<std::string> NextStatuses(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto e = Next();
      if (!e) break;
      out.push_back(e->Status);
    }
    return out;
  }

 private:
  static std::vector<std::string> Args(const std::string& body) {
    std::vector<std::string> args = {"-X", "GET", "-H", "Content-Type: application/json"};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return args;
  }
};

class StreamTest : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    shutdown_ = cancel;
    handler_ = NewServerHandler("srv", "/events", ctx);
    server_ = MakeServer("streams", "test");
    server_->RegisterEventStream("/events", handler_);
    ServePipe(*server_, "streams");
    socket_ = SocketPath("streams");
  }
  void TearDown() override {
    shutdown_();
    IPCTest::TearDown();
    handler_.reset();
  }
  void Push(const std::vector<Event>& events) {
    for (const auto& e : events) ASSERT_FALSE(handler_->EventCh().Send(e));
  }
  // Pushes are forwarded on the handler's own task: waits until it has logged them all.
  void AwaitPushed(size_t n) { CapturedLog::Get().WaitCount({"srv /events -->"}, n); }

  base::CancelFunc shutdown_;
  std::shared_ptr<ServerHandler> handler_;
  Server* server_ = nullptr;
  std::string socket_;
};

struct Payload {
  std::string Name;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (Name, N))

Event At(const std::string& status, int64_t ts) {
  Event e = NewEvent("engine", status);
  e.Timestamp = ts;
  return e;
}

TEST_F(StreamTest, ReplayAfterTheClientsLastEvent) {
  Event a = At("A", 100), b = At("B", 200), c = At("C", 300);
  Push({a, b, c});
  AwaitPushed(3);
  Event between = At("x", 150);
  between.ID = "";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"empty body", "", {"A", "B", "C", "ready"}},
      {"zero event", R"({"source":"","status":"","id":"","timestamp":0,"content":null})", {"A", "B", "C", "ready"}},
      {"after B", *base::json::Marshal(b), {"C", "ready"}},
      {"unknown event between A and B", *base::json::Marshal(between), {"B", "C", "ready"}},
      {"newest", *base::json::Marshal(c), {"ready"}},
      {"not an event", "{nope", {"ready"}},
  };
  for (const auto& tc : cases) {
    Curl client(socket_, "/events", tc.body);
    EXPECT_EQ(client.NextStatuses(tc.want.size()), tc.want) << tc.name;
  }
  EXPECT_EQ(CapturedLog::Get()
                .Matching({"failed to read last received event, will use last event in history, err="})
                .size(),
            1u);
}

TEST_F(StreamTest, LiveEventsReachEveryClientInOrderThenShutdownEndsThem) {
  Curl first(socket_, "/events");
  EXPECT_EQ(first.NextStatuses(1), std::vector<std::string>{"ready"});
  Curl second(socket_, "/events");
  EXPECT_EQ(second.NextStatuses(1), std::vector<std::string>{"ready"});
  Event withContent = NewEvent("engine", "running", {{"html", "<&>"}});
  Push({NewEvent("engine", "starting"), withContent});
  for (Curl* c : {&first, &second}) {
    EXPECT_EQ(c->NextStatuses(1), std::vector<std::string>{"starting"});
    auto e = c->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ID, withContent.ID);
    EXPECT_EQ(e->Content["html"], "<&>");
  }
  handler_->Shutdown();
  for (Curl* c : {&first, &second}) {
    auto e = c->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Source, "ipc");
    EXPECT_EQ(e->Status, "shutdown");
    EXPECT_FALSE(c->Next());  // the answer ends
  }
}

TEST_F(StreamTest, HistoryIsBounded) {
  for (size_t i = 0; i < kHistorySize + 5; ++i) Push({At(std::to_string(i), int64_t(i) + 1)});
  AwaitPushed(kHistorySize + 5);
  Curl client(socket_, "/events");
  auto first = client.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "5");
  auto rest = client.NextStatuses(kHistorySize);
  ASSERT_EQ(rest.size(), kHistorySize);
  EXPECT_EQ(rest[kHistorySize - 2], std::to_string(kHistorySize + 4));
  EXPECT_EQ(rest.back(), "ready");
}

// A client that never reads fills its socket, then its queue, and is dropped; the owner
// and a reading client go on.
TEST_F(StreamTest, StalledClientIsDroppedWithoutHoldingUpOthers) {
  int stalled = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: ipc\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(write(stalled, req.data(), req.size()), ssize_t(req.size()));

  Curl reading(socket_, "/events");
  EXPECT_EQ(reading.NextStatuses(1), std::vector<std::string>{"ready"});
  // Large events so that socket buffers fill long before the queue does.
  const std::string big(64 * 1024, 'x');
  const size_t n = 400;
  for (size_t i = 0; i < n; ++i) {
    Push({NewEvent("engine", std::to_string(i), big)});
    auto e = reading.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Status, std::to_string(i));
  }
  EXPECT_EQ(CapturedLog::Get().WaitCount({"srv /events: dropping a stream client: stream client more than 128 events behind"}, 1), 1u);
  close(stalled);
}

// The statuses of a stream's lines.
std::vector<std::string> Statuses(const std::string& body);

const std::string kStreamRequest = "GET /events HTTP/1.1\r\nHost: ipc\r\nContent-Length: 0\r\n\r\n";

// The threads beside the loop's own: its thread starts with the first watch, and its pool keeps
// one idle worker warm, whatever ran before.
size_t Threads() {
  return testmain::ThreadsBesideTheLoop().size();
}
std::vector<std::string> StreamThreads() { return testmain::ThreadsNamed({"ipc connection", "ipc stream"}); }

// Open streams wait on the event loop: subscribed, fed and idle again, they hold no thread,
// and the handler's shutdown still ends each one with its "shutdown" line.
TEST_F(StreamTest, OpenStreamsHoldNoThread) {
  const size_t before = Threads();
  constexpr int kStreams = 20;
  std::vector<std::unique_ptr<ipc::testing::RawConn>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<ipc::testing::RawConn>(socket_));
    clients.back()->Write(kStreamRequest);
    ASSERT_TRUE(clients.back()->ReadUntil(R"("status":"ready")"));
  }
  Push({NewEvent("engine", "running")});
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil(R"("status":"running")"));
  // Workers the streams woke are idle again.
  EXPECT_TRUE(testmain::WaitUntil([&] { return StreamThreads().empty() && Threads() <= before; }, 10s))
      << Threads() << " threads, " << before << " before: " << base::Join(testmain::ThreadsNamed({""}), ", ");
  handler_->Shutdown();
  for (auto& c : clients) {
    auto [body, complete] = ipc::testing::Unchunk(c->ReadAll());
    EXPECT_TRUE(complete) << body;
    EXPECT_EQ(Statuses(body), (std::vector<std::string>{"ready", "running", "shutdown"}));
  }
}

// A client that shuts its side down is done with: the events queued for it go out, the answer
// ends, and its subscription goes, so that later events queue for nobody.
TEST_F(StreamTest, AClientsHangUpEndsItsStreamAndSubscription) {
  ipc::testing::RawConn client(socket_);
  client.Write(kStreamRequest);
  ASSERT_TRUE(client.ReadUntil(R"("status":"ready")"));
  ::shutdown(client.fd(), SHUT_WR);
  auto [body, complete] = ipc::testing::Unchunk(client.ReadAll());
  EXPECT_TRUE(complete) << body;
  EXPECT_EQ(Statuses(body), std::vector<std::string>{"ready"});
  const size_t n = kQueueSize + 10;
  for (size_t i = 0; i < n; ++i) Push({NewEvent("engine", std::to_string(i))});
  AwaitPushed(n);
  EXPECT_TRUE(CapturedLog::Get().Matching({"dropping a stream client"}).empty());
}

// A client that hangs up as soon as it has asked can end its stream on the loop before the
// handler has the stream in hand: the ended stream must not be kept, or it and its connection
// hold each other for good (the leak check at exit sees it).
TEST_F(StreamTest, StreamsWhoseClientsHangUpAtOnceAreLetGo) {
  for (int i = 0; i < 2000; ++i) {
    ipc::testing::RawConn client(socket_);
    client.Write(kStreamRequest);
    ASSERT_TRUE(client.ReadUntil("200"));
  }
  ipc::testing::RawConn last(socket_);
  last.Write(kStreamRequest);
  EXPECT_TRUE(last.ReadUntil(R"("status":"ready")"));
}

// A client that reads slowly, its socket full for a while, loses nothing while it stays within
// its queue: every event arrives once, in order.
TEST_F(StreamTest, ASlowReaderGetsEveryEventInOrder) {
  ipc::testing::RawConn slow(socket_);
  slow.Write(kStreamRequest);
  ASSERT_TRUE(slow.ReadUntil(R"("status":"ready")"));
  const std::string big(64 * 1024, 'x');
  const size_t n = kQueueSize - 8;
  std::vector<std::string> want = {"ready"};
  for (size_t i = 0; i < n; ++i) {
    Push({NewEvent("engine", std::to_string(i), big)});
    want.push_back(std::to_string(i));
  }
  AwaitPushed(n);
  want.push_back("shutdown");
  handler_->Shutdown();
  auto [body, complete] = ipc::testing::Unchunk(slow.ReadAll());
  EXPECT_TRUE(complete);
  EXPECT_EQ(Statuses(body), want);
  EXPECT_TRUE(CapturedLog::Get().Matching({"dropping a stream client"}).empty());
}

std::vector<std::string> Statuses(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(body, "\n")) {
    if (line.empty()) continue;
    Event e;
    EXPECT_FALSE(base::json::Unmarshal(line, e)) << line;
    out.push_back(e.Status);
  }
  return out;
}

// Stopping a server while clients are subscribed (some idle, one in the middle of a burst):
// each gets every event queued for it, then exactly one "shutdown" line, then the end of the
// answer. Run many times over, as the stop races with the connections' queues.
class StreamStopTest : public ipc::testing::IPCTest {};

TEST_F(StreamStopTest, StoppingTheServerEndsEveryStreamWithOneShutdownLine) {
  constexpr int kRuns = 200;
  constexpr int kBurst = 20;
  std::vector<std::string> want = {"before-0", "before-1", "before-2", "ready", "live"};
  for (int i = 0; i < kBurst; ++i) want.push_back("burst-" + std::to_string(i));
  want.push_back("shutdown");
  const std::string request = "GET /events/x HTTP/1.1\r\nHost: ipc\r\nContent-Type: application/json\r\n\r\n";

  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto server = NewServer("stop", "test");
    auto& events = ipc::ipcstream::PushEventsChan(*server, "/events/x");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(events.Send(NewEvent("engine", "before-" + std::to_string(i))));
    // Pushes are forwarded on the handler's own task: the history holds them once logged.
    ASSERT_EQ(CapturedLog::Get().WaitCount({server->Name() + " /events/x -->"}, 3), 3u);
    const std::string name = "stop-" + std::to_string(run);
    auto& running = ServePipe(*server, name);
    const std::string sock = SocketPath(name);

    Curl curl(sock, "/events/x");
    EXPECT_EQ(curl.NextStatuses(4), (std::vector<std::string>{"before-0", "before-1", "before-2", "ready"}));
    std::vector<std::unique_ptr<ipc::testing::RawConn>> raw;
    for (int i = 0; i < 3; ++i) {
      raw.push_back(std::make_unique<ipc::testing::RawConn>(sock));
      raw.back()->Write(request);
      ASSERT_TRUE(raw.back()->ReadUntil(R"("status":"ready")"));
    }
    ASSERT_FALSE(events.Send(NewEvent("engine", "live")));
    EXPECT_EQ(curl.NextStatuses(1), std::vector<std::string>{"live"});
    for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(events.Send(NewEvent("engine", "burst-" + std::to_string(i))));
    // One client is in the middle of reading the burst when the server stops.
    ASSERT_TRUE(raw.front()->ReadUntil(R"("status":"burst-)"));
    running.Stop();

    for (auto& c : raw) {
      auto [body, complete] = ipc::testing::Unchunk(c->ReadAll());
      EXPECT_TRUE(complete) << body;
      EXPECT_EQ(Statuses(body), want);
    }
    std::vector<std::string> rest;
    for (auto e = curl.Next(); e; e = curl.Next()) rest.push_back(e->Status);
    EXPECT_EQ(rest, std::vector<std::string>(want.begin() + 5, want.end()));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(EventTest, TextFormAndIsBefore) {
  Event e = At("running", 1'700'000'000'123'000'000);
  e.ID = "abcdef01";
  EXPECT_EQ(e.String(), "2023-11-14T22:13:20.123000000Z (abcdef01) engine running:");
  e.Content = {{"password", "hunter2"}, {"n", 1}};
  EXPECT_THAT(e.String(), ::testing::HasSubstr("(abcdef01) engine running: {"));
  EXPECT_THAT(e.String(), ::testing::Not(::testing::HasSubstr("hunter2")));

  Event same_time = At("x", e.Timestamp);
  Event later = At("y", e.Timestamp + 1);
  Event later_same_id = later;
  later_same_id.ID = e.ID;
  EXPECT_FALSE(e.IsBefore(same_time));
  EXPECT_TRUE(e.IsBefore(later));
  EXPECT_FALSE(e.IsBefore(later_same_id));

  Event p = NewEvent("engine", "s", {{"Name", "a"}, {"N", 3}});
  auto wire = base::json::Marshal(p);
  ASSERT_TRUE(wire.ok());
  Event back;
  ASSERT_FALSE(base::json::Unmarshal(*wire, back));
  Payload out;
  ASSERT_FALSE(back.BindContent(out));
  EXPECT_EQ(out.Name, "a");
  EXPECT_EQ(out.N, 3);
  int wrong = 0;
  EXPECT_TRUE(back.BindContent(wrong));
}

}  // namespace
}  // namespace norvak::ipc::ipcstream
