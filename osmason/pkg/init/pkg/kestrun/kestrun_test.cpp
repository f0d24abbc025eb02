#include "osmason/pkg/init/pkg/kestrun/kestrun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::osmason::init::kestrun {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;

// A missing file reads as an empty string, so Lines gives 0 for a daemon that has not been started
// yet.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signal 0 only checks that the process exists. A killed process still counts until it is reaped,
// which is why its end is polled for.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class KestrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep test processes that run side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           base::Sprintf("kestrun-%d-%s", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The copies need the daemons' own names, because the engine kills a pid only if its program's
    // file name matches.
    for (const char* name : {"kestrun-mgr", "kestrun-fs"}) fs::copy_file(KESTRUN_STANDIN, dir_ / "bin" / name);
    opts_.mgr_program = (dir_ / "bin/kestrun-mgr").string();
    opts_.fs_program = (dir_ / "bin/kestrun-fs").string();
    opts_.mgr_pid_file = (dir_ / "bin/kestrun-mgr.pid").string();
    opts_.fs_pid_file = (dir_ / "bin/kestrun-fs.pid").string();
    opts_.user_ns_id_shift = (dir_ / "userNsIDShift").string();
    opts_.sharing_mode = (dir_ / "mode").string();
    opts_.hostfold_exports = (dir_ / "exports").string();
    opts_.whitelist_dir = (dir_ / "etc/kestrun").string();
    // Each launch closes the descriptor it is given, so it gets a duplicate and the test's own
    // stderr stays open.
    opts_.new_logger = [](const std::string&) -> base::Result<int> { return ::dup(2); };
    opts_.ready_poll = std::chrono::milliseconds(20);
    // Without a line end this is exactly "yes", which leaves out the --disable-shiftfs-on-fuse
    // argument.
    std::ofstream(dir_ / "userNsIDShift") << "yes";
    std::ofstream(dir_ / "mode") << "grpcfuse";
    // Throws away lines logged by earlier tests, which would upset the counts and the order
    // checks.
    CapturedLog::Get().Take();
  }
  // The engine goes first and takes its daemons with it; the pid files then lead to any process
  // still left. The folder is deleted last because the pid files are in it.
  void TearDown() override {
    engine_.reset();
    for (const auto& f : {opts_.mgr_pid_file, opts_.fs_pid_file}) {
      auto pid = KestrunEngine::readPidFile(f);
      if (pid) ::kill(*pid, SIGKILL);
    }
    fs::remove_all(dir_);
  }
  // Builds a fresh engine from the options as they are now. The one before it is destroyed, along
  // with its daemons, so references to it must no longer be used.
  KestrunEngine& Engine(bool wsl = false, std::vector<std::string> distros = {}) {
    engine_ = std::make_unique<KestrunEngine>(wsl, std::move(distros), opts_);
    return *engine_;
  }

  static int Lines(const fs::path& p) {
    std::string s = Read(p);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  fs::path dir_;
  Options opts_;
  std::unique_ptr<KestrunEngine> engine_;
};

// Each case rewrites the mode and exports files and compares the whole list, order included. The
// last case shows that "hostfold" with a line end is not taken as hostfold and falls back to
// /host_mnt.
TEST_F(KestrunTest, TheAllowListFollowsTheMachine) {
  const std::string tail = "/lib,readonly\n/usr/libexec/norvak/norvak-init\n/etc/kind,readonly\n/run/containerd\n"
                           "/run/guest-services/norvak.container-proxy.sock\n";
  struct Case {
    const char* name;
    bool wsl;
    std::vector<std::string> distros;
    const char* mode;
    const char* exports;
    std::string want;
  } cases[] = {
      {"wsl with distributions", true, {"Ubuntu", "Debian"}, "hostfold", "/x",
       "/run/guest-services/Ubuntu.norvak.container-proxy.sock\n/run/guest-services/Debian.norvak.container-proxy.sock\n"
       "/run/desktop/mnt/host/c\n/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts\n" + tail},
      {"wsl alone", true, {}, "", "", "/run/desktop/mnt/host/c\n/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts\n" + tail},
      {"hostfold", false, {"Ubuntu"}, "hostfold", "/Users\n/Volumes,readonly\n",
       "/Users\n/Volumes,readonly\n\n/run/syncwright-file-shares\n" + tail},
      {"hostfold with a line end", false, {}, "hostfold\n", "/Users", "/host_mnt\n/run/syncwright-file-shares\n" + tail},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "mode", std::ios::trunc) << c.mode;
    std::ofstream(dir_ / "exports", std::ios::trunc) << c.exports;
    auto& e = Engine(c.wsl, c.distros);
    base::Command cmd("true");
    ASSERT_FALSE(e.configRestrictedMountsWhitelist(cmd)) << c.name;
    EXPECT_EQ(c.want, Read(e.whitelistPath())) << c.name;
    EXPECT_EQ("--rhm-whitelist=" + e.whitelistPath(), cmd.Args.back()) << c.name;
    struct stat st {};
    ::stat(e.whitelistPath().c_str(), &st);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ::stat(opts_.whitelist_dir.c_str(), &st);
    // Covers both ways to the folder: in the first case its parent does not exist and the fallback
    // creates it, in the later ones it is already there.
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
  // Two lines for /host_mnt and the file shares plus five of the tail. The case before wrote nine,
  // so this also shows that the old list is truncated.
  EXPECT_EQ(7, Lines(dir_ / "etc/kestrun/rhm-whitelist"));
  // A missing mode file has to be an error and not a silent default.
  fs::remove(dir_ / "mode");
  base::Command cmd("true");
  auto err = Engine().configRestrictedMountsWhitelist(cmd);
  EXPECT_EQ("reading file " + opts_.sharing_mode + ": open " + opts_.sharing_mode + ": no such file or directory",
            err.Message());
}

// Zero and negative numbers are refused because kill would take them for process groups, and
// 99999999999 because it fits 64 bits but no pid. A leading plus sign is accepted.
TEST(ReadPidFile, OneLineEndAtMost) {
  fs::path p = fs::temp_directory_path() / base::Sprintf("kestrun-pid-%d", ::getpid());
  struct Case {
    const char* content;
    pid_t want;  // 0: an error
  } cases[] = {{"1234\n", 1234}, {"1234", 1234}, {"1234\n\n", 0}, {"abc", 0}, {"", 0}, {"0", 0}, {"-1", 0}, {"+1234", 1234}, {"99999999999", 0}};
  for (const auto& c : cases) {
    std::ofstream(p, std::ios::trunc) << c.content;
    auto got = KestrunEngine::readPidFile(p.string());
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.content;
      EXPECT_EQ(c.want, *got);
    } else {
      EXPECT_FALSE(got.ok()) << c.content;
    }
  }
  fs::remove(p);
  auto missing = KestrunEngine::readPidFile(p.string());
  ASSERT_FALSE(missing.ok());
  // The errno must survive the wrapping, since the readiness wait goes on only for ENOENT.
  EXPECT_EQ(ENOENT, base::ErrnoOf(missing.error()));
}

TEST_F(KestrunTest, EitherDeathRestartsBothManagerFirst) {
  // The added line end makes the value differ from "yes", so the manager is expected to get
  // --disable-shiftfs-on-fuse below.
  std::ofstream(dir_ / "userNsIDShift", std::ios::trunc) << "yes\n";
  auto& e = Engine();
  auto run = e.Start();
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // Taking the lines here leaves only those of the restart for the order checks further down.
  auto start_log = CapturedLog::Get().Take();
  for (const char* name : {"kestrun-mgr", "kestrun-fs"}) {
    EXPECT_NE(start_log.end(), std::find(start_log.begin(), start_log.end(),
                                         base::Sprintf("no %s pidfile: assuming %s is not running", name, name)));
  }
  EXPECT_EQ("--syscont-mode=false --restrict-host-mounts --disable-shiftfs-precheck --disable-ovfs-on-idmapped-mount "
            "--disable-shiftfs-on-fuse --rhm-whitelist=" + e.whitelistPath() + "\n",
            Read(dir_ / "bin/kestrun-mgr.args"));
  EXPECT_EQ("--allow-immutable-unmounts=false\n", Read(dir_ / "bin/kestrun-fs.args"));
  pid_t mgr = *KestrunEngine::readPidFile(opts_.mgr_pid_file);
  pid_t fsd = *KestrunEngine::readPidFile(opts_.fs_pid_file);
  // Running daemons are waited for by the event loop, not by a thread each.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"kestrun-mgr watcher", "kestrun-fs watcher"}).empty(); }));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // The run operation blocks until its context ends, so it gets a task of its own.
  base::Task task("run", [&, ctx = ctx] { result = (*run)(ctx); });
  ASSERT_EQ(0, ::kill(fsd, SIGKILL));
  // Two lines of arguments mean the second start has happened, and the old pid file was removed
  // before it, so a file present now is the new daemon's. The manager starts earlier in the
  // sequence and needs no wait of its own.
  ASSERT_TRUE(testmain::WaitUntil([&] { return Lines(dir_ / "bin/kestrun-fs.args") == 2 && fs::exists(opts_.fs_pid_file); }));
  EXPECT_EQ(2, Lines(dir_ / "bin/kestrun-mgr.args"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return !Alive(mgr); })) << "the manager is killed with the file-system daemon";
  pid_t mgr2 = *KestrunEngine::readPidFile(opts_.mgr_pid_file);
  EXPECT_NE(mgr, mgr2);
  auto lines = CapturedLog::Get().Take();
  // A line that is not found gives the size of the list, so the last comparison below also proves
  // that all three lines are there.
  auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
  EXPECT_LT(at("restarting kestrun daemons ..."), at("waiting for kestrun-mgr ..."));
  EXPECT_LT(at("waiting for kestrun-mgr ..."), at("waiting for kestrun-fs ..."));
  EXPECT_LT(at("waiting for kestrun-fs ..."), static_cast<long>(lines.size()));

  // The end of the task's context leaves both daemons running.
  cancel();
  task.Join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.Message();
  EXPECT_TRUE(Alive(mgr2));
}

// First the file-system daemon exits with status 3 before it is ready, then the manager's program
// does not exist. The second error names the manager although the .fail file is still there,
// because the manager is launched first.
TEST_F(KestrunTest, StartFailsWhenADaemonCannotRunOrDiesFirst) {
  std::ofstream(dir_ / "bin/kestrun-fs.fail") << "";
  auto run = Engine().Start();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ("initialising kestrun-fs: waiting for kestrun-fs to be ready: exit status 3", run.error().Message());

  opts_.mgr_program = (dir_ / "not-installed/kestrun-mgr").string();
  run = Engine().Start();
  ASSERT_FALSE(run.ok());
  EXPECT_NE(std::string::npos, run.error().Message().find("initialising kestrun-mgr: starting kestrun-mgr: launching " +
                                                          opts_.mgr_program))
      << run.error().Message();
}

TEST_F(KestrunTest, ADaemonThatNeverWritesItsPidFileCountsAsReady) {
  // Shortened because the test has to sit out the whole wait.
  opts_.ready_timeout = std::chrono::milliseconds(200);
  std::ofstream(dir_ / "bin/kestrun-mgr.slow") << "";
  auto run = Engine().Start();
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(1u, CapturedLog::Get().Matching("kestrun-mgr wait canceled").size());
}

// Surviving is part of the proof: a SIGKILL would end the test itself. The pid file must be gone
// all the same, and TearDown relies on that, as it kills whatever pid it finds there.
TEST_F(KestrunTest, AReusedPidIsNeverKilled) {
  // A pid file naming this test process: not the daemon's program.
  std::ofstream(opts_.mgr_pid_file) << ::getpid() << "\n";
  auto& e = Engine();
  e.stopDaemons();
  EXPECT_FALSE(fs::exists(opts_.mgr_pid_file));
  EXPECT_EQ(1u, CapturedLog::Get().Matching(base::Sprintf("pid %d is not associated to process kestrun-mgr", ::getpid())).size());
}

}  // namespace
}  // namespace norvak::osmason::init::kestrun
