// The volume browser's pipe while the resource saver holds the VM paused: the list of volumes
// comes from the recording made before the pause, and anything else wakes the VM.
#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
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
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "autoPauseTimeoutSeconds": 3})";
  startProduct();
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
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
