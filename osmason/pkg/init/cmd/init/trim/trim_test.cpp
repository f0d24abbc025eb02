/*
 * Tests the trim task from the inside out: decodeEvents on literal streams, delayedAction on its
 * own, then RunWith against a test server on a Unix socket with shell commands in place of fstrim.
 * Since the worker runs on its own thread, the tests poll for a visible effect, such as a counter
 * or a file a command has written, before taking the next step.
 */
#include "osmason/pkg/init/cmd/init/trim/trim.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::osmason::init::trim {
namespace {

// Action and type have to match as a pair and in case, so a container's delete and an Image's
// Delete count for nothing. Two prunes in one stream give 1, because the one-hour delay keeps the
// first pending while the second arrives.
TEST(DecodeEvents, OnlyDeletionsAskForATrim) {
  struct Case {
    const char* stream;
    int want;
  } cases[] = {
      {R"({"Type":"image","Action":"delete"})", 1},
      {R"({"Type":"container","Action":"destroy"})", 1},
      {R"({"Type":"volume","Action":"destroy"})", 1},
      {R"({"type":"builder","action":"prune"})", 1},
      {R"({"Type":"container","Action":"prune"} {"Type":"image","Action":"prune"})", 1},
      {R"({"Type":"container","Action":"delete"})", 0},
      {R"({"Type":"image","Action":"destroy"})", 0},
      {R"({"Type":"network","Action":"destroy"})", 0},
      {R"({"Type":"Image","Action":"Delete"})", 0},
      // A later event without a key keeps the earlier value of the reused record.
      {R"({"Type":"image","Action":"pull"} {"Action":"delete"})", 1},
      {R"({"Type":"image","Action":"pull"} not json {"Type":"image","Action":"delete"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    delayedAction d(std::chrono::hours(1), [] {});
    auto body = httpclient::StringBody(c.stream);
    // An error is expected in each row, since the end of the stream is reported as one.
    EXPECT_TRUE(decodeEvents(base::Context::Background(), *body, d));
    EXPECT_EQ(d.Accepted(), c.want);
  }
}

template <typename F>
void Await(F cond) {
  EXPECT_TRUE(testmain::WaitUntil(cond));
}

TEST(DelayedAction, ABurstRunsOnceAndARequestWhileRunningIsDropped) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  delayedAction d(std::chrono::milliseconds(1), [&] {
    runs++;
    // Holds the first run open, so the fourth request below arrives while the action is running.
    Await([&] { return release.load(); });
  });
  d.AtLeastOnceMore();
  d.AtLeastOnceMore();
  d.AtLeastOnceMore();
  Await([&] { return runs.load() == 1; });
  d.AtLeastOnceMore();
  EXPECT_EQ(d.Accepted(), 1);
  release = true;
  // Once the run is over a new request is taken again.
  Await([&] {
    // The worker needs a moment to get back to waiting, so the request is repeated until one is
    // taken. The loop ends as soon as the count is 2, so it adds exactly one.
    d.AtLeastOnceMore();
    return d.Accepted() == 2;
  });
  Await([&] { return runs.load() == 2; });
}

// A missing file reads as empty, which lets a test poll for a file its command has yet to create.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/trim-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Folder() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The event stream of an engine on a Unix socket: deletions lead to a trim run.
TEST(Run, TrimsAfterDeletionsAndReconnects) {
  Folder f;
  // Each reply ends after its two events, which makes RunWith pause and connect again.
  auto server = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) {
        httpclient::httptest::Reply r;
        r.Chunked = true;
        r.Body = R"({"Type":"network","Action":"destroy"}{"Type":"image","Action":"delete","id":"x"})";
        return r;
      },
      {.unix_path = f / "engine.sock"});
  ASSERT_TRUE(server.ok());
  Options opts;
  opts.socket = f / "engine.sock";
  opts.command = {"/bin/sh", "-c", "echo run >> " + (f / "runs")};
  opts.delay = std::chrono::milliseconds(1);
  opts.retry = std::chrono::milliseconds(10);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as an error so that the check at the end proves RunWith returned success.
  base::Error result = base::Error::New("not returned");
  std::thread runner([&, ctx = ctx] { result = RunWith(ctx, opts); });
  Await([&] { return !ReadFile(f / "runs").empty() && (*server)->Requests().size() >= 2; });
  cancel();
  runner.join();
  EXPECT_FALSE(result);
  for (const auto& r : (*server)->Requests()) EXPECT_EQ(r.Method + " " + r.Target, "GET /v1.43/events");
}

TEST(Run, EndsWhenTheContextEnds) {
  Folder f;
  struct Case {
    const char* what;
    bool engine;
  } cases[] = {{"engine missing", false}, {"fstrim running", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<httpclient::httptest::Server> server;
    if (c.engine) {
      auto s = httpclient::httptest::Server::Start(
          [](const httpclient::httptest::RecordedRequest&) {
            httpclient::httptest::Reply r;
            r.Body = R"({"Type":"volume","Action":"destroy"})";
            return r;
          },
          {.unix_path = f / "engine.sock"});
      ASSERT_TRUE(s.ok());
      server = std::move(*s);
    }
    ::unlink((f / "started").c_str());
    Options opts;
    opts.socket = f / (c.engine ? "engine.sock" : "missing.sock");
    // A trim that only ends when it is killed.
    opts.command = {"/bin/sh", "-c", "echo > " + (f / "started") + "; exec sleep 100000"};
    opts.delay = std::chrono::milliseconds(1);
    opts.retry = std::chrono::milliseconds(10);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread runner([&, ctx = ctx] { EXPECT_FALSE(RunWith(ctx, opts)); });
    if (c.engine) Await([&] { return ::access((f / "started").c_str(), F_OK) == 0; });
    cancel();
    runner.join();
  }
}

}  // namespace
}  // namespace norvak::osmason::init::trim
