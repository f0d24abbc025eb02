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

namespace norvak::engineclient::enginetest {
namespace {

TEST(Engine, TeardownLeavesNothingRunning) {
  if (!Available()) GTEST_SKIP() << "the engine service is not installed";
  std::string dir;
  int pid = 0;
  {
    auto e = Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    dir = (*e)->Dir();
    ASSERT_TRUE((*e)->ImportBusybox("localhost/teardown:latest").ok());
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

// What the next test finds after one was killed: the engine's service, a container on a network
// named after the test's process (with its name-server entry) and the folder. Played by the
// helper below in a process of its own, which is killed once it has made them.
TEST(Engine, AKilledTestsEngineGoesWhenTheNextOneStarts) {
  if (!Available() || ::geteuid() != 0) GTEST_SKIP() << "the engine service is not installed";
  char marker[] = "/tmp/norvak-enginetest-killed-XXXXXX";
  const int markerFd = ::mkstemp(marker);
  ASSERT_GE(markerFd, 0);
  ::close(markerFd);
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } removeMarker{marker};
  base::Command helper("/proc/self/exe", {"--gtest_filter=Engine.DISABLED_MakesWhatAKilledTestLeaves", "--gtest_also_run_disabled_tests"});
  helper.Env = std::vector<std::string>{"NORVAK_ENGINETEST_MARKER=" + std::string(marker), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  ASSERT_FALSE(helper.Start());
  // The helper writes "<folder> <network> <container's pid>" once everything is made.
  std::vector<std::string> made;
  for (auto deadline = base::Now() + std::chrono::seconds(60); made.size() != 3 && base::Now() < deadline;) {
    ::usleep(50 * 1000);
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    if (line.ends_with(";")) made = base::Fields(line.substr(0, line.size() - 1));
  }
  ::kill(helper.Pid(), SIGKILL);
  helper.Wait().IgnoreError();  // killed on purpose
  ASSERT_EQ(made.size(), 3u) << "the helper made nothing";
  const std::string& dir = made[0];
  const std::string& network = made[1];
  const pid_t pid = std::stoi(made[2]);
  // Not checked here that they outlived the helper: another test's engine starting now may
  // already be removing them.
  {
    auto e = Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
  }
  // Another test's engine starting meanwhile may be the one that removes it, and still be at it.
  auto gone = [&] {
    return !std::filesystem::exists(dir) && ::kill(pid, 0) != 0 && !std::filesystem::exists("/etc/containers/networks/" + network + ".json") &&
           !std::filesystem::exists("/run/containers/networks/aardvark-dns/" + network);
  };
  for (auto deadline = base::Now() + std::chrono::seconds(60); !gone() && base::Now() < deadline;) ::usleep(50 * 1000);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(::kill(pid, 0), 0) << "the container's process outlived the cleaning";
  EXPECT_FALSE(std::filesystem::exists("/etc/containers/networks/" + network + ".json"));
  EXPECT_FALSE(std::filesystem::exists("/run/containers/networks/aardvark-dns/" + network));
}

TEST(Engine, DISABLED_MakesWhatAKilledTestLeaves) {
  const char* marker = std::getenv("NORVAK_ENGINETEST_MARKER");
  if (!marker) GTEST_SKIP() << "run by AKilledTestsEngineGoesWhenTheNextOneStarts";
  auto e = Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const std::string network = base::Sprintf("enginetest-k%d", ::getpid());
  ASSERT_TRUE((*e)->ImportBusybox("localhost/killed:latest").ok());
  ASSERT_TRUE((*e)->Run({"network", "create", network}).ok());
  auto id = (*e)->Run({"run", "-d", "--network", network, "localhost/killed:latest", "/bin/sleep", "600"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto state = (*e)->Run({"inspect", "--format", "{{.State.Pid}}", std::string(base::TrimSpace(*id))});
  ASSERT_TRUE(state.ok()) << state.error().Message();
  std::ofstream(marker) << (*e)->Dir() << " " << network << " " << base::TrimSpace(*state) << ";\n";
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
  base::Command cmd("curl", {"-sS", "--unix-socket", (*e)->Socket(), "-X", "POST", "-H",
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
