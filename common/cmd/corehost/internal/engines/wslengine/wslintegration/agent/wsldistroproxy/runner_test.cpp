#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/distro_testing.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {
namespace {

using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wsldistroproxy-test-";

TEST(MarkerReaderTest, ReadsUpToTheMarkerLine) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string wantOut, wantErr;
  };
  const std::string m = "00112233aabbccdd";
  std::vector<Case> cases = {
      {"no output", {m + ":exitcode=0"}, "", ""},
      {"text without a final line feed", {"a" + m + ":exitcode=0"}, "a", ""},
      {"text with a final line feed", {"a", m + ":exitcode=0"}, "a\n", ""},
      {"marker-like text of another command", {"ffeeddccbbaa9988:exitcode=0", m + ":exitcode=0"},
       "ffeeddccbbaa9988:exitcode=0\n", ""},
      {"non-zero status drops the output", {"a", m + ":exitcode=3"}, "", "non-zero exit code 3"},
      {"no status", {m + ":exitcode="}, "", "parsing ':exitcode=' from '[ :exitcode=]': no exit code"},
      {"marker twice keeps no text", {"x" + m + "y" + m + ":exitcode=0"}, "", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    markerReader r(m);
    std::optional<base::Error> done;
    for (auto& l : tc.lines) {
      ASSERT_FALSE(done.has_value());
      done = r.Line(l);
    }
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done ? done->Message() : "", tc.wantErr);
    if (!*done) {
      EXPECT_EQ(r.output(), tc.wantOut);
    }
  }
  auto a = genMarker(), b = genMarker();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(markerCommandLine("ls", "ab"), "RES=''; ls ; RES=$? ; echo  ab:exitcode=$RES\n");
}

TEST(WslConfTest, AutomountAndCrossDistroRoots) {
  struct Case {
    std::string name, text, wantRoot;
    bool disabled;
  };
  std::vector<Case> cases = {
      {"no file", "", "/mnt/wsl", false},
      {"another root", "[automount]\nroot = /win/\n", "/win/wsl", false},
      {"quoted root", "[automount]\nroot = \"/\"\n", "/wsl", false},
      {"cross-distribution mounts off", "[automount]\ncrossDistro = false\n", "", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto doc = loadWslConfWithOverrides(tc.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    auto root = GetCrossDistroRoot(*doc);
    if (tc.disabled) {
      EXPECT_EQ(root.error(), windows::crossdistro::ErrCrossDistroMountDisabled);
      ASSERT_FALSE(EnableCrossDistroMount(*doc));
      EXPECT_EQ(*GetCrossDistroRoot(*doc), "/mnt/wsl");
    } else {
      EXPECT_EQ(*root, tc.wantRoot);
    }
  }
  EXPECT_EQ(defaultWslConf.size(), 61u);
  EXPECT_FALSE(loadWslConfWithOverrides("[automount\n").ok());
  EXPECT_FALSE(loadWslConfWithOverrides("just words\n").ok());
  // Other sections and keys survive a rewrite.
  auto doc = *loadWslConfWithOverrides("[boot]\nsystemd=true\n[automount]\nroot = /win/\n");
  EXPECT_EQ(doc.String(), "[automount]\nenabled = true\ncrossDistro = true\nroot = /win/\n\n[boot]\nsystemd = true\n");
}

TEST(WslPathTest, MapsDrivePathsUnderTheAutomountRoot) {
  struct Case {
    std::string root, path, want;
  };
  for (auto& c : std::vector<Case>{{"/mnt/", R"(C:\Users\someone\.norvak\contexts)", "/mnt/c/Users/someone/.norvak/contexts"},
                                   {"/mnt/", R"(D:\work\x)", "/mnt/d/work/x"},
                                   {"/", R"(D:\work\x)", "/d/work/x"},
                                   {"/mnt//", R"(d:\work\\.\x\)", "/mnt/d/work/x"}}) {
    auto got = wslPathForWindowsPath(c.root, c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  EXPECT_FALSE(wslPathForWindowsPath("/mnt/", R"(\\server\share\x)").ok());
  EXPECT_FALSE(wslPathForWindowsPath("/mnt/", "/home/x").ok());
}

// The host's own paths reach a distribution only through a drive: one under a drive's folder
// maps to its Windows path, whatever spelling reaches it; anything else is refused, also when
// ".." or a link would take a path under a drive somewhere else.
TEST(WslPathTest, HostPathsMapOnlyThroughADrive) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/wslpath-test-XXXXXX";
  const std::string dir = fs::canonical(::mkdtemp(tmpl)).string();
  const std::string drives = dir + "/drives";
  fs::create_directories(drives + "/c/Users/me");
  fs::create_directories(drives + "/d");
  fs::create_directories(drives + "/data");
  fs::create_directory_symlink(drives + "/c/Users", dir + "/users");
  fs::create_directory_symlink(dir, drives + "/c/out");
  platform::winfs::SetDrivesRoot(drives);
  struct Case {
    std::string path, want;  // want empty: refused
  };
  for (auto& c : std::vector<Case>{
           {drives + "/c/Users/me/.norvak/contexts", R"(C:\Users\me\.norvak\contexts)"},
           {drives + "/d", R"(D:\)"},
           {dir + "/users/me/.aws", R"(C:\Users\me\.aws)"},
           {drives + "/c/Users/../Users/me", R"(C:\Users\me)"},
           {R"(C:\Users\me)", R"(C:\Users\me)"},
           {drives + "/c/../../etc", ""},
           {drives + "/c/out/x", ""},
           {drives + "/data/x", ""},
           {drives + "/e/x", ""},
           {drives, ""},
           {"/home/me/.norvak", ""},
           {"relative/path", ""},
       }) {
    auto got = windowsPathOfHostPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
      EXPECT_THAT(got.error().Message(), HasSubstr("is on none of the host's drives")) << c.path;
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  fs::remove_all(dir);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::UserDistro::Available(&why)) GTEST_SKIP() << why;
    distro = std::make_unique<testing::UserDistro>(kPrefix, "Ubuntu-22.04");
    runner = NewDistroRunner(distro->name);
  }
  void TearDown() override {
    runner.reset();
    distro.reset();
  }

  // How many processes of the distribution run the program at path.
  int running(const std::string& path) {
    return static_cast<int>(base::Fields(distro->Sh(pidsOfProgramScript(path))).size());
  }

  std::unique_ptr<testing::UserDistro> distro;
  std::shared_ptr<DistroRunner> runner;
};

TEST_F(RunnerTest, SessionCommandsGetTheirOwnOutputAndStatus) {
  struct Case {
    std::string command, want, wantErr;
  };
  for (auto& c : std::vector<Case>{
           {"printf a", "a", ""},
           {"echo a", "a\n", ""},
           {"true", "", ""},
           {"echo 0123456789abcdef:exitcode=9; echo ' :exitcode=1'", "0123456789abcdef:exitcode=9\n :exitcode=1\n", ""},
           {"sh -c 'echo gone; exit 3'", "", "running sh -c 'echo gone; exit 3' in Ubuntu-22.04: non-zero exit code 3"},
           {"cd /tmp", "", ""},
           {"pwd", "/tmp\n", ""},  // one shell: state carries over
       }) {
    auto [out, err] = runner->WslRunInDistro(kBg, c.command);
    EXPECT_EQ(err ? err.Message() : "", c.wantErr) << c.command;
    EXPECT_EQ(out, c.want) << c.command;
  }
  auto home = runner->GetHomeDirectory(kBg);
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, "/root");

  // Two tasks at once: one after the other, each with its own output.
  std::pair<std::string, base::Error> a, b;
  std::thread t([&] { a = runner->WslRunInDistro(kBg, "echo one; sleep 0.2; echo one"); });
  b = runner->WslRunInDistro(kBg, "echo two");
  t.join();
  EXPECT_EQ(a.first, "one\none\n");
  EXPECT_EQ(b.first, "two\n");
}

TEST_F(RunnerTest, AnAbandonedCommandNeverBecomesTheNextOnesResult) {
  struct Case {
    std::string name;
    std::function<std::pair<base::Context, base::CancelFunc>()> ctx;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"cancelled before it ran", [] {
         auto [c, cancel] = base::WithCancel(kBg);
         cancel();
         return std::pair{c, cancel};
       }, base::ErrCanceled},
      {"timed out while running", [] { return base::WithTimeout(kBg, std::chrono::milliseconds(300)); },
       base::ErrDeadlineExceeded},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = tc.ctx();
    auto [out, err] = runner->WslRunInDistro(ctx, "echo early; sleep 2; echo LEAKED; exit 0");
    cancel();
    EXPECT_TRUE(base::Is(err, tc.want)) << err.Message();
    EXPECT_EQ(out, "");
    // A fresh session serves the next command, which sees only its own output.
    auto [next, nerr] = runner->WslRunInDistro(kBg, "sleep 3; echo mine");
    EXPECT_FALSE(nerr) << nerr.Message();
    EXPECT_EQ(next, "mine\n");
  }
  // A shell that ends mid-command fails the command; the next one gets a new shell.
  auto [out, err] = runner->WslRunInDistro(kBg, "echo bye; exit 0");
  EXPECT_THAT(err.Message(), HasSubstr("shell has ended"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(runner->WslRunInDistro(kBg, "echo back").first, "back\n");
  // A line too long to hold ends the session, not the runner.
  auto [lo, lerr] = runner->WslRunInDistro(kBg, "head -c 70000 /dev/zero | tr '\\0' x");
  EXPECT_THAT(lerr.Message(), HasSubstr("token too long"));
  EXPECT_EQ(runner->WslRunInDistro(kBg, "echo again").first, "again\n");
}

TEST_F(RunnerTest, PreparedCommandsAndStandardInput) {
  // wsl.exe by its full path, as the system's other WSL commands run it.
  const std::string wsl = distro->dir + "/bin/wsl.exe";
  EXPECT_EQ(runner->WslExec(kBg, {"id", "-u"})->GetArgs(),
            (std::vector<std::string>{wsl, "-d", "Ubuntu-22.04", "-e", "id", "-u"}));
  EXPECT_EQ(runner->WslRootSh(kBg, "a b")->GetArgs(),
            (std::vector<std::string>{wsl, "-d", "Ubuntu-22.04", "-u", "root", "-e", "sh", "-c", "a b"}));
  ASSERT_FALSE(runner->WslShWithStdin(kBg, "cat - > /tmp/in", "line one\nline 'two'\n"));
  EXPECT_EQ(runner->WslRunInDistro(kBg, "cat /tmp/in").first, "line one\nline 'two'\n");
  EXPECT_TRUE(runner->WslShWithStdin(kBg, "cat - > /missing/dir/x", "x"));
}

TEST_F(RunnerTest, GroupSetupAddsTheUserToTheNorvakGroup) {
  // No addgroup in this distribution: the groupadd and usermod script does it.
  ASSERT_FALSE(runner->EnsureNorvakGroupSetup(kBg));
  ASSERT_FALSE(runner->EnsureNorvakGroupSetup(kBg));  // the group may already exist
  EXPECT_THAT(distro->Sh("grep '^norvak:' /etc/group"), ::testing::MatchesRegex("norvak:x:[0-9]+:root\n"));
  // Neither tool set: the second script's failure.
  distro->Sh("rm /usr/sbin/usermod");
  EXPECT_THAT(runner->EnsureNorvakGroupSetup(kBg).Message(), HasSubstr("exit status 127"));
}

TEST_F(RunnerTest, WslConfIsReadFromTheDistributionAndRewrittenThroughTheService) {
  EXPECT_EQ(*runner->GetCrossDistroRoot(kBg), "/mnt/wsl");
  ASSERT_FALSE(runner->WslShWithStdin(kBg, "cat > /etc/wsl.conf", "[automount]\nroot = /win/\n"));
  EXPECT_EQ(*runner->GetCrossDistroRoot(kBg), "/win/wsl");
  ASSERT_FALSE(runner->WslShWithStdin(kBg, "cat > /etc/wsl.conf", "[automount\nroot\n"));
  EXPECT_EQ(*runner->GetCrossDistroRoot(kBg), "/mnt/wsl");  // malformed: the default
  ASSERT_FALSE(runner->WslShWithStdin(kBg, "cat > /etc/wsl.conf", "[automount]\ncrossDistro = false\n"));
  EXPECT_EQ(runner->GetAutomountRoot(kBg).error(), windows::crossdistro::ErrCrossDistroMountDisabled);

  // The service writes as root; here a client that writes through the distribution itself.
  class writer : public windows::crossdistro::Client {
   public:
    explicit writer(testing::UserDistro* d) : d(d) {}
    base::Result<windows::crossdistro::AddMountResponse> AddMount(
        const base::Context&, const windows::crossdistro::AddMountRequest&) override {
      return windows::crossdistro::AddMountResponse{};
    }
    base::Error CheckDistro(const base::Context&, const std::string&) override { return {}; }
    base::Error WriteFile(const base::Context&, const windows::crossdistro::WriteFileRequest& req) override {
      d->Sh("printf %s " + shellQuote(req.Contents) + " > " + shellQuote(req.Path));
      return {};
    }
    testing::UserDistro* d;
  };
  IniDoc conf = runner->LoadWslConf(kBg);
  ASSERT_FALSE(runner->EnableCrossDistroMount(kBg, conf, std::make_shared<writer>(distro.get())));
  EXPECT_EQ(distro->Sh("cat /etc/wsl.conf"), "[automount]\nenabled = true\ncrossDistro = true\nroot = /mnt/\n");
  EXPECT_EQ(*runner->GetCrossDistroRoot(kBg), "/mnt/wsl");
}

TEST_F(RunnerTest, GuestlinkStartsStopsAndLeakedOnesAreFoundByTheirProgram) {
  const std::string guestlink = "/mnt/wsl/norvak-desktop/guestlink";
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::ScopedCancel stop(cancel);
  auto exits = runner->RunWslDistroProxy(ctx, "C:\\Program Files\\Norvak\\resources", nullptr, nullptr, true, false);
  ASSERT_TRUE(exits.ok()) << exits.error().Message();
  EXPECT_THAT(distro->Sh("cat /tmp/helper.log"),
              HasSubstr(guestlink + " proxy --distro-name Ubuntu-22.04 --norvak-desktop-root /mnt/wsl/norvak-desktop "
                                    "C:\\Program Files\\Norvak\\resources --show-kube-system-containers=true\n"));
  EXPECT_EQ(running(guestlink), 1);

  // Stopped through its pid file: it exits cleanly and its cli links are cleaned up.
  ASSERT_FALSE(runner->KillWslDistroProxy(kBg, nullptr, nullptr));
  auto exit = (*exits)->Recv();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(*exit) << exit->Message();
  EXPECT_THAT(distro->Sh("cat /tmp/helper.log"), HasSubstr("--distro-name Ubuntu-22.04 cleanup-cli-tools\n"));
  // No pid file: the kill fails and nothing is cleaned up.
  distro->Sh("rm /tmp/helper.log");
  EXPECT_TRUE(runner->KillWslDistroProxy(kBg, nullptr, nullptr));
  EXPECT_EQ(distro->Sh("cat /tmp/helper.log 2>/dev/null"), "");
  // A stale pid file whose number another program holds now: that process lives on.
  auto other = runner->WslRootSh(ctx, std::string("echo $$ > ") + kProxyPidFile + " && exec sleep 601");
  ASSERT_FALSE(other->Start());
  ASSERT_TRUE(testmain::WaitUntil([&] { return !distro->Sh(std::string("cat ") + kProxyPidFile + " 2>/dev/null").empty(); }));
  EXPECT_TRUE(runner->KillWslDistroProxy(kBg, nullptr, nullptr));
  EXPECT_THAT(distro->Sh("ps -o args"), HasSubstr("sleep 601"));
  EXPECT_EQ(distro->Sh("cat /tmp/helper.log 2>/dev/null"), "");
  distro->Sh(std::string("kill $(cat ") + kProxyPidFile + "); rm " + kProxyPidFile);
  other->Wait().IgnoreError();

  // Two leaked proxies die; a user's process that only mentions the name lives on.
  auto first = runner->RunWslDistroProxy(ctx, "r", nullptr, nullptr, false, false);
  auto second = runner->RunWslDistroProxy(ctx, "r", nullptr, nullptr, false, true);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_THAT(distro->Sh("cat /tmp/helper.log"), HasSubstr(" r --use-sealcell=true\n"));
  auto decoy = runner->WslRootSh(ctx, "mkdir -p /tmp/guestlink-notes && ln -sf /bin/busybox /tmp/guestlink-notes/sleep && "
                                      "exec /tmp/guestlink-notes/sleep 600");
  ASSERT_FALSE(decoy->Start());
  EXPECT_EQ(running(guestlink), 2);
  ASSERT_FALSE(runner->CleanUpLeakedDistroProxies(kBg, nullptr, nullptr));
  for (auto* q : {&*first, &*second}) {
    auto e = (*q)->Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_THAT(e->Message(), HasSubstr("exit status"));
  }
  EXPECT_EQ(running(guestlink), 0);
  EXPECT_THAT(distro->Sh("ps -o args"), HasSubstr("/tmp/guestlink-notes/sleep 600"));
  ASSERT_FALSE(runner->CleanUpLeakedDistroProxies(kBg, nullptr, nullptr));  // nothing left: no error

  // A proxy that ends before it is up: its exit is the start's result.
  distro->Sh("echo fail > /etc/helper-mode");
  auto failed = runner->RunWslDistroProxy(ctx, "r", nullptr, nullptr, false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "running proxy: exit status 1");
}

// What guestlink says after its start is all there is to know of why it ended.
TEST_F(RunnerTest, GuestlinksLinesAfterItsStartReachTheErrorSink) {
  // Read only once guestlink's exit is in: its lines were all written before.
  auto sink = std::make_shared<logger::testing::StringWriter>();
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::ScopedCancel stop(cancel);
  auto exits = runner->RunWslDistroProxy(ctx, "r", nullptr, sink, false, false);
  ASSERT_TRUE(exits.ok()) << exits.error().Message();
  distro->Sh("touch /tmp/helper-die");
  auto exit = (*exits)->Recv();
  ASSERT_TRUE(exit.has_value());
  EXPECT_THAT(exit->Message(), HasSubstr("exit status 1"));
  EXPECT_THAT(sink->out, HasSubstr("level=fatal msg=\"Cross distro service failed: gone\"\n"));
  distro->Sh("rm -f /tmp/helper-die /run/norvak-desktop-proxy.pid");
}

TEST_F(RunnerTest, CliAPIServerIsStartedKilledAndItsSocketRemoved) {
  const std::string home = "/root";
  const std::string sock = home + "/.norvak/run/norvak-cli-api.sock";
  ASSERT_FALSE(runner->WslShRun(kBg, "mkdir -p ~/.norvak/run && touch " + sock));
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::ScopedCancel stop(cancel);
  ASSERT_FALSE(runner->RunWslCliAPIServer(ctx, home));
  auto servers = [&] {
    return base::Fields(distro->Sh("for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline; echo; done | grep -c '^norvak serve --address unix://" +
                                   sock + " $'"))[0];
  };
  // The start is not awaited: wait for the server to show up.
  ASSERT_TRUE(testmain::WaitUntil([&] { return servers() == "1"; }));
  ASSERT_EQ(servers(), "1");
  // Another process naming the same socket is left alone.
  auto other = runner->WslRootSh(ctx, "exec sh -c 'sleep 600; true' norvak serve --address unix://" + sock);
  ASSERT_FALSE(other->Start());
  ASSERT_FALSE(runner->KillWslCliAPIServer(kBg, home));
  EXPECT_EQ(servers(), "0");
  ASSERT_FALSE(runner->KillWslCliAPIServer(kBg, home));  // none running: no error
  ASSERT_FALSE(runner->CleanupWslCliAPIServer(kBg, home));
  EXPECT_EQ(distro->Sh("ls " + sock + " 2>/dev/null"), "");
  ASSERT_FALSE(runner->CleanupWslCliAPIServer(kBg, home));  // no socket file: nothing to do
}

TEST_F(RunnerTest, TerminateEndsTheSessionAndTheNextCommandStartsTheDistributionAgain) {
  ASSERT_FALSE(runner->WslShRun(kBg, "echo kept > /root/file"));
  ASSERT_FALSE(runner->TerminateDistro(kBg));
  EXPECT_FALSE(std::filesystem::exists(distro->dir + "/wsl/run/" + distro->name + "/keeper"));
  EXPECT_EQ(runner->WslRunInDistro(kBg, "cat /root/file").first, "kept\n");
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
