// The product with the WSL 2 engine off: corehost runs the Hyper-V engine through the
// privileged-service stand-in, whose VM boots the installation's base image with its init; init
// links to corehost's socket forwarder over the Hyper-V socket the kernel command line names,
// and the engine pipe reaches the engine in the VM through that link. With that engine the
// file-share daemon keeps a host folder and its copy in the VM in step.
#include <fstream>

#include "tests/product_test.h"

#include "base/format.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "engineclient/client/client.h"
#include "standins/wardhold/wardhold_testing.h"
#include "tests/container_run.h"

namespace norvak::producttest {
namespace {

class ProductHyperVTest : public ProductE2ETest {
 protected:
  void SetUp() override {
    ProductE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeSettings();
    // The service on the pipe corehost calls, its VM's sockets where corehost's Hyper-V sockets
    // are, booting the base image the installation ships.
    env_.Set("NORVAK_PIPE_DIR", dir_ + "/pipes");
    service_ = std::make_unique<wardhold::testing::Service>(
        NORVAK_WARDHOLD_PATH, dir_ + "/wardhold",
        std::vector<std::string>{"--pipe", R"(\\.\pipe\)" + std::string(windows::serviceclient::kPipeName), "--vm-dir",
                                 dir_ + "/pipes/hvsock", "--boot-image", app_ + "/resources/norvak-desktop.iso"});
    ASSERT_TRUE(service_->Start());
  }

  void TearDown() override {
    service_.reset();  // stops its VM if one still runs
    ProductE2ETest::TearDown();
  }

  // The product, whose mode manager reads the service's state where the service keeps it.
  void launchWithService() { launchProduct({"NORVAK_WMI_DIR=" + service_->WmiDir()}); }

  // Settings that choose the Hyper-V engine, with the members `more` adds (each followed by a comma).
  void writeSettings(const std::string& more = "") {
    fs::create_directories(root_ + "/.config/Norvak");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false, )" << more << R"("DataFolder": ")" << dir_
        << R"(/hyperv-data", "DiskSizeMiB": 2048, "Cpus": 2, "MemoryMiB": 2048, "SwapMiB": 64})";
  }

  // A DELETE of the backend API: the answer's body, a line break and its status.
  std::string deleteBackend(const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "30", "-X", "DELETE", "-w", "\n%{http_code}", "--unix-socket",
                             dir_ + "/pipes/norvakBackendApiServer", "http://ipc" + path});
    return c.Output().first;
  }

  std::unique_ptr<wardhold::testing::Service> service_;
};

TEST_F(ProductHyperVTest, CorehostRunsTheEngineInTheServicesVMAndStopsIt) {
  fs::create_directories(drives() + "/c/Users/me");
  std::ofstream(drives() + "/c/Users/me/f") << "from the host's folder\n";
  writeSettings(R"("filesharingDirectories": ["C:\\Users\\me"], )");
  launchWithService();
  if (HasFatalFailure()) return;
  EXPECT_EQ(curl("/_ping").first, "OK");
  EXPECT_FALSE(service_->VMCgroups().empty());
  importBusybox();
  if (HasFatalFailure()) return;
  e2e::ContainerRun run;
  e2e::RunContainer(host_, kImage, "hyperv", "echo hello from the VM; exit 3", &run);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "hello from the VM\n");
  // A bind of a shared drive folder, outside any synchronised share, goes through the host's
  // file server on its Hyper-V socket.
  e2e::ContainerRun bound;
  e2e::RunContainer(host_, kImage, "bound", "cat /b/f", &bound, "none", {"C:\\Users\\me:/b"});
  EXPECT_EQ(bound.out, "from the host's folder\n") << bound.err;
  // A published port of a container on the engine's bridge network: the host reaches it straight
  // through the virtual network (its listener is corehost's own, dialling the VM's published
  // port), and the bridge network's subnet has its route via the VM.
  {
    auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
    ASSERT_TRUE(client.ok());
    const int port = freePort();
    const std::string web = createWebServer(**client, "published", port);
    ASSERT_FALSE(web.empty());
    ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
    std::string got;
    EXPECT_TRUE(await([&] { return (got = curlURL("http://127.0.0.1:" + std::to_string(port) + "/").first) == kPage; }))
        << got << output();
    EXPECT_TRUE(base::Contains(output(), base::Sprintf("usernet          ] :%d->192.168.65.3:%d started", port, port)))
        << output();
    const std::string subnet(
        base::TrimSpace(podman({"network", "inspect", "--format", "{{range .Subnets}}{{.Subnet}}{{end}}", "podman"})));
    EXPECT_TRUE(base::Contains(output(), "adding route " + subnet + " via 192.168.65.3")) << subnet << "\n" << output();
    podman({"rm", "-f", "published"});
  }
  const std::vector<std::string> routes = service_->Routes();
  // The mode manager found the service running and set it to start with the system first.
  for (const char* route : {"/windowscontainers/is-running", "/startmode/auto", "/windowsfeatures/check",
                            "/hyperv/check-virtualization", "/hyperv/create", "/hyperv/start"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), route), routes.end()) << route;
  }

  // Stopping corehost stops the engine, and with it the service's VM; the service itself runs on.
  ASSERT_EQ(::kill(corehost_->Pid(), SIGTERM), 0);
  corehost_->Wait().IgnoreError();
  EXPECT_EQ(corehost_->ExitCode(), 0) << output();
  // A connected VM is shut down from inside before it is stopped: its init was asked, and
  // stopped the engine on its way down.
  EXPECT_NE(output().find("C->S init POST /shutdown"), std::string::npos) << output();
  const std::string console = readFile(service_->StateDir() + "/console.log");
  EXPECT_NE(console.find("gracefully shut down the init"), std::string::npos) << console;
  EXPECT_EQ(service_->Routes().back(), "/hyperv/stop");
  auto vm = service_->VMCgroups();
  EXPECT_TRUE(vm.empty()) << base::Join(vm, "\n");
  EXPECT_TRUE(fs::exists(dir_ + "/hyperv-data/Norvak.raw"));
  service_.reset();
  Traces left = traces();
  EXPECT_TRUE(left.empty()) << left.String() << "\n" << output();
}

// A share of a host folder: its first cycle fills the VM's copy, a container whose bind lies
// inside the folder mounts that copy through the engine pipe, edits on either side reach the
// other, a conflict shows in the stream, a corehost killed in the middle of a cycle resumes the
// share at its next start with nothing lost, and the share cannot go while a container uses it.
TEST_F(ProductHyperVTest, AFileShareKeepsAHostFolderAndTheVMCopyThatContainersMountInStep) {
  launchWithService();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  const std::string folder = root_ + "/home/project";
  fs::create_directories(folder + "/src");
  std::ofstream(folder + "/src/main.c") << "int main() { return 0; }\n";

  const std::string created = backend("/syncwright/file-shares", R"({"hostPath":")" + folder + R"("})");
  ASSERT_TRUE(created.ends_with("\n200")) << created << "\n" << output();
  const std::string key = R"("fileShareID":")";
  const size_t at = created.find(key);
  ASSERT_NE(at, std::string::npos) << created;
  const std::string id = created.substr(at + key.size(), created.find('"', at + key.size()) - at - key.size());
  EXPECT_TRUE(await([&] { return base::Contains(backend("/syncwright/file-shares"), R"("successfulCycles":)"); },
                    std::chrono::minutes(2)))
      << backend("/syncwright/file-shares");

  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  namespace container = engineclient::api::types::container;
  container::Config config;
  config.Image = kImage;
  std::vector<std::string> cmd = {"sleep", "600"};
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  container::HostConfig hostConfig;
  hostConfig.NetworkMode = container::NetworkMode{"none"};
  hostConfig.Binds = std::vector<std::string>{folder + "/src:/work"};
  auto made = (*client)->ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, "share-user");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_FALSE((*client)->ContainerStart(kBg, made->ID, {}));
  const std::string copy = "/run/syncwright-file-shares/" + id + "/root/src";
  EXPECT_EQ(podman({"inspect", "--format", "{{range .Mounts}}{{.Source}}{{end}}", "share-user"}), copy + "\n");
  EXPECT_EQ(execIn(**client, made->ID, "cat /work/main.c"), "int main() { return 0; }\n");

  // Both ways, each change on its own side.
  EXPECT_EQ(execIn(**client, made->ID, "echo from the container > /work/from-container.txt; echo done"), "done\n");
  EXPECT_TRUE(await([&] { return readFile(folder + "/src/from-container.txt") == "from the container\n"; },
                    std::chrono::minutes(1)));
  std::ofstream(folder + "/src/from-host.txt") << "from the host\n";
  std::string seen;
  EXPECT_TRUE(await([&] { return (seen = execIn(**client, made->ID, "cat /work/from-host.txt 2>/dev/null")) ==
                                 "from the host\n"; },
                    std::chrono::minutes(1)))
      << seen;

  // A folder the host removes while the copy holds what cannot be synchronised (a named pipe)
  // is a conflict, which the stream shows as curl reads it.
  const std::string streamed = dir_ + "/file-shares.stream";
  int out = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  base::Command stream("curl", {"-sS", "-N", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                                "http://ipc/syncwright/file-shares/stream"});
  stream.Stdout = base::Stdio::Fd(out);
  ASSERT_FALSE(stream.Start());
  ::close(out);
  fs::create_directories(folder + "/src/gone");
  std::ofstream(folder + "/src/gone/f") << "f";
  EXPECT_TRUE(await([&] { return execIn(**client, made->ID, "cat /work/gone/f 2>/dev/null") == "f"; },
                    std::chrono::minutes(1)));
  EXPECT_EQ(execIn(**client, made->ID, "busybox mkfifo /work/gone/pipe && echo made"), "made\n");
  fs::remove_all(folder + "/src/gone");
  EXPECT_TRUE(await([&] { return base::Contains(readFile(streamed), R"("root":"src/gone")"); }, std::chrono::minutes(1)))
      << readFile(streamed);
  ::kill(stream.Pid(), SIGTERM);
  stream.Wait().IgnoreError();
  EXPECT_EQ(execIn(**client, made->ID, "cat /work/gone/f"), "f");

  // corehost killed while a cycle carries a batch of new files: its next start resumes the
  // share, and the batch reaches the copy whole.
  fs::create_directories(folder + "/src/batch");
  for (int i = 0; i < 200; i++) std::ofstream(folder + "/src/batch/f" + std::to_string(i)) << "file " << i << "\n";
  // Killed as soon as the listing shows the cycle under way; one that ran to its end before a
  // look found it is killed all the same.
  (void)await([&] { return !base::Contains(backend("/syncwright/file-shares"), R"("status":"watching")"); },
              std::chrono::seconds(10));
  for (pid_t p : e2e::processesOf(NORVAK_COREHOST_PATH, dir_)) ::kill(p, SIGKILL);
  EXPECT_TRUE(await([&] { return e2e::processesOf(NORVAK_COREHOST_PATH, dir_).empty(); }));
  corehost_->Wait().IgnoreError();
  launchWithService();
  if (HasFatalFailure()) return;
  // The daemon is a supervised task: it may start a moment after the engine runs.
  std::string listed;
  EXPECT_TRUE(await([&] { return base::Contains(listed = backend("/syncwright/file-shares"), id); }, std::chrono::minutes(1)))
      << listed;
  auto again = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(again.ok());
  // The copy is back once the resumed share has made it again.
  base::Error started;
  EXPECT_TRUE(await([&] { return !(started = (*again)->ContainerStart(kBg, made->ID, {})); }, std::chrono::minutes(2)))
      << started.Message() << "\n" << backend("/syncwright/file-shares");
  EXPECT_TRUE(await([&] { return (seen = execIn(**again, made->ID, "cat /work/batch/* 2>/dev/null | wc -l")) ==
                                 "200\n"; },
                    std::chrono::minutes(2)))
      << seen;
  EXPECT_EQ(execIn(**again, made->ID, "cat /work/main.c /work/from-host.txt /work/from-container.txt /work/batch/f199"),
            "int main() { return 0; }\nfrom the host\nfrom the container\nfile 199\n");
  EXPECT_EQ(readFile(folder + "/src/batch/f0"), "file 0\n");

  // Even a stopped container keeps the share: it would mount a missing copy at its next start.
  ASSERT_FALSE((*again)->ContainerStop(kBg, made->ID, {}));
  const std::string refused = deleteBackend("/syncwright/file-shares/" + id);
  EXPECT_TRUE(base::Contains(refused, "file share in use")) << refused;
  EXPECT_TRUE(fs::exists(folder + "/src/main.c"));
  ASSERT_FALSE((*again)->ContainerRemove(kBg, made->ID, {}));
  EXPECT_EQ(deleteBackend("/syncwright/file-shares/" + id), "\n200");
  EXPECT_EQ(backend("/syncwright/file-shares"), "[]\n\n200");
  // The host's folder is the user's: it stays whole.
  EXPECT_EQ(readFile(folder + "/src/from-container.txt"), "from the container\n");

  ASSERT_EQ(::kill(corehost_->Pid(), SIGTERM), 0);
  corehost_->Wait().IgnoreError();
  EXPECT_EQ(corehost_->ExitCode(), 0) << output();
}

// The resource saver with the WSL 2 engine off: an idle engine is stopped, and with it the
// service's VM; a create through the engine pipe starts both again and succeeds.
TEST_F(ProductHyperVTest, TheResourceSaverStopsTheIdleVMAndACreateStartsItAgain) {
  writeSettings(R"("UseResourceSaver": true, "autoPauseTimeoutSeconds": 3, )");
  launchWithService();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  std::string idle;
  ASSERT_TRUE(await([&] { return base::Contains(idle = backend("/idle"), R"("vmStopped":true)"); },
                    std::chrono::minutes(2)))
      << idle << "\n" << output();
  EXPECT_TRUE(service_->VMCgroups().empty());
  EXPECT_EQ(service_->Routes().back(), "/hyperv/stop");

  std::string created = postEngine("/v1.43/containers/create?name=woken", R"({"Image":")" + kImage +
                                                                              R"(","Cmd":["true"]})");
  EXPECT_TRUE(base::HasSuffix(created, "\n201")) << created << "\n" << output();
  EXPECT_FALSE(service_->VMCgroups().empty());
  EXPECT_EQ(curl("/_ping").first, "OK");
  // Held awake, so that the stop below does not meet the next one of the resource saver.
  (void)postBackend("/idle/make-busy");
  ASSERT_EQ(::kill(corehost_->Pid(), SIGTERM), 0);
  corehost_->Wait().IgnoreError();
  EXPECT_EQ(corehost_->ExitCode(), 0) << output();
  EXPECT_TRUE(service_->VMCgroups().empty());
}

}  // namespace
}  // namespace norvak::producttest
