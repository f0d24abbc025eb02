/*
 * Installs the shims image that the build ships, from an unpacked layout folder, and checks the
 * result with a real container runtime where one is available. The fixture unpacks the image
 * archive and builds a fetch function over the layout, whose fallback records each reference it is
 * asked for and answers "offline". An empty record therefore proves that the layout served the
 * image. One test runs a task through the installed shim; the other changes blobs on disk and
 * expects the install to refuse them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/format.h"
#include "base/strings.h"
#include "osmason/pkg/init/pkg/wasm/wasm.h"
#include "wasm_shims.h"

namespace norvak::osmason::init::wasm {
namespace {

namespace fs = std::filesystem;

// The shims image as the build ships it, unpacked as the VM's image holds it, and a target.
class ShippedShimsTest : public ::testing::Test {
 protected:
  // The folder name carries the process id, so test processes running side by side do not share
  // it; what an earlier run left under the same name is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / base::Sprintf("wasm-shipped-%d", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(layout_ = dir_ / "layout");
    fs::create_directories(target_ = dir_ / "runtimes");
    auto [out, err] = base::Command("tar", {"-xf", NORVAK_VM_IMAGES_DIR "/wasm-shims.tar", "-C", layout_.string()})
                          .CombinedOutput();
    ASSERT_FALSE(err) << out;
    fetch_ = Shipped({layout_.string(), dir_.string()},
                     [this](const base::Context&, const engineclient::reference::Reference& ref,
                            const Platform&) -> base::Result<std::shared_ptr<Image>> {
                       // Recording the reference before failing lets a test tell a request the
                       // layout could not serve from one that never reached the fetch.
                       fallback_.push_back(ref.String());
                       return base::Error::New("offline");
                     });
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Error Install(const std::string& ref) { return InstallRuntimes(base::Context::Background(), ref, target_, fetch_); }
  // Drops the 7 characters of "sha256:", since the layout names its blobs by the bare hex.
  fs::path Blob(const std::string& digest) { return layout_ / "blobs/sha256" / digest.substr(7); }

  fs::path dir_, layout_, target_;
  FetchFunc fetch_;
  std::vector<std::string> fallback_;
};

// The container runtime of this machine, with its state under the test's folder and the
// installed shims on its search path, runs a task with the shim's runtime: it starts the shim,
// reaches it over its socket, gets the shim's refusal back and cleans up through it.
TEST_F(ShippedShimsTest, ThePinnedImageInstallsAShimTheRuntimeStartsAndCleansUp) {
  ASSERT_FALSE(Install(kShippedShimsImage));
  EXPECT_TRUE(fallback_.empty()) << base::Join(fallback_, " ");
  const fs::path shim = target_ / kShippedShim;
  struct stat st {};
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The install checks above have already run at this point; only the part that needs a live
  // runtime is skipped.
  if (::getuid() != 0 || !base::LookPath("containerd").ok() || !base::LookPath("ctr").ok()) {
    GTEST_SKIP() << "the runtime needs root, containerd and ctr";
  }
  const std::string d = dir_.string(), sock = d + "/c.sock";
  fs::create_directories(dir_ / "rootfs");
  std::ofstream(d + "/config.toml") << "version = 2\nroot = \"" << d << "/root\"\nstate = \"" << d
                                     << "/state\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
                                     << "[grpc]\naddress = \"" << sock << "\"\n[ttrpc]\naddress = \"" << sock
                                     << ".ttrpc\"\n[debug]\naddress = \"\"\n[metrics]\naddress = \"\"\n"
                                     << "[plugins.\"io.containerd.internal.v1.opt\"]\npath = \"" << d << "/opt\"\n";
  std::string log;
  base::Command runtime("containerd", {"--config", d + "/config.toml"});
  // The target folder comes first on the path, because containerd looks up the shim's program
  // there by a name it derives from the runtime's name.
  runtime.Env = std::vector<std::string>{"PATH=" + target_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  runtime.Stdout = base::Stdio::Capture(&log);
  runtime.Stderr = base::Stdio::Capture(&log);
  // Keeps containerd from outliving a test process that dies before it reaches the kill below.
  runtime.ParentDeathSignal = SIGKILL;
  ASSERT_FALSE(runtime.Start());
  // Waits at most 200 times 25 ms, 5 seconds, for the socket. A timeout is not reported here: the
  // ctr call then fails, and its output goes into the messages below.
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto [out, err] = base::Command("ctr", {"--address", sock, "run", "--rm", "--runtime", "io.containerd.norvakwasm.v1",
                                          "--rootfs", d + "/rootfs", "wasm-task"})
                        .CombinedOutput();
  // Asked while the runtime still runs, since the list comes over its socket.
  auto [tasks, tasksErr] = base::Command("ctr", {"--address", sock, "containers", "ls", "-q"}).CombinedOutput();
  ::kill(runtime.Pid(), SIGTERM);
  // The log is checked only after the runtime has exited, so its last lines are in. Its exit
  // status does not matter, as the test itself ended it.
  runtime.Wait().IgnoreError();
  EXPECT_TRUE(err);
  EXPECT_TRUE(base::Contains(out, "Create: containerd-shim-norvakwasm-v1 runs no WebAssembly workloads")) << out << log;
  EXPECT_TRUE(base::Contains(log, "cleaning up dead shim")) << log;
  EXPECT_FALSE(tasksErr) << tasks;
  EXPECT_EQ(base::TrimSpace(tasks), "") << "the task's container outlived its failed start";
  // The shim's server left with its socket when the runtime cleaned up.
  EXPECT_TRUE(!fs::exists(dir_ / "s") || fs::is_empty(dir_ / "s"));

  ASSERT_FALSE(UninstallRuntimes(kShippedShimsImage, target_.string()));
  EXPECT_TRUE(fs::is_empty(target_));
}

// Covers the choice between layout and fallback first, then corrupts one blob at a time and puts
// it back.
TEST_F(ShippedShimsTest, TheLayoutServesOnlyItsDigestAndOnlyCheckedBytes) {
  const std::string pinned = kShippedShimsImage;
  const std::string digest = pinned.substr(pinned.find('@') + 1);
  // What the layout does not hold by digest goes to the registry.
  const std::string other = "norvak/wasm-shims@sha256:" + std::string(64, 'a');
  EXPECT_EQ(Install(other).Message(), "offline");
  // This one fails for want of a digest before any fetch, so the fallback count stays at the 1
  // left by the call above.
  EXPECT_EQ(Install("norvak/wasm-shims:v0.1.0").Message(), "image reference norvak/wasm-shims:v0.1.0 is not pinned by a digest");
  EXPECT_EQ(fallback_.size(), 1u);

  std::string manifest;
  {
    std::ifstream in(Blob(digest), std::ios::binary);
    manifest.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto layerAt = manifest.find("\"layers\"");
  ASSERT_NE(layerAt, std::string::npos) << manifest;
  // A digest is 71 characters long: 7 for "sha256:" and 64 of hex. Searching from "layers" on
  // passes over digests that stand earlier in the manifest, such as a config's.
  const auto layerDigest = manifest.substr(manifest.find("sha256:", layerAt), 71);
  struct Case {
    const char* name;
    fs::path blob;
    std::string error;
  };
  for (const auto& c : {Case{"a changed layer", Blob(layerDigest), "layer " + layerDigest + ": digest mismatch"},
                        Case{"a changed manifest", Blob(digest), "manifest " + digest + ": digest mismatch"}}) {
    const fs::path saved = dir_ / "saved";
    fs::copy_file(c.blob, saved, fs::copy_options::overwrite_existing);
    // A blob unpacked as read-only could not be opened for writing without this.
    fs::permissions(c.blob, fs::perms::owner_write, fs::perm_options::add);
    {
      // Opening for both reading and writing keeps the file's content, so a single byte at offset
      // 100 is replaced; opening for output alone would truncate it.
      std::fstream f(c.blob, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put('X');
    }
    auto err = Install(pinned);
    EXPECT_TRUE(base::Contains(err.Message(), c.error)) << c.name << ": " << err.Message();
    EXPECT_FALSE(fs::exists(target_ / kShippedShim)) << c.name;
    EXPECT_FALSE(fs::exists(target_ / kMarker)) << c.name;
    // The next case and the last install need the original bytes back.
    fs::copy_file(saved, c.blob, fs::copy_options::overwrite_existing);
  }
  // With both blobs restored the same reference installs, so the refusals came from the changed
  // bytes and left nothing that blocks a later try.
  EXPECT_FALSE(Install(pinned));
}

}  // namespace
}  // namespace norvak::osmason::init::wasm
