/*
 * Runs the idle handler behind a test server and checks that each request becomes the right call
 * on the monitor and the right answer to the caller. A recording monitor takes the place of the
 * real one: it logs calls that report activity as lines of text and gives fixed values to the
 * reads. Requests arrive both as raw HTTP with literal JSON and through the backend client, so the
 * wire format and the client's use of it are checked against the same handler.
 */
#include "common/cmd/corehost/internal/handlers/idle/idle.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::idle {
namespace {

// Records what the routes pass on and answers fixed values.
class recordingMonitor : public Monitor {
 public:
  base::Error OnTimedActivity(base::Duration duration, const std::string& name) override {
    // The count is in nanoseconds, so the 30 seconds of make-busy are logged as 30000000000.
    calls.Add("timed " + name + " " + std::to_string(duration.count()));
    return {};
  }
  base::Error ApiCallStart(const ApiCall& call) override { return record("start", call); }
  base::Error DelAPIInFlight(const ApiCall& call) override { return record("stop", call); }
  base::Result<Status> GetStatus() override {
    Status s;
    s.Booted = true;
    s.VmRunning = true;
    s.ApisInFlight = {{"/containers/json from cli/1", 2}};
    return s;
  }
  // The second value is zero, and the route test expects it to be absent from the JSON: the body
  // is {"timeComputing":1.5} and nothing more.
  base::Result<Metrics> GetMetrics() override { return Metrics{1.5, 0}; }

  // Empty fields keep their separating spaces, so a stop that carries just the path /info is
  // logged as "stop  /info ", with two spaces before the path and one after it.
  base::Error record(const std::string& kind, const ApiCall& call) {
    calls.Add(kind + " " + call.Method + " " + call.UrlPath + " " + call.UserAgent);
    return {};
  }
  // The tests count on a take also emptying the log: the route loop takes after every request and
  // expects that request's calls alone.
  std::vector<std::string> taken() { return calls.Taken(); }

  testing::Recorder calls;
};

class IdleRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "idle-routes");
  }
  // Declared before the handler, whose initializer copies this pointer; members are built in
  // declaration order.
  std::shared_ptr<recordingMonitor> monitor = std::make_shared<recordingMonitor>();
  Handler handler{monitor};
};

TEST_F(IdleRoutes, EveryRouteAnswersHostAndVMCallersAlike) {
  struct Case {
    std::string method, target, body;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"POST", "/idle/make-busy", "", "30000000000", {"timed /idle/make-busy 30000000000"}},
      {"GET", "/idle", "", R"({"apisInFlight":{"/containers/json from cli/1":2},"booted":true,"vmRunning":true})", {}},
      {"GET", "/idle/metrics", "", R"({"timeComputing":1.5})", {}},
      {"POST", "/idle/timed-activity", R"({"duration":5000000000,"name":"build"})", "", {"timed build 5000000000"}},
      {"POST", "/idle/api-call-start", R"({"method":"GET","urlPath":"/containers/json","userAgent":"cli/1"})", "",
       {"start GET /containers/json cli/1"}},
      {"POST", "/idle/api-call-stop", R"({"urlPath":"/info"})", "", {"stop  /info "}},
  };
  for (const auto& c : cases) {
    // Each case is sent twice, first as a host caller and then as a VM caller, and both must get
    // the same answer and cause the same monitor call.
    for (bool vm : {false, true}) {
      auto a = Curl(c.method, c.target, c.body, vm);
      EXPECT_EQ(a.status, 200) << c.target << " " << a.body;
      EXPECT_EQ(a.body, c.answer) << c.target;
      EXPECT_EQ(monitor->taken(), c.calls) << c.target;
    }
  }
}

// The bodies fail in different ways: text that is no JSON, a value of the wrong type, a number too
// large for a double (1e400), an array in place of an object, and text after a complete value.
TEST_F(IdleRoutes, BadBodiesAnswer400AndRegisterNothing) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/idle/timed-activity", "not json"},          {"/idle/timed-activity", R"({"duration":"5s"})"},
      {"/idle/timed-activity", R"({"duration":1e400})"}, {"/idle/timed-activity", "[1,2]"},
      {"/idle/api-call-start", R"({"method":7})"},   {"/idle/api-call-start", "{"},
      {"/idle/api-call-stop", R"({"userAgent":[]})"}, {"/idle/api-call-stop", "null x"},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body << ": " << a.body;
    EXPECT_FALSE(a.Message().empty());
  }
  // One check after the loop covers all the cases, since nothing empties the log in between.
  EXPECT_TRUE(monitor->taken().empty());
}

TEST_F(IdleRoutes, TheBackendClientReachesEveryRoute) {
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_EQ(client->MakeBusy(ctx).value(), 30000000000);
  EXPECT_TRUE(client->GetIdle(ctx).value().Booted);
  EXPECT_EQ(client->GetIdleMetrics(ctx).value().TimeComputing, 1.5);
  // An error converts to true when it is set, so EXPECT_FALSE means the call succeeded. The
  // duration 1000 is in nanoseconds.
  EXPECT_FALSE(client->OnTimedActivity(ctx, {1000, "x"}));
  EXPECT_FALSE(client->ApiCallStart(ctx, {"POST", "", "/build", "", "ua"}));
  EXPECT_FALSE(client->ApiCallStop(ctx, {"POST", "", "/build", "", "ua"}));
  // Six client calls leave four lines, because the two reads are not logged.
  EXPECT_EQ(monitor->taken(), (std::vector<std::string>{"timed /idle/make-busy 30000000000", "timed x 1000",
                                                        "start POST /build ua", "stop POST /build ua"}));
}

}  // namespace
}  // namespace norvak::corehost::handlers::idle
