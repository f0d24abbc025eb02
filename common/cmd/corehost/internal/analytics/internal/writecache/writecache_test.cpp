/*
 * Exercises the write cache on a real file in a temporary folder, and the event queue on its own.
 * Each cache test stores events or writes raw text into the file, then compares what StoredEntries
 * returns, what the file holds and which failures were reported. The fixture routes the
 * process-wide reporter into a list for the length of one test. The queue test needs no file: it
 * watches how pushes are grouped into batches before Start, while running and after Stop.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/analytics/internal/queue/queue.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"

namespace norvak::corehost::analytics::writecache {
namespace {

namespace fs = std::filesystem;
using Any = base::json::Any;

class WriteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // folder; the removal below clears what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("wc-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "wc.dat").string();
    // The reporter captures this fixture, so TearDown has to take it out before the fixture is
    // destroyed.
    SetReporter([this](const std::string& msg, const base::Error&, const std::vector<std::string>&) {
      std::lock_guard lock(mu_);
      reports_.push_back(msg);
    });
  }
  void TearDown() override {
    SetReporter(nullptr);
    fs::remove_all(dir_);
  }
  std::string Read() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  void Write(const std::string& s) const { std::ofstream(file_, std::ios::trunc) << s; }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // An empty session leaves the sessionId property out altogether, which is a different case from
  // an event of another run.
  static Entry Event(std::string id, std::string session = "run-1") {
    Entry e;
    e.EventId = "dailyHeartbeat";
    e.EventUuid = std::move(id);
    if (!session.empty()) e.Properties["sessionId"] = session;
    e.Properties["count"] = 3;
    e.Context["direct"] = true;
    return e;
  }

  fs::path dir_;
  std::string file_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(WriteCacheTest, StoresOneSortedJSONLinePerEventOfThisRun) {
  cache c(file_, "run-1");
  c.Store(Event("u1"));
  c.Store(Event("u2", "run-0"));  // another run's event is not stored
  EXPECT_EQ(Read(),
            R"({"EventId":"dailyHeartbeat","EventUuid":"u1","Properties":{"count":3,"sessionId":"run-1"},)"
            R"("Context":{"direct":true}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A missing sessionId is reported but does not keep the event out: u1 and u3 make the two
  // entries, while u2 of run-0 was dropped without a report.
  c.Store(Event("u3", ""));
  EXPECT_EQ(Reports(), std::vector<std::string>{"entry without sessionId"});
  EXPECT_EQ(c.StoredEntries().size(), 2u);
}

TEST_F(WriteCacheTest, ConfirmedEventsLeaveTheFileAndOthersStay) {
  cache c(file_, "run-1");
  for (auto id : {"u1", "u2", "u3"}) c.Store(Event(id));
  c.Success("u2");
  // An identifier the file does not hold is ignored and does not stop u1 in the same call from
  // being removed.
  c.SuccessAll({"u1", "unknown"});
  auto left = c.StoredEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].EventUuid, "u3");
  EXPECT_TRUE(c.IsFromCache(left[0]));
  // The count was stored as the integer 3; numbers come back from the file as floats.
  EXPECT_EQ(left[0].Properties["count"], Any(3.0));
}

TEST_F(WriteCacheTest, ReadingSkipsBrokenLinesAndRewritingDropsThem) {
  // The first line is no JSON and is reported; the second parses but has an empty identifier, so
  // the reader makes one up.
  Write("not json\n" R"({"EventId":"a","EventUuid":"","Properties":null,"Context":{}})" "\n");
  cache c(file_, "run-1");
  auto got = c.StoredEntries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].EventUuid.size(), 36u);  // a fresh identifier; the file keeps the empty one
  EXPECT_EQ(Reports(), std::vector<std::string>{"getting stored entries: unmarshalling entry"});
  // The identifier matches nothing, yet the file is still rewritten, and that drops the unreadable
  // line.
  c.Success("nothing");
  EXPECT_EQ(Read(), R"({"EventId":"a","EventUuid":"","Properties":null,"Context":{}})" "\n");
  EXPECT_TRUE(cache((dir_ / "missing").string(), "x").StoredEntries().empty());
}

TEST_F(WriteCacheTest, AnAppendCutShortCostsOnlyTheCutEvent) {
  cache c(file_, "run-1");
  c.Store(Event("u1"));
  // The cut text has no line end. Were u2 appended straight after it, both would form one
  // unreadable line and u2 would be lost too.
  std::ofstream(file_, std::ios::app) << R"({"EventId":"cut","Even)";  // a kill mid-append
  c.Store(Event("u2"));
  auto got = c.StoredEntries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EventUuid, "u1");
  EXPECT_EQ(got[1].EventUuid, "u2");
}

// With u1 filling S bytes, a limit of S (extra 0) is not exceeded, so u2 is appended and two
// entries remain; a limit of S - 1 (extra 1) is exceeded, so the file starts over with u2 alone.
TEST_F(WriteCacheTest, AFileBeyondTheLimitIsStartedAfresh) {
  struct Case {
    int64_t extra;
    size_t want;
  } cases[] = {{0, 2}, {1, 1}};
  for (const auto& c : cases) {
    cache small(file_, "run-1", 0);
    Write("");
    small.Store(Event("u1"));
    int64_t size = static_cast<int64_t>(Read().size());
    cache limited(file_, "run-1", size - c.extra);
    limited.Store(Event("u2"));
    EXPECT_EQ(limited.StoredEntries().size(), c.want) << c.extra;
  }
}

TEST_F(WriteCacheTest, LinesBeyondTheReadLimitAreNeverRemoved) {
  // The value alone is kMaxLine characters long, so the line with its JSON around it is sure to
  // exceed the limit.
  std::string huge = R"({"EventId":"h","EventUuid":"h1","Properties":{"x":")" + std::string(kMaxLine, 'x') +
                     R"("},"Context":{}})";
  cache c(file_, "run-1");
  c.Store(Event("u1"));
  std::ofstream(file_, std::ios::app) << huge << "\n";
  c.Store(Event("u2"));
  c.Success("u1");
  std::string left = Read();
  EXPECT_NE(left.find(huge), std::string::npos);
  // The entry after the overlong line has to survive as well: a rewrite may not stop at the line
  // it cannot read.
  EXPECT_NE(left.find("u2"), std::string::npos);
  EXPECT_EQ(left.find("\"u1\""), std::string::npos);
}

TEST(QueueTest, HandsOverEverythingPushedSoFarInOrder) {
  // The handler uses these three by reference from the queue's side; they are declared before the
  // queue and so outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  auto handler = [&](std::vector<queue::Entry> batch) {
    std::vector<std::string> ids;
    for (auto& e : batch) ids.push_back(e.EventUuid);
    std::lock_guard lock(mu);
    batches.push_back(ids);
    cv.notify_all();
  };
  // Three entries come through the constructor and two through Push before Start, so the first
  // batch must hold all five.
  queue::queue q({Entry{.EventUuid = "a"}, Entry{.EventUuid = "b"}, Entry{.EventUuid = "c"}});
  q.Push(Entry{.EventUuid = "d"});
  q.Push(Entry{.EventUuid = "e"});
  EXPECT_EQ(q.Size(), 5u);
  q.Start(handler);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !batches.empty(); });
    EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
  q.Push(Entry{.EventUuid = "f"});
  {
    std::unique_lock lock(mu);
    // Only f was pushed since the first batch, so exactly one more batch can arrive.
    cv.wait(lock, [&] { return batches.size() == 2; });
    EXPECT_EQ(batches[1], std::vector<std::string>{"f"});
  }
  q.Stop();
  q.Push(Entry{.EventUuid = "late"});  // after Stop: kept, never handed out, never fails
  EXPECT_EQ(q.Size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::analytics::writecache
