/*
 * Checks which share routes mark the idle monitor and who may call them. The fixture runs the real
 * handler and a real daemon that was never started, so share operations fail in a predictable way,
 * while a recording monitor and default-valued settings replace the other parts. One test compares
 * the recorded marks after each request, the other the status seen by host and VM callers.
 */
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright.h"
#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::syncwright {
namespace {

// Records the marks the routes set on the idle monitor.
class recordingMonitor : public idle::Monitor {
 public:
  base::Error OnTimedActivity(base::Duration, const std::string&) override { return {}; }
  base::Error ApiCallStart(const idle::ApiCall& call) override { return record("start", call); }
  base::Error DelAPIInFlight(const idle::ApiCall& call) override { return record("stop", call); }
  base::Result<idle::Status> GetStatus() override { return idle::Status{}; }
  base::Result<idle::Metrics> GetMetrics() override { return idle::Metrics{}; }
  base::Error record(const std::string& kind, const idle::ApiCall& call) {
    // Brackets make empty fields visible: a start without method, host or query reads "start [] []
    // syncwright-file-shares [] Norvak-Backend".
    calls.Add(kind + " [" + call.Method + "] [" + call.UrlHost + "] " + call.UrlPath + " [" + call.UrlRawQuery + "] " +
              call.UserAgent);
    return {};
  }
  testing::Recorder calls;
};

// A settings view that holds default values throughout, so experimental features are off for the
// handler under test.
template <typename T>
class fixedSettings : public component::Settings<T> {
 public:
  void EndNotify() override {}
  T Get() override { return {}; }
  T GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<T>> Notify() override {
    // Room for one value, filled at once, so a reader gets the defaults without waiting for a
    // change.
    auto ch = std::make_shared<base::Channel<T>>(1);
    (void)ch->TrySend(T{});
    return ch;
  }
  void OnChanges(component::ChangeCallback<T>) override {}
};

class SyncwrightRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "syncwright-routes");
  }
  // A daemon that has not started a run: every share operation fails.
  std::shared_ptr<corehost::syncwright::Daemon> daemon = std::make_shared<corehost::syncwright::Daemon>(
      std::make_shared<fixedSettings<corehost::syncwright::syncwrightSettings>>(), corehost::syncwright::Reach{});
  std::shared_ptr<recordingMonitor> monitor = std::make_shared<recordingMonitor>();
  // Declared after daemon and monitor because its initialiser uses both, and members are
  // initialised in declaration order. The null feature query is never asked, since the
  // experimental setting is off.
  Handler handler{daemon, std::make_shared<fixedSettings<syncwrightSettings>>(), nullptr, monitor};
};

TEST_F(SyncwrightRoutes, CreatingAndDeletingKeepTheVMAwakeOnEveryWayOut) {
  // One start and one stop are expected although the daemon call fails, which shows that the mark
  // ends on the error path too.
  const std::vector<std::string> marked = {"start [] [] syncwright-file-shares [] Norvak-Backend",
                                           "stop [] [] syncwright-file-shares [] Norvak-Backend"};
  struct Case {
    std::string method, target, body;
    std::vector<std::string> calls;
  } cases[] = {
      {"POST", "/syncwright/file-shares", R"({"hostPath":"/src"})", marked},
      {"DELETE", "/syncwright/file-shares/fshr_0000000000000000000000000000000000000000000", "", marked},
      {"GET", "/syncwright/file-shares", "", {}},
      {"GET", "/syncwright/file-shares/config", "", {}},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.target, c.body);
    // The configuration needs only the daemon's running flag, so it can answer even though no
    // share operation works.
    if (c.target != "/syncwright/file-shares/config") {
      EXPECT_NE(a.status, 200) << c.target << " " << a.body;
    }
    // Each case expects only its own marks, which relies on Taken emptying the record for the next
    // one.
    EXPECT_EQ(monitor->calls.Taken(), c.calls) << c.method << " " << c.target;
  }
}

// The shares are the user's folders copied into the VM: a caller inside the VM neither sees
// nor changes them. The daemon has not run here, so the host's calls fail past the access check.
TEST_F(SyncwrightRoutes, OnlyHostCallersReachTheFileShares) {
  CheckAccess({
      {"GET", "/syncwright/file-shares/config", "", 200, 403},
      {"POST", "/syncwright/file-shares", R"({"hostPath":"/src"})", 500, 403},
      {"GET", "/syncwright/file-shares", "", 500, 403},
      {"DELETE", "/syncwright/file-shares/fshr_0000000000000000000000000000000000000000000", "", 500, 403},
  });
  // Only the VM side is checked for the stream; the 403 must come before the daemon is asked.
  EXPECT_EQ(StreamStatus("/syncwright/file-shares/stream", true), 403);
}

}  // namespace
}  // namespace norvak::corehost::handlers::syncwright
