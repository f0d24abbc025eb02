// The volume browser's pipe while the resource saver holds the VM paused: the list of volumes
// comes from the recording made before the pause, and anything else wakes the VM.
#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "tests/heartbeat_recorder.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductVolumeCacheTest : public ProductE2ETest {
 protected:
  std::string backend(const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "30", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                             "http://ipc" + path});
    return c.Output().first;
  }
  // A request routed to the VM's volume-contents service, bounded so that one held by a
  // paused VM fails.
  std::string volumeContents(const std::string& target) {
    base::Command c("curl", {"-sS", "--max-time", "20", "-w", "\n%{http_code}", "-H",
                             "X-NorvakDesktop-Host: vm.norvak.internal", "--unix-socket",
                             dir_ + "/pipes/norvakVolumeContents", "http://localhost" + target});
    return c.Output().first;
  }
};

TEST_F(ProductVolumeCacheTest, ThePausedVMsVolumesAreListedFromTheRecordingAndABrowseWakesIt) {
  e2e::HeartbeatRecorder analytics;
  ASSERT_TRUE(analytics.ok());
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "autoPauseTimeoutSeconds": 3})";
  // Unattended, usage analytics go to the loopback recorder; CI: the flag service is not asked.
  startProduct({"CI=1"}, {"-unattended", "-analytics-port", analytics.Port()});
  if (HasFatalFailure()) return;
  podman({"volume", "create", "browsed"});

  std::string idle;
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmPaused":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();
  std::string listed = volumeContents("/volumes");
  EXPECT_TRUE(base::HasSuffix(listed, "\n200")) << listed << "\n" << output();
  EXPECT_TRUE(base::Contains(listed, R"("browsed")")) << listed;
  EXPECT_TRUE(base::Contains(backend("/idle"), R"("vmPaused":true)")) << "the recorded list woke the VM";

  // Browsing a volume is not in the recording: the service in the VM answers, woken for it.
  std::string browsed = volumeContents("/volume-contents?volume=browsed&directory=/");
  EXPECT_TRUE(base::HasSuffix(browsed, "\n200")) << browsed << "\n" << output();
  EXPECT_TRUE(await([&] { return !base::Contains(backend("/idle"), R"("vmPaused":true)"); }));

  // The heartbeat counts the engine's volumes through the same service in the VM (asked once the
  // VM is awake again: each call to the service keeps it busy for a while).
  ASSERT_FALSE(postBackend("/usage/send").second);
  stopProduct();
  // The tracker's queue is drained at the latest when corehost stops.
  auto counted = [&] {
    for (const auto& hb : analytics.Heartbeats()) {
      if (hb.value("generated_at", "") == "request") return hb.value("volumes_count", int64_t{-1});
    }
    return int64_t{-1};
  };
  EXPECT_TRUE(await([&] { return counted() >= 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(counted(), 1);
}

}  // namespace
}  // namespace norvak::producttest
