/*
 * Checks disk lookup, file system detection and both provisioners, from plain functions on made-up
 * folders up to real mounts. TempDir gives each fixture a folder of its own and unmounts what was
 * left in it; DataDiskTest adds a loop device posing as the data disk, and DataDistroTest a shared
 * folder seen at two paths. Both work in a private mount namespace and are skipped without root.
 * The provisioners are steered through their public path fields, which have to be set before
 * Provision is called, and many checks compare exact error and log texts.
 */
#include "osmason/pkg/kindling/disk/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/mountinfo/mountinfo.h"
#include "osmason/pkg/storewell/storewell.h"

namespace norvak::osmason::kindling::disk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kId = "01234567-89ab-cdef-0123-456789abcdef";
// kId without its middle: 0123456789ab from the first two groups and 456789abcdef from the last.
constexpr const char* kSuffix = "0123456789ab456789abcdef";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program that is expected to succeed and returns its trimmed output. A failure is recorded
// but does not end the test, so callers go on with whatever was printed.
std::string Tool(const std::string& program, std::vector<std::string> args) {
  base::Command c(program, std::move(args));
  auto [out, err] = c.CombinedOutput();
  EXPECT_FALSE(err) << program << ": " << out;
  return std::string(base::TrimSpace(out));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kindling-disk-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped before the folder was made
    // What a test mounted in its folder goes first, the deepest first.
    if (auto table = mountinfo::Read(); table.ok()) {
      // A parent's path is a prefix of its children's and sorts before them, so walking backwards
      // meets the children first. This has to be done before remove_all, which would otherwise
      // delete files inside the mounted file systems.
      for (auto it = table->rbegin(); it != table->rend(); ++it) {
        if (base::HasPrefix(it->first, dir_ + "/")) ::umount2(it->first.c_str(), MNT_DETACH);
      }
    }
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST(DiskIdTest, TheSuffixIsTheIdentifiersOuterBytes) {
  auto p = NewDataDiskProvisioner(kId);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The factory returns the interface; the cast reaches the parsed bytes.
  auto* disk = dynamic_cast<dataDiskProvisioner*>(p->get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vhdxIdtoDeviceSuffix(disk->diskId), kSuffix);

  // Besides the empty and the shapeless text, one has the right length but ends in g, which is no
  // hexadecimal digit, and one has a digit too many.
  for (const char* bad : {"", "not-a-uuid", "01234567-89ab-cdef-0123-456789abcdeg", "01234567-89ab-cdef-0123-456789abcdef0"}) {
    auto r = NewDataDiskProvisioner(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("decoding disk id ") + bad + ": invalid UUID format");
  }
}

using FindTest = TempDir;

TEST_F(FindTest, OneDiskWhoseWwidEndsWithTheSuffix) {
  struct Disk {
    std::string name, wwid;  // "-": no wwid file
  };
  struct Case {
    std::string name;
    std::vector<Disk> disks;
    std::string device, error;
  };
  // The folder imitates /sys/block; the /dev/ paths expected below are only put together by find
  // and never opened.
  const std::string folder = dir_ + "/sys/block";
  const std::string none = std::string("no sd* disk in ") + folder + " with wwid ending by " + kSuffix +
                           ": file does not exist";
  // In "others only", loop0 carries the right suffix but the wrong prefix, and sdb has no wwid
  // file, which is passed over and not fatal. In "two", both names are listed in sorted order.
  const std::vector<Case> cases = {
      {"no disks", {}, "", none},
      {"others only",
       {{"sda", "naa.6002248000000000000000000000000"}, {"loop0", std::string("naa.60022480") + kSuffix},
        {"sdb", "-"}},
       "",
       none},
      {"one, among others and with white space",
       {{"sda", "naa.6002248000000000000000000000000"}, {"sdc", std::string("  naa.60022480") + kSuffix + "\n"},
        {"sdd", "-"}},
       "/dev/sdc",
       ""},
      {"two", {{"sdb", std::string("x") + kSuffix}, {"sde", kSuffix}}, "",
       std::string("more than one sd* disk in ") + folder + " with wwid ending by " + kSuffix + ": /dev/sdb,/dev/sde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps one case's disks from matching in the next.
    fs::remove_all(dir_ + "/sys");
    fs::create_directories(folder);
    for (const auto& d : c.disks) {
      fs::create_directories(folder + "/" + d.name + "/device");
      if (d.wwid != "-") std::ofstream(folder + "/" + d.name + "/device/wwid") << d.wwid;
    }
    auto found = find(folder, kDevicePrefix, kSuffix);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().Message();
      EXPECT_EQ(*found, c.device);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().Message(), c.error);
      // Only "none found" may count as ErrNotExist, because that is the error findWithRetries
      // repeats on; two matching disks must not.
      EXPECT_EQ(base::Is(found.error(), base::ErrNotExist), c.error == none);
    }
  }
  // A folder that cannot be listed is an error of its own, not the same as finding no disk.
  auto missing = find(dir_ + "/nowhere", kDevicePrefix, kSuffix);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("reading directory " + dir_ + "/nowhere: "));
}

TEST(FindWithRetriesTest, OnlyAMissingDiskIsLookedForAgain) {
  const base::Error missing = base::Errorf("no sd* disk: %w", base::ErrNotExist);
  // answers holds one result for each expected look, and looks is how many are expected. The last
  // answer is the one findWithRetries must hand back.
  struct Case {
    std::string name;
    std::vector<base::Result<std::string>> answers;
    size_t looks;
    std::vector<std::string> retries;
  };
  const std::vector<Case> cases = {
      {"found at once", {std::string("/dev/sdc")}, 1, {}},
      {"found at the second look", {missing, std::string("/dev/sdc")}, 2,
       {"disk not found: no sd* disk: file does not exist. Retrying in 100ms (attempt 2 of 3)"}},
      {"never found", {missing, missing, missing}, 3,
       {"disk not found: no sd* disk: file does not exist. Retrying in 100ms (attempt 2 of 3)",
        "disk not found: no sd* disk: file does not exist. Retrying in 100ms (attempt 3 of 3)"}},
      {"two disks", {base::Error::New("more than one sd* disk")}, 1, {}},
  };
  auto& log = logger::testing::CapturedLog::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases logged, so that the comparison below sees this case's lines alone.
    log.Take();
    size_t looks = 0;
    // Each look takes the next answer, so "never found" needs exactly three: the first look and
    // the two retries logged as attempts 2 and 3.
    auto r = findWithRetries(base::Context::Background(), [&] { return c.answers[looks++]; });
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(r.ok(), c.answers.back().ok());
    EXPECT_EQ(log.Matching("disk not found"), c.retries);
  }
  // A provisioning whose context has ended looks no more.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, yet one look is still made: the context is first consulted in the
  // wait between looks. The result is then the cancellation and not the missing disk.
  cancel();
  size_t looks = 0;
  auto r = findWithRetries(ctx, [&] {
    ++looks;
    return base::Result<std::string>(missing);
  });
  EXPECT_EQ(looks, 1u);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
}

TEST_F(FindTest, FileSystemsAsBlkidSeesThem) {
  const std::string blank = dir_ + "/blank", ext4 = dir_ + "/ext4", swap = dir_ + "/swap";
  // The comma expression creates the file and then yields its name, so that resize_file can
  // stretch it to 16 MiB. blkid and the mkfs tools work on plain files, so no loop device is
  // needed here.
  for (const auto& f : {blank, ext4, swap}) fs::resize_file((std::ofstream(f), f), 16 << 20);
  // -F makes mkfs.ext4 accept a regular file instead of a block device.
  Tool("mkfs.ext4", {"-q", "-F", ext4});
  Tool("mkswap", {swap});
  struct Case {
    std::string device, type, error;
  };
  // The blank file gives an empty type without an error, which is what leads to formatting; swap
  // is recognised but refused, and an empty device name is refused before blkid runs.
  for (const auto& c : std::vector<Case>{{blank, "", ""},
                                          {ext4, "ext4", ""},
                                          {swap, "", "unsupported fs on " + swap + ": swap"},
                                          {"", "", "empty device string"}}) {
    SCOPED_TRACE(c.device);
    auto type = DetectFileSystem(base::Context::Background(), c.device);
    if (c.error.empty()) {
      ASSERT_TRUE(type.ok()) << type.error().Message();
      EXPECT_EQ(*type, c.type);
    } else {
      ASSERT_FALSE(type.ok());
      EXPECT_EQ(type.error().Message(), c.error);
    }
  }
}

// A data disk on a loop device, found by its wwid in a device folder of the test's own, in a
// mount namespace of the test's own.
class DataDiskTest : public TempDir {
 protected:
  void SetUp() override {
    // The skip returns before TempDir::SetUp, leaving dir_ and loops_ empty, so TearDown finds
    // nothing to undo.
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    TempDir::SetUp();
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace starts with the propagation settings of the old one. Without making the
    // whole tree private, mounts made by the test could spread back to the host.
    ASSERT_EQ(::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    image_ = dir_ + "/disk.img";
    fs::resize_file((std::ofstream(image_), image_), 64 << 20);
    loop_ = Tool("/sbin/losetup", {"--find", "--show", image_});
    // The wwid is built from kId, so the provisioner made from the same identifier finds this
    // device.
    device_ = AddDevice("sdq", loop_, kId);
    auto p = NewDataDiskProvisioner(kId);
    ASSERT_TRUE(p.ok());
    disk_.reset(static_cast<dataDiskProvisioner*>(p->release()));
    disk_->sysBlock = dir_ + "/sys/block";
    // The trailing slash is needed, because find appends the device name directly.
    disk_->devDir = dir_ + "/dev/";
    disk_->mountPoint = dir_ + "/mnt/norvak-desktop-disk";
  }
  void TearDown() override {
    // Unmounting comes first, as a loop device still in use by a mount could not be released at
    // once.
    TempDir::TearDown();
    for (const auto& loop : loops_) Tool("/sbin/losetup", {"-d", loop});
  }

  // A disk of the device folder over a loop device; its device path.
  std::string AddDevice(const std::string& name, const std::string& loop, const std::string& id) {
    // Noted before the steps that may fail, so that TearDown detaches the loop device in any case.
    loops_.push_back(loop);
    // Joins the text groups that make up the suffix: characters 0 to 7, 9 to 12 and from 24 on.
    // For kId that is 01234567, 89ab and 456789abcdef.
    std::string wwid = "naa.60022480" + id.substr(0, 8) + id.substr(9, 4) + id.substr(24);
    fs::create_directories(dir_ + "/sys/block/" + name + "/device");
    std::ofstream(dir_ + "/sys/block/" + name + "/device/wwid") << wwid << "\n";
    fs::create_directories(dir_ + "/dev");
    // The link stands in for the device node. The mount table lists the source as it was given to
    // mount, so the provisioner's comparison sees this path and not the loop device's.
    fs::create_symlink(loop, dir_ + "/dev/" + name);
    return dir_ + "/dev/" + name;
  }
  // The file system's UUID, which is new after each formatting; an unchanged one proves that the
  // disk was not formatted again.
  std::string Blkid(const std::string& device) { return Tool("/sbin/blkid", {"-p", "-sUUID", "-ovalue", device}); }
  // The file system's type; "" for none.
  std::string TypeOf(const std::string& device) {
    // Not run through Tool, since blkid exits with 2 on a blank device and Tool would record that
    // as a failure.
    base::Command c("/sbin/blkid", {"-p", "-sTYPE", "-ovalue", device});
    auto out = c.Output().first;
    return std::string(base::TrimSpace(out));
  }

  std::string image_, loop_, device_;
  std::vector<std::string> loops_;
  std::unique_ptr<dataDiskProvisioner> disk_;
};

TEST_F(DataDiskTest, BlankDiskIsFormattedAndAReusedOneKeepsItsFiles) {
  auto& log = logger::testing::CapturedLog::Get();
  log.Take();
  auto root = disk_->Provision(base::Context::Background());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(*root, disk_->mountPoint);
  EXPECT_THAT(log.Matching("detected"), ElementsAre("detected no file system. Formatting"));
  EXPECT_EQ(TypeOf(loop_), "ext4");
  const std::string uuid = Blkid(loop_);
  EXPECT_TRUE(fs::is_directory(*root + "/isocache"));
  EXPECT_TRUE(fs::is_directory(*root + "/data"));
  // A marker on the disk itself: it must vanish from the path after the detach and return with the
  // next mount.
  std::ofstream(*root + "/data/kept") << "engine state";

  // A second provisioning in the same run finds its own mount and keeps it.
  log.Take();
  ASSERT_TRUE(disk_->Provision(base::Context::Background()).ok());
  EXPECT_THAT(log.Matching("already mounted"),
              ElementsAre("device " + device_ + " is already mounted on " + disk_->mountPoint));

  // The end of the run: detached, and its usage left in the folder beneath.
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(disk_->Unprovision());
  auto table = mountinfo::Read();
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->count(disk_->mountPoint), 0u);
  // The path now leads to the folder beneath the mount, which never held the marker.
  EXPECT_FALSE(fs::exists(disk_->mountPoint + "/data/kept"));
  fsStats stats;
  const std::string text = ReadAll(disk_->mountPoint + "/stats.json");
  ASSERT_FALSE(base::json::Unmarshal(text, stats)) << text;
  EXPECT_THAT(text, ::testing::StartsWith(R"({"total_bytes":)"));
  // The image has 64 MiB, and ext4 keeps some of it for its own structures, so the total must fall
  // between 50 and 64 MiB.
  EXPECT_GT(stats.total_bytes, 50u << 20);
  EXPECT_LT(stats.total_bytes, 64u << 20);
  EXPECT_GT(stats.used_bytes, 0u);
  EXPECT_LT(stats.used_bytes, stats.total_bytes);
  // Both sides are cut to whole seconds, so a run within the same second compares equal.
  EXPECT_GE(stats.timestamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(fs::status(disk_->mountPoint + "/stats.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The next run: the same file system, with its files.
  log.Take();
  root = disk_->Provision(base::Context::Background());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_THAT(log.Matching("detected"), ElementsAre("detected existing ext4 file system"));
  // The same UUID and the marker's text together show that the old file system was mounted again.
  EXPECT_EQ(Blkid(loop_), uuid);
  EXPECT_EQ(ReadAll(*root + "/data/kept"), "engine state");
}

TEST_F(DataDiskTest, DisksThatAreNotOursAreNeverFormatted) {
  // Another device on the mount point.
  const std::string otherImage = dir_ + "/other.img";
  fs::resize_file((std::ofstream(otherImage), otherImage), 16 << 20);
  Tool("mkfs.ext4", {"-q", "-F", otherImage});
  const std::string otherLoop = Tool("/sbin/losetup", {"--find", "--show", otherImage});
  // This wwid ends in f's only, so the search passes over sdr and still settles on sdq.
  const std::string other = AddDevice("sdr", otherLoop, "ffffffff-ffff-ffff-ffff-ffffffffffff");
  fs::create_directories(disk_->mountPoint);
  ASSERT_EQ(::mount(other.c_str(), disk_->mountPoint.c_str(), "ext4", 0, nullptr), 0);
  auto root = disk_->Provision(base::Context::Background());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "unexpected device " + other + " (rather than " + device_ +
                                        ") is already mounted on " + disk_->mountPoint);
  // The data disk is blank and would be formatted if its turn came; the occupied mount point has
  // to stop the run before that.
  EXPECT_EQ(TypeOf(loop_), "");
  // Frees the mount point, so that the next provisioning gets as far as detecting the file system.
  ASSERT_EQ(::umount2(disk_->mountPoint.c_str(), 0), 0);

  // A file system other than ext4.
  Tool("mkswap", {loop_});
  root = disk_->Provision(base::Context::Background());
  ASSERT_FALSE(root.ok());
  // Each layer adds its part: provisionInternal names the device, prepareBlockDevice the step, and
  // DetectFileSystem the cause.
  EXPECT_EQ(root.error().Message(), "preparing block device " + device_ + ": detecting file system: unsupported fs on " +
                                        device_ + ": swap");
  EXPECT_EQ(TypeOf(loop_), "swap");

  // No disk of that identifier: looked for three times.
  fs::remove_all(dir_ + "/sys/block/sdq");
  // sdr is still listed but does not match, so the search ends with no disk instead of an
  // unreadable folder.
  root = disk_->Provision(base::Context::Background());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "detecting disk: no sd* disk in " + disk_->sysBlock + " with wwid ending by " +
                                        kSuffix + ": file does not exist");
}

TEST_F(DataDiskTest, AFailedDetachWritesNoStatistics) {
  // Nothing mounted: the detach fails, and the folder stays as it was.
  fs::create_directories(disk_->mountPoint);
  // Usage can be measured here, since statfs works on a plain folder too; it is the failed umount2
  // that must keep the file from being written.
  auto err = disk_->Unprovision();
  EXPECT_THAT(err.Message(), ::testing::StartsWith("unmounting disk: "));
  EXPECT_TRUE(fs::is_empty(disk_->mountPoint));
}

// The legacy data distribution: storewell binds its folders under its own folder of the WSL
// folder all distributions share, and the system's distribution sees them appear in its own
// view of that folder.
class DataDistroTest : public TempDir {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs mounts";
    TempDir::SetUp();
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // As WSL gives it: one shared folder, seen by the system's distribution at another path.
    shared_ = dir_ + "/mnt/wsl", view_ = dir_ + "/mnt/host/wsl";
    fs::create_directories(shared_);
    fs::create_directories(view_);
    // Propagation can only be set on a mount point, so the folder is first bound onto itself.
    ASSERT_EQ(::mount(shared_.c_str(), shared_.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("", shared_.c_str(), nullptr, MS_SHARED, nullptr), 0);
    // Has to follow MS_SHARED: a bind of a shared mount joins its peer group, and so later mounts
    // under shared_ show up under view_ as well.
    ASSERT_EQ(::mount(shared_.c_str(), view_.c_str(), nullptr, MS_BIND, nullptr), 0);
    fs::create_directories(dir_ + "/data-distro/isocache");
    std::ofstream(dir_ + "/data-distro/isocache/cached.iso") << "iso";
    distro_.sharedRoot = view_ + "/";
    setenv("WSL_DISTRO_NAME", "norvak-desktop", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process and would otherwise leak into later tests.
    unsetenv("WSL_DISTRO_NAME");
    TempDir::TearDown();
  }
  std::string shared_, view_;
  dataDistroProvisioner distro_;
};

TEST_F(DataDistroTest, TheRunWaitsForStorewellsMounts) {
  base::Result<std::string> root = base::Error::New("not provisioned");
  // Started before the mounts are made, so Provision may have to wait for them. The thread
  // inherits this test's mount namespace, and root may be read only after the join.
  std::thread provision([&] { root = distro_.Provision(base::Context::Background()); });
  ASSERT_FALSE(storewell::setupSharedMounts(shared_ + "/norvak-desktop-data", dir_ + "/data-distro"));
  provision.join();
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // The mounts were made under shared_, but the result has to be the path in the view, with the
  // distribution's name followed by -data.
  EXPECT_EQ(*root, view_ + "/norvak-desktop-data");
  EXPECT_EQ(ReadAll(*root + "/isocache/cached.iso"), "iso");
  // Written through the view and read back from the distribution's own folder, which shows that
  // the two are one folder and not copies.
  std::ofstream(*root + "/data/written-by-the-vm") << "state";
  EXPECT_EQ(ReadAll(dir_ + "/data-distro/data/written-by-the-vm"), "state");
  EXPECT_FALSE(distro_.Unprovision());
}

TEST_F(DataDistroTest, TheWaitEndsWithTheRun) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a success, so the failure checked below can only come from Provision.
  base::Result<std::string> root = std::string();
  std::thread provision([&] { root = distro_.Provision(ctx); });
  // No mounts are made in this test, so the cancellation is what has to end the wait, whether it
  // comes before or during it.
  cancel();
  provision.join();
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(base::Is(root.error(), base::ErrCanceled)) << root.error().Message();

  // With a live context, the missing name itself has to be the error.
  unsetenv("WSL_DISTRO_NAME");
  root = distro_.Provision(base::Context::Background());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "missing WSL_DISTRO_NAME");
}

}  // namespace
}  // namespace norvak::osmason::kindling::disk
