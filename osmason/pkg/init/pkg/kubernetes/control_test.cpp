/*
 * Tests label parsing, the health wait, the matching and killing of processes and the wait for
 * files, with no real cluster behind them. The engine is a fake reader handed in through
 * newReader, the processes are children started here, and the files live in a temporary folder. An
 * error converts to true, so EXPECT_FALSE on a call means that it succeeded, and "<nil>" is the
 * message of no error.
 */
#include "osmason/pkg/init/pkg/kubernetes/control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"

namespace norvak::osmason::init::kubernetes {
namespace {

namespace fs = std::filesystem;

// The map is keyed by value because the wanted labels share one name: keyed by name, coredns and
// kube-apiserver would collapse into one entry. A text is cut at its first "=", so "a=b=c" gives
// the value "b=c" under "a". Of two labels with the same value the later one wins, and a single
// text without "=" fails the whole list.
TEST(Labels, ParseIntoAMapKeyedByValue) {
  struct Case {
    std::vector<std::string> in;
    std::map<std::string, std::string> want;
    std::string err;
  } cases[] = {
      {{"io.kubernetes.container.name=coredns", "io.kubernetes.container.name=kube-apiserver"},
       {{"coredns", "io.kubernetes.container.name"}, {"kube-apiserver", "io.kubernetes.container.name"}},
       ""},
      {{"a=b=c"}, {{"b=c", "a"}}, ""},
      {{"a=v", "b=v"}, {{"v", "b"}}, ""},
      {{"x=1", "app"}, {}, "invalid input app, must be label=value"},
  };
  for (const auto& c : cases) {
    auto got = parseLabelsWithValue(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.err, got.error().Message());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(c.want, *got);
  }
}

// An engine that never answers: counts the checks and ends the wait at the twelfth.
class FailingReader : public containerReader {
 public:
  explicit FailingReader(std::function<void()> at_twelve) : at_twelve_(std::move(at_twelve)) {}
  base::Result<std::vector<engineclient::api::types::container::Summary>> ContainerList(
      const base::Context&, const engineclient::api::types::container::ListOptions&) override {
    if (++calls == 12) at_twelve_();
    return base::Error::New("connection refused");
  }
  std::atomic<int> calls{0};

 private:
  std::function<void()> at_twelve_;
};

TEST(HealthChecker, AnEngineThatFailsIsRetriedAndLoggedEveryFifthAttemptUntilTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reader = std::make_shared<FailingReader>(cancel);
  // Each call hands out the same reader, so its count runs over all attempts.
  healthChecker h{[reader]() -> base::Result<std::shared_ptr<containerReader>> { return std::shared_ptr<containerReader>(reader); },
                  std::chrono::milliseconds(1)};
  // Empties the log first, so that the three lines counted below come from this wait alone.
  logger::testing::CapturedLog::Get().Take();
  auto err = h.waitForSystemPods(ctx, {"io.kubernetes.container.name=coredns"});
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(12, reader->calls.load());
  auto lines = logger::testing::CapturedLog::Get().Matching("checking for system pods: ");
  EXPECT_EQ(3u, lines.size()) << "attempts 1, 6 and 11";
  EXPECT_EQ("checking for system pods: retrieving container list: connection refused", lines.at(0));

  // This context never ends: the call returns because the labels are parsed up front and a bad one
  // is not retried.
  err = h.waitForSystemPods(base::Context::Background(), {"app"});
  EXPECT_EQ("parsing labels: invalid input app, must be label=value", err.Message());
}

TEST(Processes, OnlyExactNamesAreKilled) {
  char tmpl[] = "/tmp/kube-procs-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path dir = tmpl;
  auto sleep = base::LookPath("sleep");
  ASSERT_TRUE(sleep.ok());
  // A process is named after the path it was started by, so links to sleep give one process called
  // kubelet and one called kubelet-x.
  fs::create_symlink(*sleep, dir / "kubelet");
  fs::create_symlink(*sleep, dir / "kubelet-x");
  base::Command kubelet((dir / "kubelet").string(), {"600"}), other((dir / "kubelet-x").string(), {"600"});
  ASSERT_FALSE(kubelet.Start());
  ASSERT_FALSE(other.Start());
  Config cfg;
  cfg.processes = kubetest::OwnProcesses;
  auto matched = matchProcesses(cfg, {"kubelet", "kube-apiserver"});
  ASSERT_TRUE(matched.ok());
  ASSERT_EQ(1u, matched->size());
  EXPECT_EQ(kubelet.Pid(), matched->at(0).Pid);

  // Two of these names have no process here, which must not count as a failure.
  EXPECT_FALSE(killProcesses(cfg, {"kubelet", "kube-apiserver", "cri-norvakd"}));
  // Wait reports an error because the child died of a signal instead of exiting by itself.
  EXPECT_TRUE(kubelet.Wait());
  EXPECT_EQ(SIGKILL, kubelet.TermSignal());
  EXPECT_TRUE(kubetest::OwnProcesses().ok());
  EXPECT_EQ(0, ::kill(other.Pid(), 0)) << "kubelet-x is not kubelet";
  ::kill(other.Pid(), SIGKILL);
  other.Wait().IgnoreError();

  // A process table that cannot be read must surface as an error, not pass for "nothing to kill".
  cfg.processes = []() -> base::Result<std::vector<Process>> { return base::Error::New("no /proc"); };
  EXPECT_EQ("retrieving running processes: no /proc", killProcesses(cfg, {"kubelet"}).Message());
  fs::remove_all(dir);
}

TEST(WaitForFiles, EndsWhenAllAreThereOrAtItsTimeout) {
  char tmpl[] = "/tmp/kube-files-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path dir = tmpl;
  std::ofstream(dir / "a") << "";
  fs::create_directories(dir / "b");
  // Cancelled before the wait begins, so the third case must end with the context's error and not
  // with the time-out's.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    std::vector<std::string> paths;
    base::Context ctx;
    std::string want;
  } cases[] = {
      {{(dir / "a").string(), (dir / "b").string()}, base::Context::Background(), "<nil>"},
      {{(dir / "a").string(), (dir / "missing").string()}, base::Context::Background(),
       "not all files found after 200ms timeout"},
      {{(dir / "missing").string()}, done, "context canceled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, waitForFiles(c.ctx, c.paths, std::chrono::milliseconds(200), std::chrono::milliseconds(10)).Message());
  }
  EXPECT_EQ("1m0s", base::FormatDuration(std::chrono::seconds(60))) << "the time-out as kubelet's start writes it";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::init::kubernetes
