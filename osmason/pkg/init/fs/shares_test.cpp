#include "osmason/pkg/init/fs/shares.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/init/fs/fs.h"
#include "osmason/pkg/init/fs/fs_testing.h"
#include "osmason/pkg/init/kerneltest/kernel_testing.h"

namespace norvak::osmason::init::fs {
namespace {

using MountCall = kerneltest::RecordingSyscalls::MountCall;
namespace stdfs = std::filesystem;
using testing::AwaitFile;
using testing::kUnknownSize;
using testing::ReadAll;
using testing::ServedFUSE;
using testing::TempDir;

// The places of the VM below a folder of the test's own, and host settings given by the test.
class SharesTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    opts_.hostMount = dir_ + "/host_mnt";
    opts_.virtiofsRoot = dir_ + "/run/host_virtiofs";
    opts_.markRoot = dir_ + "/run/host_mark";
    opts_.grpcfuseDir = dir_ + "/grpcfuse";
    opts_.hostServices = dir_ + "/host-services";
    opts_.guestServices = dir_ + "/guest-services";
    opts_.kernel = machine_.get();
    opts_.settings = [this](const base::Context&) -> base::Result<metadata::FlatSettings> {
      if (settingsErr_) return settingsErr_;
      return settings_;
    };
    opts_.hostInfo = [this](const base::Context&) -> base::Result<metadata::HostInfo> {
      if (hostErr_) return hostErr_;
      return metadata::HostInfo{os_, "1"};
    };
  }
  // "@" stands for the test's folder.
  std::string At(std::string s) const {
    for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + dir_.size())) s.replace(i, 1, dir_);
    return s;
  }
  std::vector<std::string> Mounts() {
    std::vector<std::string> out;
    for (const auto& m : sys_->mounts) {
      EXPECT_EQ(m.flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV)) << m.target;
      out.push_back(m.source + " > " + m.target + " " + m.fstype + " " + m.data);
    }
    return out;
  }

  std::shared_ptr<kerneltest::RecordingSyscalls> sys_ = std::make_shared<kerneltest::RecordingSyscalls>();
  std::unique_ptr<platform::kernel::Kernel> machine_ = platform::kernel::NewMachine(sys_);
  std::unique_ptr<platform::kernel::Kernel> local_ = platform::kernel::NewLocal(sys_);
  MountOptions opts_;
  metadata::FlatSettings settings_;
  base::Error settingsErr_, hostErr_;
  std::string os_ = "darwin";
};

TEST_F(SharesTest, EachVirtiofsVariantMountsItsChain) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    bool libkrun;
    std::string os;
    std::vector<std::string> want;
  } cases[] = {
      {"plain with the write-back cache of a darwin host", {"/Users"}, true, "darwin",
       {"virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache,writeback_cache"}},
      {"plain on a linux host, tags in the order of the reduced list", {"/tmp", "/Users/me/src", "/Users"}, true,
       "linux",
       {"virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache",
        "virtiofs1 > @/host_mnt/tmp virtiofs ignore_atime,no_xattr,keep_cache"}},
      {"fakeowner layers", {"/Users"}, false, "darwin",
       {"virtiofs0 > @/run/host_virtiofs/Users virtiofs "
        "subtype=virtiofs0,attr_timeout=3600,entry_timeout=3600,ignore_atime,no_xattr",
        "@/run/host_virtiofs/Users > @/run/host_mark/Users fakeowner fakeowner,mark",
        "@/run/host_mark/Users > @/host_mnt/Users fakeowner fakeowner"}},
      {"blanks around a host path stay only below the host mount", {" /Users "}, false, "linux",
       {"virtiofs0 > @/run/host_virtiofs/Users virtiofs "
        "subtype=virtiofs0,attr_timeout=3600,entry_timeout=3600,ignore_atime,no_xattr",
        "@/run/host_virtiofs/Users > @/run/host_mark/Users fakeowner fakeowner,mark",
        "@/run/host_mark/Users > @/host_mnt/ /Users  fakeowner fakeowner"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->mounts.clear();
    settings_.FilesharingDirectories = c.dirs;
    settings_.UseLibkrun = c.libkrun;
    os_ = c.os;
    ASSERT_FALSE(MountVirtiofs(base::Context::Background(), opts_));
    std::vector<std::string> want;
    for (auto& w : c.want) want.push_back(At(w));
    EXPECT_EQ(Mounts(), want);
    for (const auto& m : sys_->mounts) EXPECT_TRUE(stdfs::is_directory(m.target)) << m.target;
  }
}

TEST_F(SharesTest, VirtiofsFailuresSayWhichStep) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    bool libkrun;
    std::function<void()> arrange;
    std::string err;                // "@" for the test's folder; compared as a beginning
    std::vector<std::string> made;  // the mounts made before the failure (their targets)
    bool untouched = false;         // not even a folder made
  } cases[] = {
      {"settings", {"/Users"}, true, [&] { settingsErr_ = base::Error::New("backend down"); },
       "getting settings: backend down", {}, true},
      {"host information", {"/Users"}, true, [&] { hostErr_ = base::Error::New("backend down"); },
       "getting host info: backend down", {}, true},
      {"a directory that climbs out makes no mount at all", {"/Users", "/../../etc"}, true, [] {},
       "shared directory \"/../../etc\" would lie outside @/host_mnt", {}, true},
      {"a lower layer that would climb out", {"/Users", " /.. "}, false, [] {},
       "shared directory \"/..\" would lie outside @/run/host_virtiofs", {}, true},
      {"a mount that fails keeps those made before", {"/Users", "/tmp"}, true,
       [&] { sys_->failing[At("@/host_mnt/tmp")] = base::Errno(ENODEV); },
       "running \"mount -t virtiofs -onosuid,nodev virtiofs1 @/host_mnt/tmp\": ", {"@/host_mnt/Users"}},
      {"a fakeowner layer that fails", {"/Users"}, false,
       [&] { sys_->failing[At("@/run/host_mark/Users")] = base::Errno(ENODEV); },
       "running \"mount -t fakeowner -onosuid,nodev @/run/host_virtiofs/Users @/run/host_mark/Users\": ",
       {"@/run/host_virtiofs/Users"}},
      {"a file where the folder must be", {"/Users"}, true, [&] { std::ofstream(At("@/host_mnt")) << "x"; },
       "creating mount directory @/host_mnt/Users: ", {}},
      {"a file where the mark layer's folder must be", {"/Users"}, false,
       [&] { std::ofstream(At("@/run/host_mark")) << "x"; }, "creating mark mount directory @/run/host_mark/Users: ",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->mounts.clear();
    sys_->failing.clear();
    settingsErr_ = hostErr_ = {};
    stdfs::remove_all(dir_ + "/host_mnt");
    stdfs::remove_all(dir_ + "/run");
    stdfs::create_directories(dir_ + "/run");
    settings_.FilesharingDirectories = c.dirs;
    settings_.UseLibkrun = c.libkrun;
    c.arrange();
    auto err = MountVirtiofs(base::Context::Background(), opts_);
    std::string want = At(c.err);
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    std::vector<std::string> made, wantMade;
    for (const auto& m : sys_->mounts) made.push_back(m.target);
    for (const auto& m : c.made) wantMade.push_back(At(m));
    EXPECT_EQ(made, wantMade);
    if (c.untouched) {
      EXPECT_FALSE(stdfs::exists(dir_ + "/host_mnt"));
    }
  }
}

TEST_F(SharesTest, TheLocalVMRefusesVirtiofsWithTheReason) {
  opts_.kernel = local_.get();
  settings_.FilesharingDirectories = {"/Users"};
  for (bool libkrun : {true, false}) {
    settings_.UseLibkrun = libkrun;
    auto err = MountVirtiofs(base::Context::Background(), opts_);
    EXPECT_TRUE(base::Is(err, platform::kernel::ErrRefused)) << err.Message();
    EXPECT_NE(err.Message().find("the local VM has no virtiofs devices"), std::string::npos) << err.Message();
    EXPECT_TRUE(sys_->mounts.empty());
  }
}

// Mode "virtiofs" beside a served Mount service: the gRPC-FUSE mount in its own folder first,
// then the devices; a folder left from an earlier mount stops it before anything is asked.
TEST_F(SharesTest, VirtiofsModeMountsGrpcfuseThenTheDevices) {
  ServedFUSE served(dir_, "virtiofs");
  const auto& [mounter, cfg, ctx] = std::tie(served.mounter, served.cfg, served.ctx);
  opts_.mountSocket = cfg.mountSocket;
  settings_.FilesharingDirectories = {"/Users"};
  settings_.UseLibkrun = true;
  EXPECT_FALSE(Mount(ctx, "virtiofs", opts_));
  ASSERT_EQ(mounter->asked.size(), 1u);
  EXPECT_EQ(mounter->asked[0].first, "/ -> " + opts_.grpcfuseDir);
  EXPECT_EQ(Mounts(), std::vector<std::string>{At("virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache,writeback_cache")});

  auto again = Mount(ctx, "virtiofs", opts_);
  EXPECT_EQ(again.Message().substr(0, 9 + opts_.grpcfuseDir.size()), "creating " + opts_.grpcfuseDir);
  EXPECT_EQ(base::ErrnoOf(again), EEXIST) << again.Message();
  EXPECT_EQ(mounter->asked.size(), 1u);
  EXPECT_EQ(sys_->mounts.size(), 1u);
  EXPECT_FALSE(served.Stop());
}

// A stand-in for the transport daemon: it notes its arguments, writes a line to its output,
// makes the directories it was given and then keeps running or exits as told.
std::string WriteRelay(const std::string& dir, const std::string& made, const std::string& end) {
  std::string path = dir + "/foldrelay";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\necho relay up\nmkdir -p " << made
                      << "\n" << end << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class HostfoldTest : public SharesTest {
 protected:
  void SetUp() override {
    SharesTest::SetUp();
    logger::testing::CapturedLog::Get().Take();  // only this test's lines
    opts_.daemons = &daemons_;
    opts_.newLogger = [this](const std::string& name) -> base::Result<int> {
      if (loggerErr_) return loggerErr_;
      EXPECT_EQ(name, "foldrelay");
      int fd = ::open((dir_ + "/relay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return base::Errno(errno);
      return fd;
    };
  }
  void TearDown() override {
    daemons_.Stop();  // ends the daemons before their folder goes
    SharesTest::TearDown();
  }
  base::TaskGroup daemons_;
  base::Error loggerErr_;
};

TEST_F(HostfoldTest, TheDaemonMountsAndTheModeWaitsForEachDirectory) {
  opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users @/host_mnt/tmp"), "exec sleep 300");
  settings_.FilesharingDirectories = {"/Users/me", "/tmp", "/Users"};
  EXPECT_FALSE(Mount(base::Context::Background(), "hostfold", opts_));
  EXPECT_EQ(ReadAll(dir_ + "/args"),
            At("-d\nu:@/host-services/hostfold-data.sock\n-s\nu:@/guest-services/foldrelay.sock\n"));
  EXPECT_EQ(ReadAll(dir_ + "/relay.log"), "relay up\n");
  daemons_.Stop();
  EXPECT_TRUE(logger::testing::CapturedLog::Get().Matching("foldrelay has shutdown unexpectedly").empty());
}

TEST_F(HostfoldTest, ADaemonThatEndsIsReportedAndAMissingDirectoryEndsTheWait) {
  auto& log = logger::testing::CapturedLog::Get();
  opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users"), "exit 3");
  opts_.mountWait = std::chrono::milliseconds(300);
  settings_.FilesharingDirectories = {"/Users", "/tmp"};
  auto err = MountHostfold(base::Context::Background(), opts_);
  EXPECT_EQ(err.Message(), At("@/host_mnt/tmp was not mounted within 300ms"));
  // The end is noted by the daemon's own task: wait for its line.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !log.Matching("foldrelay has shutdown unexpectedly").empty(); }));
  EXPECT_EQ(log.Matching("foldrelay has shutdown unexpectedly"),
            std::vector<std::string>{"foldrelay has shutdown unexpectedly: exit status 3"});
}

TEST_F(HostfoldTest, FailuresSayWhichStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;  // "@" for the test's folder; compared as a beginning
    bool started;     // whether the daemon ran
  } cases[] = {
      {"the local VM", [&] { opts_.kernel = local_.get(); },
       "starting @/foldrelay: the local VM has no hostfold transport", false},
      {"no log stream", [&] { loggerErr_ = base::Error::New("logging system not enabled"); },
       "creating logger: logging system not enabled", false},
      {"no daemon", [&] { opts_.hostfoldProgram = dir_ + "/missing"; },
       "running \"@/missing -d u:@/host-services/hostfold-data.sock  -s u:@/guest-services/foldrelay.sock\": ",
       false},
      {"settings", [&] { settingsErr_ = base::Error::New("backend down"); }, "getting settings: backend down", true},
      {"a directory that climbs out", [&] { settings_.FilesharingDirectories = {"/../etc"}; },
       "shared directory \"/../etc\" would lie outside @/host_mnt", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users"), "exec sleep 300");
    opts_.kernel = machine_.get();
    loggerErr_ = settingsErr_ = {};
    settings_.FilesharingDirectories = {"/Users"};
    stdfs::remove(dir_ + "/args");
    stdfs::remove_all(dir_ + "/host_mnt");
    base::TaskGroup daemons;  // a stopped group stays stopped: one for each case
    opts_.daemons = &daemons;
    c.arrange();
    auto err = MountHostfold(base::Context::Background(), opts_);
    std::string want = At(c.err);
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    if (c.started) {
      // Stopped only once its mkdir is done, so that nothing of it writes on into the folder.
      EXPECT_TRUE(testmain::WaitUntil([&] { return stdfs::exists(dir_ + "/host_mnt/Users"); }));
    }
    EXPECT_EQ(stdfs::exists(dir_ + "/args"), c.started);
    daemons.Stop();
  }
}

}  // namespace
}  // namespace norvak::osmason::init::fs
