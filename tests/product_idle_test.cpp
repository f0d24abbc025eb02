// The resource saver as the user meets it: an unused VM pauses by itself, the engine's lists
// keep answering from the cache without waking it, anything else wakes it, and an event stream
// opened before the pause carries on after it.
#include <thread>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/regex.h"
#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductIdleTest : public ProductE2ETest {
 protected:
  std::string backend(const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "30", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                             "http://ipc" + path});
    return c.Output().first;
  }
  // The engine pipe as a client that must not wake the VM: bounded, so a waiting call fails.
  std::string engineGet(const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "10", "-w", "\n%{http_code}", "--unix-socket", socket_,
                             "http://localhost" + path});
    return c.Output().first;
  }
};

TEST_F(ProductIdleTest, AnUnusedVMPausesAnswersReadsFromTheCacheAndWakesForACreate) {
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "autoPauseTimeoutSeconds": 3})";
  startProduct();
  if (HasFatalFailure()) return;
  const auto running = std::chrono::steady_clock::now();
  importBusybox();
  if (HasFatalFailure()) return;

  // A client follows the engine's events from before the pause.
  const std::string eventsFile = dir_ + "/events.out";
  auto [evCtx, stopEvents] = base::WithCancel(kBg);
  base::Command events(evCtx, "curl",
                       {"-sS", "-N", "--max-time", "240", "-o", eventsFile, "--unix-socket", socket_,
                        "http://localhost/v1.43/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D"});
  ASSERT_FALSE(events.Start());

  std::string idle;
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmPaused":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();
  EXPECT_TRUE(base::Contains(idle, R"("reduced":true)")) << idle;
  // Nothing of the product's own keeps the unused VM awake: the start-up heartbeat's read of the
  // volume-contents service once held it for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - running, std::chrono::seconds(45)) << output();

  // Lists come from the recording while the VM stays paused.
  std::string images = engineGet("/v1.43/images/json");
  EXPECT_TRUE(base::HasSuffix(images, "\n200")) << images;
  EXPECT_TRUE(base::Contains(images, "localhost/busybox:latest")) << images;
  std::string containers = engineGet("/v1.43/containers/json");
  EXPECT_EQ(containers, "[]\n200");
  EXPECT_TRUE(base::Contains(backend("/idle"), R"("vmPaused":true)")) << "a cached read woke the VM";

  // A create is not a read: it wakes the VM and succeeds.
  std::string created = postEngine("/v1.43/containers/create?name=woken", R"({"Image":")" + kImage +
                                                                              R"(","Cmd":["true"]})");
  EXPECT_TRUE(base::HasSuffix(created, "\n201")) << created << "\n" << output();
  EXPECT_FALSE(base::Contains(backend("/idle"), R"("vmPaused":true)"));
  std::string streamed;
  EXPECT_TRUE(await([&] { return base::Contains(streamed = readFile(eventsFile), "\"create\""); }))
      << streamed << "\n" << output();
  EXPECT_TRUE(base::Contains(output(), "VM processes unpaused")) << output();
  stopEvents();
  events.Wait().IgnoreError();
  // Held awake, so that the stop below does not meet the next pause.
  auto [busy, busyErr] = postBackend("/idle/make-busy");
  EXPECT_TRUE(base::Contains(busy, "30000000000") && base::HasSuffix(busy, "\n200")) << busy << busyErr.Message();
  EXPECT_TRUE(await([&] { return !base::Contains(backend("/idle"), R"("vmPaused":true)"); }));
  stopProduct();
}

// The user's pause through the backend freezes the VM's containers: a container's counter, which
// it writes to a host folder it binds, stops while paused and goes on after the unpause.
TEST_F(ProductIdleTest, ThePauseRouteStopsAContainersCounterAndTheUnpauseResumesIt) {
  const std::string folder = drives() + "/c/Users/me/counter";
  fs::create_directories(folder);
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  // Bound as a Windows client names the folder.
  std::string created = postEngine(
      "/containers/create?name=counter",
      R"({"Image":")" + kImage + R"(","Cmd":["sh","-c",)" +
          R"("i=0; while :; do i=$((i+1)); echo $i > /out/n.tmp; mv /out/n.tmp /out/n; sleep 0.1; done"],)" +
          R"("HostConfig":{"NetworkMode":"none","Binds":["C:\\Users\\me\\counter:/out"]}})");
  ASSERT_TRUE(base::HasSuffix(created, "\n201")) << created;
  std::string started = postEngine("/containers/counter/start", "");
  ASSERT_TRUE(base::HasSuffix(started, "\n204")) << started;
  auto count = [&] { return std::atoi(readFile(folder + "/n").c_str()); };
  ASSERT_TRUE(await([&] { return count() >= 3; })) << output();

  auto [paused, pauseErr] = postBackend("/pause");
  ASSERT_FALSE(pauseErr) << paused;
  EXPECT_TRUE(base::HasSuffix(paused, "\n200")) << paused;
  // The pause, too, pings the VM's service for at most 1 s first and does nothing without an
  // answer: on a loaded machine it is asked again, as the UI's button would be.
  for (int again = 0; again < 5 && !base::Contains(backend("/pause/status"), R"("isPaused":true)"); ++again) {
    postBackend("/pause");
  }
  EXPECT_TRUE(base::Contains(backend("/pause/status"), R"("isPaused":true)")) << backend("/pause/status");
  // A freeze takes a moment to reach every task; then nothing counts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int frozen = count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(), frozen) << "the counter went on while paused\n" << output();

  auto [unpaused, unpauseErr] = postBackend("/unpause");
  ASSERT_FALSE(unpauseErr) << unpaused;
  // An unpause first pings the VM's service for at most 1 s and does nothing without an answer;
  // a VM just thawed on a loaded machine may answer later. The state still says paused then, and
  // the unpause is asked again, as the UI's button would be.
  for (int again = 0; again < 5 && base::Contains(backend("/pause/status"), R"("isPaused":true)"); ++again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (base::Contains(backend("/pause/status"), R"("isPaused":true)")) postBackend("/unpause");
  }
  EXPECT_TRUE(await([&] { return count() > frozen + 2; })) << output();
  stopProduct();
}

TEST_F(ProductIdleTest, AStartOrRestartWhileThePauseHoldsTheVMServesTheEngineAgainNotTheRecording) {
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "autoPauseTimeoutSeconds": 3})";
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  std::string idle;
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmPaused":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();

  // A start of the running engine while the pause holds its VM: the engine answers again.
  auto [started, startErr] = postBackend("/engine/start");
  EXPECT_TRUE(base::HasSuffix(started, "\n200")) << started << startErr.Message();
  EXPECT_EQ(curl("/_ping").first, "OK") << "the VM was left frozen\n" << output();
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmPaused":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();

  auto [restarted, restartErr] = postBackend("/engine/restart");
  EXPECT_TRUE(base::HasSuffix(restarted, "\n200")) << restarted << restartErr.Message() << "\n" << output();
  ASSERT_TRUE(await([&] { return curl("/_ping").first == "OK"; }, std::chrono::minutes(2))) << output();
  readVM();
  // Held awake while the engine's own answers are checked.
  (void)postBackend("/idle/make-busy");
  idle = backend("/idle");
  EXPECT_FALSE(base::Contains(idle, R"("reduced":true)")) << idle;
  std::string created = postEngine("/v1.43/containers/create?name=after-restart",
                                   R"({"Image":")" + kImage + R"(","Cmd":["true"]})");
  EXPECT_TRUE(base::HasSuffix(created, "\n201")) << created;
  std::string all = engineGet("/v1.43/containers/json?all=1");
  EXPECT_TRUE(base::Contains(all, "after-restart")) << "the list recorded before the restart was served: " << all;
  stopProduct();
}

// The flag IdleBalloon switched on through the feature routes of the running backend, as the
// user interface switches it: the next reduction shrinks the VM's memory balloon before the
// pause and the wake-up gives the memory back, on the balloon service's pipe.
TEST_F(ProductIdleTest, TheBalloonFlagTurnedOnThroughTheFeatureRoutesShrinksTheVMsMemoryWhileIdle) {
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "autoPauseTimeoutSeconds": 3})";
  startProduct();
  if (HasFatalFailure()) return;
  // The balloon service as make run keeps it beside corehost, in corehost's pipe folder.
  const std::string record = dir_ + "/balloon.jsonl", ready = dir_ + "/balloon.out";
  base::Command balloon(NORVAK_BALLOON_PATH, {"--record", record});
  balloon.Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + root_, "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  int out = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  balloon.Stdout = base::Stdio::Fd(out);
  balloon.Stderr = base::Stdio::Fd(out);
  base::Error started = balloon.Start();
  ::close(out);
  ASSERT_FALSE(started) << started.Message();
  ASSERT_TRUE(await([&] { return base::Contains(readFile(ready), "ready"); })) << readFile(ready);
  // Held awake while the flag changes: every reduction from here on sees it on.
  auto [busy, busyErr] = postBackend("/idle/make-busy");
  ASSERT_TRUE(base::HasSuffix(busy, "\n200")) << busy << busyErr.Message();
  ASSERT_FALSE(base::Contains(readFile(record), "POST /memory")) << "the balloon moved while the flag was off";

  base::json::Any features = base::json::Any::parse(backend("/features"));
  ASSERT_TRUE(features.contains("IdleBalloon")) << features.dump();
  EXPECT_FALSE(features["IdleBalloon"]["enabled"].get<bool>());
  base::json::Any on = features["IdleBalloon"];
  on["enabled"] = true;
  base::Command post("curl", {"-sS", "-m", "120", "-X", "POST", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                              base::json::Any{{"IdleBalloon", on}}.dump(), "--unix-socket",
                              dir_ + "/pipes/norvakBackendApiServer", "http://ipc/features"});
  std::string changed = post.Output().first;
  ASSERT_TRUE(base::HasSuffix(changed, "\n200")) << changed;
  EXPECT_EQ(base::json::Any::parse(backend("/features"))["IdleBalloon"]["valueSource"], "override");

  std::string idle;
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmPaused":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();
  EXPECT_TRUE(base::Contains(readFile(record), R"({"route":"POST /memory","body":{"bytes":2147483648}})"))
      << readFile(record) << "\n" << output();

  // Waking gives back the target the service had before.
  std::tie(busy, busyErr) = postBackend("/idle/make-busy");
  EXPECT_TRUE(base::HasSuffix(busy, "\n200")) << busy << busyErr.Message();
  std::string got;
  EXPECT_TRUE(await([&] {
    return base::Contains(got = readFile(record), R"({"route":"POST /memory","body":{"bytes":8589934592}})");
  })) << got << "\n" << output();
  EXPECT_TRUE(await([&] { return !base::Contains(backend("/idle"), R"("vmPaused":true)"); }));
  ASSERT_EQ(::kill(balloon.Pid(), SIGTERM), 0);
  balloon.Wait().IgnoreError();
  stopProduct();
}

// "/stats" as the user's interface streams it: the VM's own statistics service answers through
// the norvakStats pipe with the VM's CPUs, memory and data disk.
TEST_F(ProductIdleTest, TheStatsRouteStreamsTheVMsCPUsMemoryAndDataDisk) {
  startProduct();
  if (HasFatalFailure()) return;
  const std::string statsFile = dir_ + "/stats.out";
  auto [ctx, stop] = base::WithCancel(kBg);
  base::Command stream(ctx, "curl",
                       {"-sS", "-N", "--max-time", "180", "-o", statsFile, "--unix-socket",
                        dir_ + "/pipes/norvakBackendApiServer", "http://ipc/stats"});
  ASSERT_FALSE(stream.Start());
  const base::Regexp cpus = base::Regexp::MustCompile(R"re("numCpu":[1-9])re");
  const base::Regexp disk = base::Regexp::MustCompile(R"re("totalBytes":[1-9])re");
  std::string got;
  // The disk is asked every 30 s: its first answer comes within a minute.
  EXPECT_TRUE(await([&] {
    got = readFile(statsFile);
    return cpus.MatchString(got) && disk.MatchString(got);
  }, std::chrono::minutes(2)))
      << got << "\n" << output();
  EXPECT_TRUE(base::HasPrefix(got, R"(data: {"disk":{"availableBytes":null,"totalBytes":null,"usedBytes":null},)")) << got;
  stop();
  stream.Wait().IgnoreError();
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
