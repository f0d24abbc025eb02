#include "common/cmd/corehost/internal/handlers/internal/containersactions/containersactions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/pkg/httpstatus/httpstatus.h"

namespace norvak::corehost::handlers::containersactions {
namespace {

TEST(RunBulkAction, RunsEveryTaskWithAtMostFiftyAtOnce) {
  for (size_t total : {size_t{0}, size_t{1}, size_t{120}}) {
    std::mutex m;
    std::condition_variable cv;
    size_t inFlight = 0, peak = 0, started = 0, done = 0;
    std::vector<std::function<void()>> tasks(total, [&] {
      std::unique_lock lock(m);
      ++started;
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      // Hold on until the pool has been full once, or nothing else can start.
      cv.wait(lock, [&] { return peak == kWorkers || started == total; });
      --inFlight;
      ++done;
    });
    RunBulkAction(tasks);
    EXPECT_EQ(done, total);
    EXPECT_EQ(peak, std::min(total, kWorkers));
  }
}

TEST(TaskFailure, KeepsTheStatusOfAnHTTPError) {
  struct Case {
    base::Error err;
    int64_t code;
    std::string message;
  } cases[] = {
      {base::Error::New("no such container"), 0, "no such container"},
      {httpstatus::NewHTTPError(409, R"({"message":"is paused"})"), 409, "is paused"},
      {base::Errorf("stopping: %w", httpstatus::NewHTTPError(404, R"({"message":"gone"})")), 404, "gone"},
  };
  for (const auto& c : cases) {
    Failure f = TaskFailure(c.err);
    EXPECT_EQ(f.Code, c.code) << c.err.Message();
    EXPECT_EQ(f.Message, c.message);
  }
  for (std::string a : {"start", "stop", "restart", "pause", "unpause", "remove"}) EXPECT_TRUE(ValidAction(a));
  for (std::string a : {"", "Start", "kill", "remove "}) EXPECT_FALSE(ValidAction(a)) << a;
}

}  // namespace
}  // namespace norvak::corehost::handlers::containersactions
