#include "osmason/pkg/init/memlogd/memlogd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"

namespace norvak::osmason::init::memlogd {
namespace {

using namespace std::chrono_literals;

struct WireEntry {
  std::string time;
  std::string source;
  std::string msg;
  bool closed = false;
  int64_t dropped = 0;
  uint64_t seqid = 0;
  bool request_ack = false;
};
BOOST_DESCRIBE_STRUCT(WireEntry, (), (time, source, msg, closed, dropped, seqid, request_ack))

// A reader of the query socket.
class Reader {
 public:
  Reader(const std::string& path, const std::string& request) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    Send(request);
  }
  ~Reader() { ::close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(fd_, s.data(), s.size())); }
  // The next entry; nullopt at the end of the stream or when none comes within the patience.
  std::optional<WireEntry> Next(std::chrono::milliseconds patience = 20s) {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        last_line = line;
        WireEntry e;
        auto err = base::json::Unmarshal(line, e);
        EXPECT_TRUE(err.ok()) << line;
        return e;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, n);
    }
  }
  // Reads entries until one with the message arrives.
  std::optional<WireEntry> Until(const std::string& msg) {
    while (auto e = Next()) {
      if (e->msg == msg) return e;
    }
    return std::nullopt;
  }
  bool Ended(std::chrono::milliseconds patience = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }
  int fd() const { return fd_; }
  // A receive buffer small enough that the ring's writer soon finds the socket full.
  void ShrinkBuffer() {
    int rcv = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  }
  std::string last_line;

 private:
  int fd_;
  std::string buf_;
};

class MemlogdTest : public ::testing::Test {
 protected:
  // The sockets and the ring, not yet serving.
  void Prepare(Options opts = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("memlogd-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    query_path_ = (dir_ / "q.sock").string();
    log_path_ = (dir_ / "l.sock").string();
    auto l = platform::ListenUnix(query_path_, 0600, nullptr);
    ASSERT_TRUE(l.ok());
    int d = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, log_path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, ::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ring_ = std::make_unique<Memlogd>(d, std::move(*l), opts);
  }
  void Start(Options opts = {}) {
    Prepare(opts);
    if (HasFatalFailure()) return;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    run_ = base::Task("ring", [this] { run_err_ = ring_->Run(ctx_); });
    Reader r(query_path_, R"({"command":"dump-and-follow"})");
    ASSERT_TRUE(r.Until("memlogd started"));  // running
  }
  void TearDown() override {
    if (cancel_) cancel_();
    run_.Join();
    ring_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Waits until the reader follows the ring (its request is served apart from the accept).
  void Synced(Reader& r) {
    for (int i = 0; i < 1000; i++) {
      Log("sync");
      auto e = r.Next(100ms);
      if (e && e->msg == "sync") return;
    }
    FAIL() << "the reader never followed";
  }
  void Log(const std::string& msg, const std::string& source = "test") {
    ring_->Append(LogEntry{base::Now(), source, msg});
  }
  // Hands fds over as a daemon's starter does.
  void SendFds(const std::string& name, std::vector<int> fds) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, log_path_.c_str(), sizeof(addr.sun_path) - 1);
    iovec iov{const_cast<char*>(name.data()), name.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof(addr);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    ASSERT_GE(::sendmsg(s, &msg, 0), 0);
    ::close(s);
  }

  std::filesystem::path dir_;
  std::string query_path_, log_path_;
  std::unique_ptr<Memlogd> ring_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task run_;
  base::Error run_err_;
};

TEST(LineSplitter, CutsLinesAsTheRingStoresThem) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  };
  std::string k1024(1024, 'a'), k1025 = k1024 + "b", k10000(10000, 'c');
  std::vector<Case> cases = {
      {"plain", {"one\ntwo\n"}, {"one", "two"}, ""},
      {"crlf", {"one\r\ntwo\r", "\n"}, {"one", "two"}, ""},
      {"cr inside a line stays", {"a\rb\n"}, {"a\rb"}, ""},
      {"exactly the limit", {k1024 + "\n"}, {k1024}, ""},
      {"one byte over", {k1025 + "\n"}, {k1024}, ""},
      {"far over, in pieces", {k10000.substr(0, 4096), k10000.substr(4096) + "\r\n"}, {std::string(1024, 'c')}, ""},
      {"over the limit ending in cr", {k1024 + "\r\n"}, {k1024}, ""},
      {"last line without a line end", {"x\ny"}, {"x"}, "y"},
      {"empty lines", {"\n\n"}, {"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s(1024);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) s.Feed(chunk, [&](std::string l) { got.push_back(std::move(l)); });
    EXPECT_EQ(c.lines, got);
    EXPECT_EQ(!c.pending.empty(), s.Pending());
    if (s.Pending()) {
      EXPECT_EQ(c.pending, s.Take());
    }
  }
}

TEST_F(MemlogdTest, DumpHoldsTheNewestLinesOldestFirst) {
  Start({.LinesInBuffer = 3, .LineMaxLength = 1024});
  for (int i = 1; i <= 4; i++) Log("line " + std::to_string(i));
  Reader r(query_path_, R"({"command":"dump"})");
  for (int i = 2; i <= 4; i++) {
    auto e = r.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ("line " + std::to_string(i), e->msg);
    EXPECT_EQ("test", e->source);
  }
  EXPECT_TRUE(r.Ended());
}

TEST_F(MemlogdTest, DumpAndFollowLosesAndRepeatsNothing) {
  Start();
  Log("before");
  Reader r(query_path_, R"({"command":"dump-and-follow"})");
  ASSERT_TRUE(r.Until("before"));
  Log("after");
  auto e = r.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ("after", e->msg);
}

TEST_F(MemlogdTest, RequestsThatAreNotUnderstood) {
  Start();
  Reader bad(query_path_, "nonsense");
  EXPECT_TRUE(bad.Ended());  // closed at once
  Reader unknown(query_path_, R"({"command":"tail"})");
  Log("x");
  EXPECT_FALSE(unknown.Next(200ms));  // held, nothing written
}

TEST_F(MemlogdTest, StreamsHandedOverByDescriptor) {
  Start();
  Reader r(query_path_, R"({"command":"follow"})");
  Synced(r);
  int p1[2], p2[2];
  ASSERT_EQ(0, ::pipe(p1));
  ASSERT_EQ(0, ::pipe(p2));
  SendFds("daemon", {p1[0], p2[0]});
  ::close(p1[0]);
  ::close(p2[0]);
  ASSERT_EQ(6, ::write(p1[1], "a\r\nb\n", 5) + 1);
  ::close(p1[1]);
  ASSERT_EQ(4, ::write(p2[1], "tail", 4));
  ::close(p2[1]);
  std::multiset<std::string> got;
  int eofs = 0;
  while (eofs < 2) {
    auto e = r.Next();
    ASSERT_TRUE(e);
    if (e->source != "daemon") continue;
    if (e->closed) {
      EXPECT_EQ("EOF", e->msg);
      eofs++;
      continue;
    }
    got.insert(e->msg);
  }
  EXPECT_EQ((std::multiset<std::string>{"a", "b", "tail"}), got);
}

// A stream's lines reach each follower whole and in their order, whichever thread writes them
// out: the worker that read them from the stream, or the follower's writer on the loop while its
// socket is full. The ring holds more than the stream brings: nothing may be dropped.
TEST_F(MemlogdTest, AStreamsLinesReachEachFollowerWholeAndInOrder) {
  const int total = 3000;
  Start({.LinesInBuffer = 2 * total, .LineMaxLength = 1024});
  Reader keeping(query_path_, R"({"command":"follow"})");
  Reader late(query_path_, R"({"command":"follow"})");
  late.ShrinkBuffer();
  Synced(keeping);
  Synced(late);
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  ring_->ReadStream(p[0], "daemon");
  const std::string pad(200, 'x');
  base::Task writer("stream writer", [&] {
    // Writes of every size, so that some lines are cut between two reads.
    std::string all;
    for (int i = 0; i < total; i++) all += std::to_string(i) + " " + pad + "\n";
    for (size_t at = 0, k = 1; at < all.size(); k = k * 7 % 9001) {
      const ssize_t w = ::write(p[1], all.data() + at, std::min(k + 1, all.size() - at));
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    ::close(p[1]);
  });
  // The late follower reads once the other has had the whole stream.
  for (Reader* r : {&keeping, &late}) {
    SCOPED_TRACE(r == &keeping ? "keeping up" : "reading late");
    int next = 0;
    for (;;) {
      auto e = r->Next();
      ASSERT_TRUE(e) << "the stream's end never came, after line " << next;
      if (e->source != "daemon") continue;
      EXPECT_EQ(e->dropped, 0);
      if (e->closed) break;
      ASSERT_EQ(e->msg, std::to_string(next) + " " + pad);
      next++;
    }
    EXPECT_EQ(next, total);
  }
  writer.Join();
}

// A reader that stops reading loses entries; only it is told so, never another reader.
TEST_F(MemlogdTest, EachReaderSeesItsOwnDroppedCount) {
  Start({.LinesInBuffer = 4, .LineMaxLength = 1024});
  Reader stalled(query_path_, R"({"command":"follow"})");
  Reader active(query_path_, R"({"command":"follow"})");
  int rcv = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  Synced(stalled);
  Synced(active);
  const int total = 3000;
  std::string big(1000, 'x');
  // The active reader keeps up: each line is logged once it has read the one before.
  int seen = 0;
  int64_t active_dropped = 0;
  for (int i = 0; i < total; i++) {
    Log(big + std::to_string(i));
    auto e = active.Next();
    ASSERT_TRUE(e);
    active_dropped += e->dropped;
    seen++;
  }
  EXPECT_EQ(total, seen);
  EXPECT_EQ(0, active_dropped);
  // The stalled reader now reads: what it got plus what it was told it lost is everything.
  int got = 0;
  int64_t lost = 0;
  auto count = [&](const WireEntry& e) {
    lost += e.dropped;
    if (e.msg.starts_with("x")) got++;
  };
  while (auto e = stalled.Next(500ms)) count(*e);
  Log("final");  // carries what was lost since the last line it took
  auto last = stalled.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ("final", last->msg);
  count(*last);
  EXPECT_GT(lost, 0);
  EXPECT_EQ(total, got + lost);
}

TEST_F(MemlogdTest, FlushCompletesWhenAFollowerAcknowledges) {
  Start();
  Reader r(query_path_, R"({"command":"follow"})");
  Synced(r);
  base::Error err;
  base::Task flush("flush", [&] { err = ring_->Flush(base::Context::Background()); });
  auto e = r.Until("flush");
  ASSERT_TRUE(e);
  EXPECT_EQ("memlogd", e->source);
  EXPECT_TRUE(e->request_ack);
  r.Send(R"({"seqid":)" + std::to_string(e->seqid + 100) + "}\n");  // unknown: ignored
  r.Send(R"({"seqid":)" + std::to_string(e->seqid) + "}");
  flush.Join();
  EXPECT_TRUE(err.ok()) << err.Message();
}

TEST_F(MemlogdTest, FlushWithoutReaderWaitsForOneThatDumps) {
  Start();
  base::Error err;
  base::Task flush("flush", [&] { err = ring_->Flush(base::Context::Background()); });
  Reader r(query_path_, R"({"command":"dump-and-follow"})");
  auto e = r.Until("flush");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->request_ack);
  r.Send(R"({"seqid":)" + std::to_string(e->seqid) + "}");
  flush.Join();
  EXPECT_TRUE(err.ok()) << err.Message();
}

TEST_F(MemlogdTest, FlushEndsWithItsContextOrAtOnceWhenNotRunning) {
  Start();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_TRUE(base::Is(ring_->Flush(ctx), base::ErrDeadlineExceeded));
  cancel();
  cancel_();
  run_.Join();
  EXPECT_TRUE(ring_->Flush(base::Context::Background()).ok());
}

TEST_F(MemlogdTest, FlushReportsAFollowerThatCannotTakeTheMarker) {
  Start({.LinesInBuffer = 2, .LineMaxLength = 1024});
  Reader stalled(query_path_, R"({"command":"follow"})");
  int rcv = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  Synced(stalled);
  // The reader's queue is full only once its writer is stuck on the socket, and how much a
  // slow writer sends before that varies: log until a flush can no longer be queued.
  std::string big(1000, 'x');
  base::Error err;
  for (int round = 0; round < 1000; round++) {
    for (int i = 0; i < 200; i++) Log(big);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    err = ring_->Flush(ctx);
    cancel();
    if (!base::Is(err, base::ErrDeadlineExceeded)) break;
  }
  EXPECT_EQ("dropped", err.Message());
}

// Requests and acknowledgements arrive as the reader's writes cut them: a value split over
// several writes is read whole, and two in one write are both read.
TEST_F(MemlogdTest, RequestsAndAcknowledgementsInPiecesAreReadWhole) {
  Start();
  Reader r(query_path_, R"({"comm)");
  std::this_thread::sleep_for(50ms);
  r.Send(R"(and":"follow"})");
  Synced(r);
  base::Error err;
  base::Task flush("flush", [&] { err = ring_->Flush(base::Context::Background()); });
  auto e = r.Until("flush");
  ASSERT_TRUE(e);
  const std::string seq = std::to_string(e->seqid);
  // An unknown one and the right one in one write, the right one cut in two.
  r.Send(R"({"seqid":)" + std::to_string(e->seqid + 7) + R"(} {"seq)");
  std::this_thread::sleep_for(50ms);
  r.Send(R"(id":)" + seq + "}");
  flush.Join();
  EXPECT_TRUE(err.ok()) << err.Message();
}

// Served from the event loop: with streams and readers open and nothing happening, the ring
// holds no thread; a line wakes it and reaches every follower whole; its context's end, with
// a stalled reader's writes waiting for room, ends everything before finish is called.
TEST_F(MemlogdTest, AnIdleRingHoldsNoThreadWakesForALineAndStopsWithWorkInFlight) {
  Prepare({.LinesInBuffer = 64, .LineMaxLength = 1024});
  ASSERT_FALSE(HasFatalFailure());
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = testmain::ThreadsNamed({""}).size();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Error> finished;
  ring_->Start(ctx, [&](base::Error err) { finished.set_value(err); });
  Reader a(query_path_, R"({"command":"follow"})");
  Reader b(query_path_, R"({"command":"dump-and-follow"})");
  Reader stalled(query_path_, R"({"command":"follow"})");
  Reader unknown(query_path_, R"({"command":"tail"})");
  int rcv = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  Synced(a);
  Synced(b);
  Synced(stalled);
  int p1[2], p2[2];
  ASSERT_EQ(0, ::pipe(p1));
  ASSERT_EQ(0, ::pipe(p2));
  SendFds("daemon", {p1[0]});
  ring_->ReadStream(p2[0], "own");
  ::close(p1[0]);
  // A line cut over two writes, the second after the ring has gone idle.
  ASSERT_EQ(5, ::write(p1[1], "first", 5));
  auto quiet = [] { return testmain::ThreadsNamed({"memlogd"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return quiet().empty() && testmain::ThreadsNamed({""}).size() <= before; },
                                  std::chrono::seconds(15)))
      << base::Join(quiet(), ", ") << "; " << testmain::ThreadsNamed({""}).size() << " threads, " << before
      << " before";
  ASSERT_EQ(7, ::write(p1[1], " half\n", 6) + 1);
  ASSERT_EQ(4, ::write(p2[1], "own\n", 4));
  for (Reader* r : {&a, &b}) {
    std::multiset<std::string> got;
    while (got.size() < 2) {
      auto e = r->Next();
      ASSERT_TRUE(e);
      if (e->source == "daemon" || e->source == "own") got.insert(e->source + ": " + e->msg);
    }
    EXPECT_EQ((std::multiset<std::string>{"daemon: first half", "own: own"}), got);
  }
  // The stalled reader's socket fills: its writer waits for room on the loop.
  std::string big(1000, 'x');
  for (int i = 0; i < 200; i++) Log(big);

  cancel();
  auto done = finished.get_future();
  ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
  EXPECT_TRUE(done.get().ok());
  // Nothing of the serving runs any more: the ring may go at once.
  ring_.reset();
  for (Reader* r : {&a, &b, &unknown}) {
    while (r->Next(2s)) {
    }
    EXPECT_TRUE(r->Ended(2s));
  }
  for (int w : {p1[1], p2[1]}) {
    pollfd p{w, POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 0));
    EXPECT_TRUE(p.revents & POLLERR);  // the streams' ends are closed
  }
  ::close(p1[1]);
  ::close(p2[1]);
}

}  // namespace
}  // namespace norvak::osmason::init::memlogd
