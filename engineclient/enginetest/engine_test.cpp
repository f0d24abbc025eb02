#include "engineclient/enginetest/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>

#include "base/process.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/env_testing.h"

namespace norvak::engineclient::enginetest {
namespace {

std::string storageName(Storage storage) { return storage == Storage::kOverlay ? "Overlay" : "Vfs"; }

// Whether a mount of this process's namespace lies under dir.
bool MountedUnder(const std::string& dir) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    if (base::Contains(line, " " + dir + "/")) return true;
  }
  return false;
}

class EngineStorage : public testing::TestWithParam<Storage> {};

TEST_P(EngineStorage, TeardownLeavesNothingRunning) {
  if (!Available()) GTEST_SKIP() << "the engine service is not installed";
  if (GetParam() == Storage::kOverlay && !OverlayAvailable()) GTEST_SKIP() << "no overlay storage here";
  std::string dir;
  int pid = 0;
  {
    auto e = Engine::Start({.storage = GetParam()});
    ASSERT_TRUE(e.ok()) << e.error().Message();
    dir = (*e)->Dir();
    auto driver = (*e)->Run({"info", "--format", "{{.Store.GraphDriverName}}"});
    ASSERT_TRUE(driver.ok()) << driver.error().Message();
    EXPECT_EQ(base::TrimSpace(*driver), GetParam() == Storage::kOverlay ? "overlay" : "vfs");
    auto imported = (*e)->ImportBusybox("localhost/teardown:latest");
    ASSERT_TRUE(imported.ok()) << imported.error().Message();
    auto id = (*e)->Run({"run", "-d", "localhost/teardown:latest", "/bin/sleep", "600"});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto state = (*e)->Run({"inspect", "--format", "{{.State.Pid}}", std::string(base::TrimSpace(*id))});
    ASSERT_TRUE(state.ok()) << state.error().Message();
    pid = std::stoi(std::string(base::TrimSpace(*state)));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    // A mount the engine left behind (a container's shm when its removal failed) does not keep
    // the folder.
    const std::string mnt = dir + "/left-mounted";
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the container's process outlived the engine";
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(MountedUnder(dir));
  // When no other engine runs, the shared firewall chains are gone too.
  int fd = ::open("/tmp/norvak-enginetest.lock", O_RDWR | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    base::Command cmd("iptables", {"-S"});
    auto [rules, err] = cmd.Output();
    if (!err) {
      EXPECT_FALSE(base::Contains(rules, "CNI-")) << rules;
    }
    ::flock(fd, LOCK_UN);
  }
  if (fd >= 0) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineStorage, testing::Values(Storage::kVfs, Storage::kOverlay),
                         [](const auto& info) { return storageName(info.param); });

// What the next test finds after one was killed: the engine's service, containers on networks
// named after the test's process (one as a Compose project's is, each with its name-server
// entry), one on the default network (as a clone world's server), their network namespaces and
// the folder. Played by the helper below in a process of its own, which is killed once it has made
// them: alone (its engine's service lives on), or with every process of its engine and container
// (the container's network namespace then outlives them all, and its address on the bridge
// would answer for a later container given it; on overlay storage, so do the containers' root
// mounts in the folder).
struct Killed {
  bool withItsEngine;
  Storage storage;
};
void PrintTo(const Killed& k, std::ostream* os) {
  *os << (k.withItsEngine ? "with its engine" : "alone") << " on " << storageName(k.storage);
}
class KilledEngine : public testing::TestWithParam<Killed> {};

TEST_P(KilledEngine, GoesWhenTheNextOneStarts) {
  if (!Available() || ::geteuid() != 0) GTEST_SKIP() << "the engine service is not installed";
  if (GetParam().storage == Storage::kOverlay && !OverlayAvailable()) GTEST_SKIP() << "no overlay storage here";
  const bool withItsEngine = GetParam().withItsEngine;
  char marker[] = "/tmp/norvak-enginetest-killed-XXXXXX";
  const int markerFd = ::mkstemp(marker);
  ASSERT_GE(markerFd, 0);
  ::close(markerFd);
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } removeMarker{marker};
  // The helper's engine folder goes to a temporary folder of the test's own, where no other
  // test's engine, starting meanwhile, finds it to remove first. Short: the engine refuses a
  // run root of more than 50 characters.
  char tmpl[] = "/tmp/ne-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct RemoveAll {
    std::string path;
    ~RemoveAll() { std::filesystem::remove_all(path); }
  } tmp{tmpl};
  base::Command helper("/proc/self/exe", {"--gtest_filter=Engine.DISABLED_MakesWhatAKilledTestLeaves", "--gtest_also_run_disabled_tests"});
  helper.Env = std::vector<std::string>{"NORVAK_ENGINETEST_MARKER=" + std::string(marker), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "TMPDIR=" + tmp.path, "NORVAK_ENGINETEST_STORAGE=" + storageName(GetParam().storage)};
  helper.Stdout = helper.Stderr = base::Stdio::Inherit();  // what it failed at, when it fails
  ASSERT_FALSE(helper.Start());
  // The helper writes "<folder> <network> <network>" and each container's "<pid> <network
  // namespace>" once everything is made.
  std::vector<std::string> made;
  for (auto deadline = base::Now() + std::chrono::seconds(60); made.size() != 9 && base::Now() < deadline;) {
    ::usleep(50 * 1000);
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    if (line.ends_with(";")) made = base::Fields(line.substr(0, line.size() - 1));
  }
  ::kill(helper.Pid(), SIGKILL);
  helper.Wait().IgnoreError();  // killed on purpose
  ASSERT_EQ(made.size(), 9u) << "the helper made nothing";
  const std::string& dir = made[0];
  if (GetParam().storage == Storage::kOverlay) ASSERT_TRUE(MountedUnder(dir)) << "the containers' roots are not mounted";
  const std::vector<std::string> networks{made[1], made[2]};
  std::vector<pid_t> pids;
  std::vector<std::string> netns;
  for (size_t i = 3; i + 1 < made.size(); i += 2) {
    pids.push_back(std::stoi(made[i]));
    netns.push_back(made[i + 1]);
  }
  for (const auto& n : netns) ASSERT_TRUE(n.starts_with("/run/netns/")) << n;
  if (withItsEngine) {
    // The engine's own processes first: its container monitors would clean up after a container
    // that ended before them.
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(p.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (base::Contains(cmdline, dir + "/")) ::kill(std::stoi(p.path().filename().string()), SIGKILL);
    }
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
  {
    platform::testing::ScopedEnv env;
    env.Set("TMPDIR", tmp.path);
    auto e = Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
  }
  // The name servers' files may be removed by another test's engine starting meanwhile, and
  // that one still be at it.
  auto gone = [&] {
    for (size_t i = 0; i < pids.size(); i++) {
      if (::kill(pids[i], 0) == 0 || std::filesystem::exists(netns[i])) return false;
    }
    for (const auto& network : networks) {
      if (std::filesystem::exists("/etc/containers/networks/" + network + ".json") ||
          std::filesystem::exists("/run/containers/networks/aardvark-dns/" + network)) {
        return false;
      }
    }
    return !std::filesystem::exists(dir);
  };
  for (auto deadline = base::Now() + std::chrono::seconds(60); !gone() && base::Now() < deadline;) ::usleep(50 * 1000);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(MountedUnder(dir));
  for (size_t i = 0; i < pids.size(); i++) {
    EXPECT_NE(::kill(pids[i], 0), 0) << "a container's process outlived the cleaning";
    EXPECT_FALSE(std::filesystem::exists(netns[i])) << "a container's network namespace outlived the cleaning";
  }
  for (const auto& network : networks) {
    EXPECT_FALSE(std::filesystem::exists("/etc/containers/networks/" + network + ".json")) << network;
    EXPECT_FALSE(std::filesystem::exists("/run/containers/networks/aardvark-dns/" + network)) << network;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, KilledEngine,
                         testing::Values(Killed{false, Storage::kVfs}, Killed{true, Storage::kVfs},
                                         Killed{true, Storage::kOverlay}),
                         [](const auto& info) {
                           return std::string(info.param.withItsEngine ? "WithItsEngine" : "Alone") +
                                  (info.param.storage == Storage::kOverlay ? "OnOverlay" : "");
                         });

TEST(Engine, DISABLED_MakesWhatAKilledTestLeaves) {
  const char* marker = std::getenv("NORVAK_ENGINETEST_MARKER");
  if (!marker) GTEST_SKIP() << "run by KilledEngine.GoesWhenTheNextOneStarts";
  const char* storage = std::getenv("NORVAK_ENGINETEST_STORAGE");
  auto e = Engine::Start({.storage = storage && storage == storageName(Storage::kOverlay) ? Storage::kOverlay : Storage::kVfs});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const std::vector<std::string> networks{base::Sprintf("enginetest-k%d", ::getpid()),
                                          base::Sprintf("enginetest-%d_default", ::getpid())};
  auto imported = (*e)->ImportBusybox("localhost/killed:latest");
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  std::string line = (*e)->Dir();
  for (const auto& network : networks) {
    auto created = (*e)->Run({"network", "create", network});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    line += " " + network;
  }
  for (const std::string& on : {networks[0], networks[1], std::string("podman")}) {
    auto id = (*e)->Run({"run", "-d", "--network", on, "localhost/killed:latest", "/bin/sleep", "600"});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto state = (*e)->Run({"inspect", "--format", "{{.State.Pid}} {{.NetworkSettings.SandboxKey}}",
                            std::string(base::TrimSpace(*id))});
    ASSERT_TRUE(state.ok()) << state.error().Message();
    line += " " + std::string(base::TrimSpace(*state));
  }
  std::ofstream(marker) << line << ";\n";
  ::pause();
}

// An image upload is copied to a temporary file before the engine reads it; the copy lands in
// the engine's folder, which goes with the engine, and not in the machine's /var/tmp, where a
// copy the engine drops would stay. curl plays the client.
TEST(Engine, AnUploadsCopyStaysInTheEnginesFolder) {
  if (!Available()) GTEST_SKIP() << "the engine service is not installed";
  auto e = Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const std::string upload = (*e)->Dir() + "/not-an-image.tar";
  std::ofstream(upload) << std::string(4096, 'x');
  base::Command cmd("curl", {"-sS", "--max-time", "60", "--unix-socket", (*e)->Socket(), "-X", "POST", "-H",
                             "Content-Type: application/x-tar", "--data-binary", "@" + upload,
                             "http://engine/v1.41/images/load"});
  auto [out, err] = cmd.Output();
  ASSERT_FALSE(err) << err.Message();
  // The engine's refusal names the copy it read.
  EXPECT_TRUE(base::Contains(out, (*e)->ScratchDir() + "/api_load.tar")) << out;
  EXPECT_FALSE(base::Contains(out, "/var/tmp/api_load.tar")) << out;
}

TEST(FixtureEngine, RecordsRequestsOnItsSocket) {
  auto f = FixtureEngine::Start([](const httpclient::httptest::RecordedRequest&) {
    httpclient::httptest::Reply r;
    r.Body = "fine";
    return r;
  });
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Host().rfind("unix://", 0), 0u);
  auto tr = std::make_shared<httpclient::Transport>();
  std::string path = (*f)->Host().substr(7);
  tr->DialContext = [path](const base::Context& ctx, const std::string&, const std::string&) {
    return httpclient::NetDialer()(ctx, "unix", path);
  };
  httpclient::Client c;
  c.Transport = tr;
  auto resp = c.Do(*httpclient::NewRequestWithContext(base::Context::Background(), "GET", "http://x/v1/y"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*httpclient::ReadAll(*(*resp)->Body), "fine");
  ASSERT_EQ((*f)->Requests().size(), 1u);
  EXPECT_EQ((*f)->Requests()[0].Target, "/v1/y");
}

}  // namespace
}  // namespace norvak::engineclient::enginetest
