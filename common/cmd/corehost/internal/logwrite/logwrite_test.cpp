/*
 * Exercises the log copying from a single crash detector up to a whole follow, with in-memory
 * files in place of the log folder and socket pairs in place of the VM. The detector, escape and
 * file writer tests call the code directly and compare what reached the file with what was
 * reported. The conversation and follow tests hand one end of a socket pair to the code and play
 * the ring on the other. Their callbacks arrive on workers of the process-wide event loop, so the
 * tests synchronise before they read results, and they look at thread names and counts to show
 * that waiting holds no thread.
 */
#include "common/cmd/corehost/internal/logwrite/logwrite.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/loop.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "base/time.h"

namespace norvak::corehost::logwrite {
namespace {

using namespace std::chrono_literals;

// Stays readable after the code under test has closed it, since the tests keep their own
// shared_ptr; closed is a count rather than a flag, so a second close would show.
class memoryFile : public SourceFile {
 public:
  // Takes the bytes and reports the full length even when writeErr is set, so an error here never
  // means a short write.
  base::Partial<size_t> Write(std::string_view p) override {
    data += p;
    return {p.size(), writeErr};
  }
  base::Error Close() override {
    closed++;
    return {};
  }
  std::string data;
  int closed = 0;
  base::Error writeErr;
};

// The handler captures this, so a Reports has to be declared before the detector or writer that
// uses it and must not be moved afterwards.
struct Reports {
  std::vector<errordef::DesktopError> got;
  FailureHandler handler() {
    return [this](const errordef::DesktopError& e) { got.push_back(e); };
  }
  // Indexes and dereferences unchecked: assert the number of reports first.
  std::string report(size_t i) const { return got[i]->GetDebuggingData("report")->get<std::string>(); }
};

TEST(DetectorTest, ReportsOnClose) {
  struct Case {
    std::string source;
    std::vector<std::string> lines;
    std::string wantText;  // empty: no report
  };
  // Without a crash header a close yields "terminated" for foo but nothing for the other sources
  // tried. The header may come after ordinary lines, as in foo's "x" case. The norvakd exemption
  // goes by the exact name, which is why norvakd-helper still reports its panic.
  std::vector<Case> cases = {
      {"foo", {"hello\n", "bye\n"}, "foo terminated"},
      {"foo", {"panic: boom\n", "goroutine 1\n"}, "foo panic"},
      {"foo", {"fatal error: out of memory\n"}, "foo panic"},
      {"foo", {"x\n", "unexpected return pc for main\n"}, "foo panic"},
      {"norvakd", {"panic: boom\n"}, ""},          // the engine daemon logs panics it recovers from
      {"norvakd-helper", {"panic: boom\n"}, "norvakd-helper panic"},
      {"norvakd-helper", {"fine\n"}, ""},
      {"acpid", {"x\n"}, ""},
      {"onboot.0001", {"x\n"}, ""},
      {"trace.out", {"x\n"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source + " " + tc.lines[0]);
    auto file = std::make_shared<memoryFile>();
    Reports reports;
    goFailureDetector d(tc.source, file, reports.handler());
    std::string all;
    for (const auto& l : tc.lines) {
      EXPECT_FALSE(d.Write(l).second);
      all += l;
    }
    EXPECT_FALSE(d.Close());
    EXPECT_EQ(file->data, all);
    if (tc.wantText.empty()) {
      EXPECT_TRUE(reports.got.empty());
      continue;
    }
    // ASSERT leaves the whole test, not just this case, so the later cases don't run after a wrong
    // count; the unchecked index below relies on it.
    ASSERT_EQ(reports.got.size(), 1u);
    EXPECT_EQ(reports.got[0].Message(), tc.wantText);
    EXPECT_EQ(reports.got[0]->Component(), tc.source);
  }
}

TEST(DetectorTest, KeepsBoundedOutputWhileTheFileGetsAll) {
  const std::string longLine = std::string(5000, 'x') + "\n";
  {
    // A source that ends normally: the last 4096 writes, each cut to 4096 bytes.
    auto file = std::make_shared<memoryFile>();
    Reports reports;
    goFailureDetector d("foo", file, reports.handler());
    for (int i = 0; i < 5000; i++) d.Write(i == 4999 ? longLine : base::Sprintf("line %d\n", i)).IgnoreError();
    d.Close().IgnoreError();
    ASSERT_EQ(reports.got.size(), 1u);
    std::string report = reports.report(0);
    EXPECT_EQ(report.find("line 903\n"), std::string::npos);
    EXPECT_EQ(report.rfind("line 904\n", 0), 0u);
    EXPECT_TRUE(report.ends_with(std::string(4096, 'x')));
    EXPECT_NE(file->data.find(longLine), std::string::npos);
  }
  {
    // After a crash header, what is kept stays bounded however long the source goes on.
    auto file = std::make_shared<memoryFile>();
    Reports reports;
    goFailureDetector d("foo", file, reports.handler());
    EXPECT_FALSE(d.Write("before\n").second);
    EXPECT_FALSE(d.Write("panic: boom\n").second);
    for (int i = 0; i < 10000; i++) ASSERT_FALSE(d.Write(longLine).second);
    d.Close().IgnoreError();
    ASSERT_EQ(reports.got.size(), 1u);
    std::string report = reports.report(0);
    EXPECT_EQ(report.rfind("panic: boom\n", 0), 0u);
    // 4096 kept writes of at most 4096 bytes each make 16 MiB; the 64 bytes leave room for the
    // closing note about lines not kept.
    EXPECT_LE(report.size(), 4096u * 4096u + 64u);
    // The panic line takes one of the 4096 places, leaving 4095 for long lines, so the note must
    // say 10000 - 4095 = 5905. The line written before the panic is not part of the report.
    EXPECT_TRUE(report.ends_with(base::Sprintf("[%d more lines not kept]\n", 10000 - 4095)));
    // 7 bytes of "before\n", 12 of "panic: boom\n" and 10000 lines of 5001 bytes: the limits on
    // the report don't touch the file.
    EXPECT_EQ(file->data.size(), 7u + 12u + 10000u * longLine.size());
  }
}

TEST(StripEscapesTest, Sequences) {
  struct Case {
    std::string in, want;
  };
  // Covers colour sequences, a title sequence ended by BEL, and the one-character CSI (U+009B) in
  // its UTF-8 form. A bracket without an escape before it is ordinary text and stays. The last
  // literal is split because a hex escape takes as many hex digits as follow, and would swallow
  // the 2 of "2J".
  std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32mbold green", "bold green"},
      {"\x1b]0;title\x07text", "text"},
      {"plain [31m text", "plain [31m text"},
      {"\xc2\x9b" "2Jcleared", "cleared"},
  };
  for (const auto& tc : cases) EXPECT_EQ(StripEscapes(tc.in), tc.want) << tc.in;
}

TEST(FileWriterTest, OneFilePerSourceReopenedAfterItCloses) {
  std::map<std::string, std::vector<std::shared_ptr<memoryFile>>> opened;
  Reports reports;
  // Keeps each opened file by source in order of opening, so a reopen shows as a second element.
  // The source "broken" gets an error instead of a file, and its entry must be dropped without
  // disturbing the others.
  FileWriter w("/logs", [&](const std::string&, const std::string& source) -> base::Result<std::shared_ptr<SourceFile>> {
    if (source == "broken") return base::Error::New("no room");
    auto f = std::make_shared<memoryFile>();
    opened[source].push_back(f);
    return std::shared_ptr<SourceFile>(f);
  }, reports.handler());
  auto entry = [](std::string source, std::string msg, bool closed = false) {
    LogEntry e;
    e.Source = std::move(source);
    e.Msg = std::move(msg);
    e.Closed = closed;
    return e;
  };
  w.Handle(entry("foo", "\x1b[31mone"));
  w.Handle(entry("bar", "x"));
  // The closing entry's own message is still written before the file is closed, hence "one\nEOF\n"
  // in the first file; the next foo entry must open a new one.
  w.Handle(entry("foo", "EOF", true));
  w.Handle(entry("foo", "again"));
  w.Handle(entry("broken", "lost"));
  ASSERT_EQ(opened["foo"].size(), 2u);
  EXPECT_EQ(opened["foo"][0]->data, "one\nEOF\n");
  EXPECT_EQ(opened["foo"][0]->closed, 1);
  EXPECT_EQ(opened["foo"][1]->data, "again\n");
  // Only the first foo was closed; bar and the second foo are still open here, so neither has
  // reported.
  ASSERT_EQ(reports.got.size(), 1u);
  EXPECT_EQ(reports.got[0].Message(), "foo terminated");
}

// A ring that answers the conversation over a socket pair, as the VM's log service would.
TEST(ConversationTest, DroppedEntriesAcksAndSkippedSources) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string request, acks;
  // Plays the ring with blocking calls: request, entries, acknowledgement, close. Closing only
  // after the acknowledgement was read keeps the stream's end from overtaking it.
  base::Task ring("ring", [&] {
    char buf[256];
    ssize_t n = read(fds[1], buf, sizeof buf);
    if (n > 0) request.assign(buf, n);
    // The first entry carries the source "logwrite" and must be neither handed on nor
    // acknowledged, though it asks for it. The empty line is skipped. The second entry becomes two
    // calls: a made-up one about the 3 dropped entries, with the same source and time, then the
    // entry itself.
    std::string out =
        R"({"time":"2026-12-18T08:00:00Z","source":"logwrite","msg":"self","request_ack":true,"seqid":1})"
        "\n\n"
        R"({"time":"2026-12-18T08:00:01Z","source":"foo","msg":"hi","dropped":3,"request_ack":true,"seqid":7})"
        "\n";
    (void)!write(fds[1], out.data(), out.size());
    // An acknowledgement of seqid 1 would come first in the stream, so comparing with seqid 7
    // alone also shows that the skipped entry got none.
    n = read(fds[1], buf, sizeof buf);
    if (n > 0) acks.assign(buf, n);
    close(fds[1]);
  });
  auto conn = std::make_shared<netconn::FdConn>(fds[0], netconn::Addr{}, netconn::Addr{});
  std::vector<LogEntry> got;
  std::promise<base::Error> ended;
  RingConversation conversation(base::Context::Background(), conn, [&](const LogEntry& e) { got.push_back(e); },
                                [&](const base::Error& err) { ended.set_value(err); });
  // ended comes after the last handler call, so got can be read without a lock from here on;
  // request and acks belong to the ring task until it is joined.
  base::Error err = ended.get_future().get();
  ring.Join();
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
  EXPECT_EQ(request, "{\"command\":\"dump-and-follow\"}\n");
  EXPECT_EQ(acks, "{\"seqid\":7}\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Msg, "dropped 3 log entries");
  EXPECT_EQ(got[0].Source, "foo");
  EXPECT_EQ(got[0].Time, got[1].Time);
  EXPECT_EQ(got[1].Msg, "hi");
}

// Between entries a conversation holds no thread, whether the ring's socket is read as it is or
// a connection without a descriptor is carried to one; a line split across writes is read whole,
// and the conversation ends with the stream, an overlong line, the context or its reset.
TEST(ConversationTest, BetweenEntriesItHoldsNoThreadAndItEndsWithItsStreamItsContextOrItsReset) {
  const std::string entry = R"({"time":"2026-12-18T08:00:01Z","source":"foo","msg":"hi"})";
  enum End { kEOF, kOverlong, kContext, kReset };
  for (bool carried : {false, true})
  for (End end : {kEOF, kOverlong, kContext, kReset}) {
    SCOPED_TRACE(std::string(carried ? "carried" : "socket") + ", end " + std::to_string(end));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<netconn::Conn> conn = std::make_shared<netconn::FdConn>(fds[0], netconn::Addr{}, netconn::Addr{});
    // The wrapper hides the descriptor, which forces the path that carries the connection to a
    // socket.
    if (carried) conn = std::make_shared<netconn::PassThroughConn>(conn);
    std::mutex m;
    std::vector<std::string> got;
    std::promise<base::Error> ended;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conversation = std::make_unique<RingConversation>(
        ctx, conn,
        [&](const LogEntry& e) {
          std::lock_guard l(m);
          got.push_back(e.Msg);
        },
        [&](const base::Error& err) { ended.set_value(err); });
    auto result = ended.get_future();
    char buf[64];
    ASSERT_GT(read(fds[1], buf, sizeof buf), 0);  // the request
    // Three writes for one line: 10 bytes, the rest, then the newline alone. The entry is complete
    // only with the last.
    ASSERT_EQ(write(fds[1], entry.data(), 10), 10);
    ASSERT_EQ(write(fds[1], entry.data() + 10, entry.size() - 10), static_cast<ssize_t>(entry.size() - 10));
    ASSERT_EQ(write(fds[1], "\n", 1), 1);
    ASSERT_TRUE(testmain::WaitUntil([&] {
      std::lock_guard l(m);
      return got.size() == 1;
    }));
    EXPECT_EQ(got[0], "hi");
    if (!carried) {  // a plain connection carried is copied by a worker; a link's channel parks
      auto held = [] { return testmain::ThreadsNamed({"vm logs"}); };
      EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
    }
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    switch (end) {
      case kEOF:
        // Closes only the writing half, so this end can still read the conversation's own close
        // below.
        shutdown(fds[1], SHUT_WR);
        EXPECT_TRUE(base::Is(result.get(), base::ErrEOF));
        break;
      case kOverlong: {
        const std::string junk(64 * 1024, 'x');
        // Sixteen chunks of 64 KiB are exactly the 1048576 bytes allowed and the seventeenth goes
        // over, so 20 are enough. No newline is sent, so it all counts as one line. MSG_NOSIGNAL
        // turns a write to the closed socket into an error instead of a SIGPIPE that would kill
        // the test.
        for (int i = 0; i < 20 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready; i++) {
          if (send(fds[1], junk.data(), junk.size(), MSG_NOSIGNAL) < 0) break;  // cut meanwhile
        }
        EXPECT_EQ(result.get().Message(), "log entry longer than 1048576 bytes");
        break;
      }
      case kContext:
        cancel();
        EXPECT_TRUE(base::Is(result.get(), base::ErrCanceled));
        break;
      case kReset:
        // A reset doesn't call ended, so the promise stays unset: the check has to be a timed
        // wait, as get would block forever.
        conversation.reset();
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        break;
    }
    // Cut at its end: the peer reads the close, and nothing reads for it any more.
    EXPECT_EQ(read(fds[1], buf, sizeof buf), 0);
    conversation.reset();
    EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"vm logs"}).empty(); }));
    close(fds[1]);
  }
}

// A dial of the fake VM as the forwarder's would answer it: later, on a worker of the loop.
DialLaterFunc laterDial(std::function<base::Result<std::unique_ptr<netconn::Conn>>(const std::string&)> dial) {
  // Each call posts its own copy of dial, and done runs on the worker that dialled. The returned
  // PendingDial holds the posted job's registration.
  return [dial = std::move(dial)](const base::Context&, const std::string& path, DialDone done) {
    return socketforward::PendingDial(
        base::EventLoop::Process().Post("test vm dial", [dial, path, done = std::move(done)] { done(dial(path)); }),
        nullptr);
  };
}

// The VM log reader replays entries into corehost's log with the level, component and time of
// their text, and retries a failed conversation until its context ends.
TEST(LogsAggregatorTest, ReplaysEntriesWithTheirLevelComponentAndTime) {
  struct capture : logger::Hook {
    std::vector<logger::Level> Levels() override {
      return {logger::Level::Error, logger::Level::Warn, logger::Level::Info};
    }
    base::Error Fire(const logger::Entry& e) override {
      std::lock_guard l(m);
      entries.push_back(e);
      cv.notify_all();
      return {};
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<logger::Entry> entries;
  };
  auto hook = std::make_shared<capture>();
  auto out = std::make_shared<logger::Logger>();
  out->SetOutput(logger::Discard());
  out->AddHook(hook);
  // Atomic because the dial runs on pool workers while the test thread reads the count.
  std::atomic<int> dials{0};
  std::mutex peersM;
  std::vector<int> peers;
  auto dial = laterDial([&](const std::string& path) -> base::Result<std::unique_ptr<netconn::Conn>> {
    EXPECT_EQ(path, "/run/guest-services/memlogdq.sock");
    // The first dial fails, so entries can only arrive through the retry, which comes after the
    // aggregator's pause of a second.
    if (dials++ == 0) return base::Error::New("the VM is not running");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Errno(errno);
    std::string lines =
        R"({"time":"2026-12-18T08:00:00Z","source":"kindling","msg":"[2024-05-01T10:00:00.123456789Z][main.engine][W] disk low"})"
        "\n"
        R"({"time":"2026-12-18T08:00:01Z","source":"acpid","msg":"plain line"})"
        "\n";
    (void)!write(fds[1], lines.data(), lines.size());
    // The stream ends after two lines, which counts as a failed conversation too. A further dial
    // may replay the same lines before the cancel, so the test waits for at least two entries and
    // checks the first two.
    shutdown(fds[1], SHUT_WR);
    std::lock_guard l(peersM);
    peers.push_back(fds[1]);  // kept open so that the request can still be written
    return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::FdConn>(fds[0], netconn::Addr{}, netconn::Addr{}));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  LogsAggregator agg(dial, out);
  RingFollow follow = agg.Start(ctx, "vm");
  {
    std::unique_lock l(hook->m);
    hook->cv.wait(l, [&] { return hook->entries.size() >= 2; });
  }
  // Join waits for the context to end, so without the cancel it would hang. Once it returns no
  // callback runs, and the entries and peers no longer change.
  cancel();
  follow.Join();
  std::lock_guard l(hook->m);
  // The first entry's level, component and time come from the brackets in its text, so the time is
  // that of 2024 and not the ring's 2026. The plain line has no brackets and falls back to Info
  // and its source, acpid.
  EXPECT_EQ(hook->entries[0].level, logger::Level::Warn);
  EXPECT_EQ(hook->entries[0].message, "disk low");
  EXPECT_EQ(hook->entries[0].time, *base::ParseRFC3339("2024-05-01T10:00:00.123456789Z"));
  EXPECT_EQ(*hook->entries[0].data.at("component").AsString(), "main.engine");
  EXPECT_EQ(hook->entries[1].level, logger::Level::Info);
  EXPECT_EQ(hook->entries[1].message, "plain line");
  EXPECT_EQ(*hook->entries[1].data.at("component").AsString(), "acpid");
  EXPECT_GE(dials.load(), 2);
  std::lock_guard pl(peersM);
  for (int fd : peers) close(fd);
}

// With the forwarder's own dial and no VM, the reader and the file writer wait for it as
// registrations: neither holds a thread, and each ends with its context or its reset; a
// conversation in progress is cut by either.
TEST(RingFollowTest, WaitingForTheVMHoldsNoThreadAndAConversationEndsWithTheFollow) {
  auto threads = [] { return testmain::ThreadsNamed({""}).size(); };
  {
    // The loop's pool as the follows find it: its one worker kept warm running.
    base::Channel<bool> ran(1);
    // ran is declared before the registration and so outlives it. Receiving the value proves that
    // the worker has started before the threads are counted.
    base::LoopRegistration warm = base::EventLoop::Process().Post("warm", [&ran] { (void)ran.TrySend(true); });
    ASSERT_TRUE(ran.Recv().has_value());
  }
  const size_t before = threads();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const std::string folder = testing::TempDir() + "/ringfollow-" + std::to_string(getpid());
  // The aggregator is a temporary that is gone after this statement, so the follow has to run
  // without it.
  RingFollow reader = LogsAggregator(ForwarderDialLater(), std::make_shared<logger::Logger>()).Start(ctx, "vm");
  auto writer = WriteAndRotateLogs(ctx, [](const errordef::DesktopError&) {}, ForwarderDialLater(), folder);
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  EXPECT_TRUE(testmain::WaitUntil([&] { return threads() <= before; }, 10s)) << threads() << " threads, " << before
                                                                             << " before";
  // One follow ends by its reset while the context is still live, the other by the context; the
  // cancel must come before the Join that waits for it.
  reader.Reset();
  cancel();
  writer->Join();

  // A ring that never answers: the conversation waits until the follow goes.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<int> dials{0};
  // The background context never ends, so only the reset can stop this follow. With a pause of an
  // hour, a conversation that ended early would show through the failed callback rather than a
  // quick second dial.
  RingFollow quiet(
      "quiet ring", base::Context::Background(),
      laterDial([&](const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
        // fds[0] already belongs to the first connection; wrapping it again would give the
        // descriptor two owners.
        if (dials++ > 0) return base::Error::New("dialled twice");
        return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::FdConn>(fds[0], netconn::Addr{}, netconn::Addr{}));
      }),
      [](const LogEntry&) {}, [](const base::Error& err) { ADD_FAILURE() << "failed: " << err.Message(); },
      std::chrono::hours(1));
  char buf[64];
  ASSERT_GT(read(fds[1], buf, sizeof buf), 0);  // the request: the conversation runs
  // ... as registrations: neither the dial's worker nor a reader's waits in it.
  auto held = [] { return testmain::ThreadsNamed({"test vm dial", "vm logs"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
  quiet.Reset();
  EXPECT_EQ(read(fds[1], buf, sizeof buf), 0);  // closed by the reset
  close(fds[1]);
  EXPECT_EQ(dials.load(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace norvak::corehost::logwrite
