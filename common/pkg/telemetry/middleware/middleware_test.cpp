/*
 * Drives the middleware from end to end: a test server with the interceptor installed answers real
 * calls over a pipe, and the exported metrics are read back from a loopback receiver. Both server
 * tests flush before they look, since metrics otherwise leave the process only on a timer. One
 * test checks the totals per path and method, another that a request is counted before its handler
 * runs and timed only after it. The last checks the rounding of the recorded time on its own.
 */
#include "common/pkg/telemetry/middleware/middleware.h"

#include <gtest/gtest.h>

#include <future>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/telemetry/telemetry_testing.h"

namespace norvak::telemetry::middleware {
namespace {

using ipc::testing::IPCTest;
using otlptest::ReceivedMetric;
using otlptest::ReceivedPoint;

// The result points into m.points, so m must outlive it; null means that no point carries both
// values. The attributes are copied because operator[] cannot be used on a const map, and a
// missing key then simply reads as empty text.
const ReceivedPoint* pointFor(const ReceivedMetric& m, const std::string& path, const std::string& method) {
  for (const auto& p : m.points) {
    auto a = p.attributes;
    if (a["path"] == path && a["method"] == method) return &p;
  }
  return nullptr;
}

class RequestTelemetry : public IPCTest {};

TEST_F(RequestTelemetry, EveryRequestIsCountedAndTimedUnderItsPathAsReceived) {
  testing::LoopbackTelemetry t;
  auto* s = MakeServer("api", "comp");
  s->Use({Middleware("backend")});
  s->GET("/containers/:id", [](ipc::Session& s) { return s.OK(); });
  s->POST("/fail", [](ipc::Session& s) { return s.Error(base::Errorf("the handler's own failure")); });
  ServePipe(*s, "mw-api");
  auto c = ipc::NewClient("caller", "//./pipe/mw-api", "api");

  ASSERT_FALSE(c->GETWithContext(base::Context::Background(), "/containers/one"));
  ASSERT_FALSE(c->GETWithContext(base::Context::Background(), "/containers/two"));
  ASSERT_FALSE(c->GETWithContext(base::Context::Background(), "/containers/two"));
  auto failed = c->POSTWithContext(base::Context::Background(), "/fail", nullptr);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("the handler's own failure"), std::string::npos) << failed.Message();
  t.Flush();

  // Four requests make three points, because the two calls to "/containers/two" share one
  // attribute set. The path is the one the client sent, not the route "/containers/:id", which
  // would have merged all three GETs into one point.
  auto counter = t.receiver().WaitMetric("norvak_desktop_request", [](const ReceivedMetric& m) {
    return m.points.size() == 3;
  });
  ASSERT_TRUE(counter) << "no counter with three attribute sets";
  EXPECT_EQ(counter->kind, "sum");
  EXPECT_EQ(counter->unit, "");
  auto hist = t.receiver().WaitMetric("norvak_desktop_request_duration", [](const ReceivedMetric& m) {
    return m.points.size() == 3;
  });
  ASSERT_TRUE(hist) << "no histogram with three attribute sets";
  EXPECT_EQ(hist->kind, "histogram");
  EXPECT_EQ(hist->unit, "ms");
  struct Case {
    std::string path, method;
    double count;
  };
  for (const Case& c : std::vector<Case>{{"/containers/one", "GET", 1}, {"/containers/two", "GET", 2},
                                         {"/fail", "POST", 1}}) {
    const auto* counted = pointFor(*counter, c.path, c.method);
    const auto* timed = pointFor(*hist, c.path, c.method);
    ASSERT_TRUE(counted && timed) << c.method << " " << c.path;
    EXPECT_EQ(counted->value, c.count) << c.path;
    // For a histogram the receiver puts the number of recordings in value, so this compares
    // counts, not milliseconds.
    EXPECT_EQ(timed->value, c.count) << c.path;
  }
}

TEST_F(RequestTelemetry, AHandlerThatHasNotReturnedIsCountedButNotTimed) {
  testing::LoopbackTelemetry t;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto* s = MakeServer("api", "comp");
  s->Use({Middleware("backend")});
  s->GET("/hang", [&](ipc::Session& s) {
    entered.set_value();
    released.wait();
    return s.OK();
  });
  ServePipe(*s, "mw-hang");
  auto c = ipc::NewClient("caller", "//./pipe/mw-hang", "api");
  auto call = std::async(std::launch::async, [&] { return c->GETWithContext(base::Context::Background(), "/hang"); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the handler was never reached";
  // The handler is still blocked here: the counter was raised before it was called, while its time
  // is recorded only when the recorder is destroyed on return.
  t.Flush();
  auto counter = t.receiver().WaitMetric("norvak_desktop_request", [](auto&) { return true; });
  ASSERT_TRUE(counter);
  const auto* counted = pointFor(*counter, "/hang", "GET");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->value, 1);
  // Must run before the release below, after which the handler returns and a duration may rightly
  // appear.
  for (const auto& m : t.receiver().Metrics()) EXPECT_NE(m.name, "norvak_desktop_request_duration");
  release.set_value();
  EXPECT_FALSE(call.get());
}

TEST(ElapsedMillis, IsTruncatedToWholeMilliseconds) {
  using std::chrono::microseconds;
  struct Case {
    microseconds elapsed;
    int64_t ms;
  };
  // 1900 µs are 1,900,000 ns, and dividing by 1,000,000 gives 1; 12999 µs give 12, so nothing is
  // rounded up.
  for (const Case& c : std::vector<Case>{{microseconds(1900), 1}, {microseconds(400), 0}, {microseconds(0), 0},
                                         {microseconds(2000), 2}, {microseconds(12999), 12}}) {
    EXPECT_EQ(ElapsedMillis(c.elapsed), c.ms) << c.elapsed.count() << "µs";
  }
}

}  // namespace
}  // namespace norvak::telemetry::middleware
