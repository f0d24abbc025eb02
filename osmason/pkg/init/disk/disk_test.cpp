/*
 * Checks the data disk and swap code against real files, real disk tools and, where the machine
 * allows, a real loop device. Parsing and the disk search need just text or a fake folder tree.
 * The swap tests work on actual files but send swapon to recorded system calls, so the machine's
 * own swap is not touched. The data disk tests need root and loop devices and are skipped
 * elsewhere. The fixtures share one base that makes a temporary folder and deletes it afterwards,
 * so a mount inside it must be gone by then.
 */
#include "osmason/pkg/init/disk/disk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "osmason/pkg/init/kerneltest/kernel_testing.h"
#include "osmason/pkg/init/disk/run.h"

namespace norvak::osmason::init::disk {
namespace {

namespace stdfs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vmdisk-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string dir_;
};

using ScriptedSys = kerneltest::RecordingSyscalls;

TEST(PartitionTableTest, SfdiskOutputIsReadWithoutRegardToCase) {
  auto t = ParsePartitionTable(R"({"partitiontable": {"LABEL": "dos", "lastLBA": 99, "partitions": [
      {"Node": "/dev/sda1", "start": 2048, "size": 4096, "type": "83"}]}})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->label, "dos");
  EXPECT_EQ(t->lastlba, 99);
  ASSERT_EQ(t->partitions.size(), 1u);
  EXPECT_EQ(t->partitions[0].node, "/dev/sda1");
  // 2048 + 4096 = 6144, the first sector after the partition.
  EXPECT_EQ(t->partitions[0].start + t->partitions[0].size, 6144);
  // Empty text, a top-level array, an object without a table and a partition that is a number must
  // each answer an error.
  for (const char* bad : {"", "[]", "{}", R"({"partitiontable": {"partitions": [1]}})"})
    EXPECT_FALSE(ParsePartitionTable(bad).ok()) << bad;
}

using DeviceSearchTest = TempDir;

TEST_F(DeviceSearchTest, LoopLikeAndReadOnlyDisksAreNeverChosen) {
  // Builds the part of a /sys/block tree that the search needs: a folder per disk whose ro file
  // holds 0 for writable or 1 for read-only.
  auto disk = [&](const std::string& name, const char* ro) {
    stdfs::create_directories(dir_ + "/" + name);
    std::ofstream(dir_ + "/" + name + "/ro") << ro;
  };
  disk("loop0", "0\n");
  disk("sr0", "0\n");
  disk("sda", "1\n");
  disk("sdb", "0\n");
  disk("vdc", "0\n");
  // loop0 and sr0 are writable but ruled out by name, sda by its ro of 1, which leaves sdb ahead
  // of vdc.
  EXPECT_EQ(*FindReadWriteBlockDevice(dir_), "/dev/sdb");
  stdfs::remove_all(dir_ + "/sdb");
  stdfs::remove_all(dir_ + "/vdc");
  // Only loop0, sr0 and sda remain, so the search must fail rather than settle for one of them.
  EXPECT_EQ(FindReadWriteBlockDevice(dir_).error().Message(), "no RW block device found");
  EXPECT_EQ(FirstPartition("/dev/sda"), "/dev/sda1");
  // A disk name ending in a digit needs the p: loop31 would read as a disk of its own.
  EXPECT_EQ(FirstPartition("/dev/loop3"), "/dev/loop3p1");
}

using SwapTest = TempDir;

TEST_F(SwapTest, TheFileIsPreparedAndSwapIsNeverSwitchedOnHere) {
  std::string path = dir_ + "/swap";
  auto sys = std::make_shared<ScriptedSys>();
  auto local = platform::kernel::NewLocal(sys);
  // No swap configured: nothing is made.
  EXPECT_FALSE(Swap(base::Context::Background(), path, 0, *local));
  EXPECT_FALSE(stdfs::exists(path));
  // The file is made whole, and the local VM's refusal comes back without a rebuild loop.
  auto err = Swap(base::Context::Background(), path, 4, *local);
  EXPECT_TRUE(base::Is(err, platform::kernel::ErrRefused)) << err.Message();
  EXPECT_TRUE(sys->swapons.empty());
  EXPECT_EQ(stdfs::file_size(path), 4u << 20);
  // The 0600 given when ShouldRecreateFile creates the file must survive the rebuild, since swap
  // can hold the memory of other processes.
  EXPECT_EQ((stdfs::status(path).permissions() & stdfs::perms::all), stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A file written whole is kept; another size or a hole makes it be rebuilt.
  ASSERT_EQ(std::system(("head -c 4M /dev/zero > " + path).c_str()), 0);
  EXPECT_FALSE(*ShouldRecreateFile(path, 4));
  EXPECT_TRUE(*ShouldRecreateFile(path, 5));
  // Cutting to 0 frees the blocks and growing again leaves one hole from offset 0, so the size of
  // 4194304 is right and only the hole can ask for a rebuild.
  ASSERT_EQ(std::system(("truncate -s 0 " + path + " && truncate -s 4M " + path).c_str()), 0);
  EXPECT_TRUE(*ShouldRecreateFile(path, 4));
}

TEST_F(SwapTest, AKeptFileThatSwaponRejectsIsRebuiltOnce) {
  std::string path = dir_ + "/swap";
  auto sys = std::make_shared<ScriptedSys>();
  auto vm = platform::kernel::NewMachine(sys);
  // Two MiB of written zeros pass the size and hole checks, so the file is kept, yet it has no
  // swap signature until mkswap runs.
  ASSERT_EQ(std::system(("head -c 2M /dev/zero > " + path).c_str()), 0);
  // A kept file, rejected: rebuilt and tried once more.
  sys->swaponAnswers = {base::Error::New("bad"), {}};
  EXPECT_FALSE(Swap(base::Context::Background(), path, 2, *vm));
  EXPECT_EQ(sys->swapons.size(), 2u);
  Ran sig = RunTool(base::Context::Background(), "/sbin/blkid", {"-o", "value", "-s", "TYPE", path}, "", false);
  EXPECT_EQ(sig.output, "swap\n");
  // A fresh file that is rejected fails without a second rebuild.
  sys->swaponAnswers = {base::Error::New("still bad")};
  // Asking for 3 MiB of a 2 MiB file forces the rebuild before the first swapon, so the count goes
  // from 2 to 3 and no retry follows.
  EXPECT_EQ(Swap(base::Context::Background(), path, 3, *vm).Message(), "still bad");
  EXPECT_EQ(sys->swapons.size(), 3u);
}

// The data disk on a loop device made for the test: formatted when blank, kept when not,
// grown when the backing file grows, and mounted.
class DataDiskTest : public TempDir {
 protected:
  void SetUp() override {
    // A skip here leaves loop_ empty, and TearDown, which still runs, then has no device to
    // unmount or detach.
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    TempDir::SetUp();
    image_ = dir_ + "/disk.img";
    ASSERT_EQ(std::system(("truncate -s 64M " + image_).c_str()), 0);
    // -f takes the first free loop device, -P has the kernel scan it for partitions and --show
    // prints its name. Standard error is kept out because the trimmed output becomes a path.
    Ran r = RunTool(base::Context::Background(), "/sbin/losetup", {"-P", "-f", "--show", image_}, "", false);
    ASSERT_FALSE(r.err) << r.output;
    loop_ = std::string(base::TrimSpace(r.output));
    opts_.device = loop_;
    opts_.localVM = true;
    opts_.root = dir_ + "/root";
    opts_.mountPoint = opts_.root + "/var/lib";
  }
  void TearDown() override {
    // The order matters: with the mount still in place, removing the folder would walk into the
    // disk, and the loop device would stay busy.
    if (!loop_.empty()) {
      ::umount2(opts_.mountPoint.c_str(), MNT_DETACH);
      RunTool(base::Context::Background(), "/sbin/losetup", {"-d", loop_});
    }
    TempDir::TearDown();
  }
  // Asks for one tag of the first partition, not of the whole disk. The value keeps its trailing
  // newline, as the comparisons expect.
  std::string Blkid(const std::string& what) {
    return RunTool(base::Context::Background(), "/sbin/blkid", {"-o", "value", "-s", what, FirstPartition(loop_)}, "",
                   false)
        .output;
  }
  std::string image_, loop_;
  Options opts_;
};

TEST_F(DataDiskTest, BlankDiskIsMadeKeptAndGrown) {
  // Some kernels make no partitions on loop devices; the disk work needs them.
  RunTool(base::Context::Background(), "/sbin/sfdisk", {"--quiet", loop_}, ";\n");
  std::string sys = "/sys/block/" + stdfs::path(loop_).filename().string();
  if (!stdfs::exists(sys + "/" + stdfs::path(FirstPartition(loop_)).filename().string()))
    GTEST_SKIP() << "this kernel makes no partitions on loop devices";
  // The trial partition and the signatures are removed, so that Mount meets a blank disk.
  RunTool(base::Context::Background(), "/sbin/sfdisk", {"-q", "--delete", loop_});
  RunTool(base::Context::Background(), "/sbin/wipefs", {"-a", loop_});
  auto err = Mount(base::Context::Background(), opts_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Blkid("TYPE"), "ext4\n");
  // A new file system gets a fresh UUID, so finding the same one later shows that the disk was
  // grown and not formatted again.
  std::string uuid = Blkid("UUID");
  std::ifstream id(opts_.mountPoint + "/machine-id");
  std::string line;
  std::getline(id, line);
  EXPECT_EQ(line.size(), 32u);
  // read_symlink reads the link itself, so /dpkg.orig need not exist.
  EXPECT_EQ(stdfs::read_symlink(opts_.mountPoint + "/dpkg"), "/dpkg.orig");
  EXPECT_TRUE(stdfs::is_directory(opts_.mountPoint + "/norvak/jfs"));
  std::ofstream(opts_.mountPoint + "/kept") << "data";
  // A plain unmount, without MNT_DETACH, fails if the disk is still in use, so the second Mount
  // surely starts from an unmounted one.
  ASSERT_EQ(::umount2(opts_.mountPoint.c_str(), 0), 0);

  // The host grows the disk: the same file system, larger, with its data.
  ASSERT_EQ(std::system(("truncate -s 128M " + image_ + " && losetup -c " + loop_).c_str()), 0);
  ASSERT_FALSE(Mount(base::Context::Background(), opts_));
  EXPECT_EQ(Blkid("UUID"), uuid);
  // 100 << 20 is 104857600 bytes: out of reach for the first 64 MiB image, within reach of 128 MiB
  // after ext4's own overhead.
  EXPECT_GT(stdfs::space(opts_.mountPoint).capacity, 100u << 20);
  std::ifstream kept(opts_.mountPoint + "/kept");
  std::string data;
  kept >> data;
  EXPECT_EQ(data, "data");
  std::ifstream id2(opts_.mountPoint + "/machine-id");
  std::string line2;
  std::getline(id2, line2);
  EXPECT_EQ(line2, line);
}

TEST_F(DataDiskTest, ADiskWithContentIsNeverReformatted) {
  ASSERT_EQ(std::system(("mkfs -t ext4 -q -F " + loop_).c_str()), 0);
  std::string before = RunTool(base::Context::Background(), "/sbin/blkid", {"-o", "value", "-s", "UUID", loop_}, "",
                               false).output;
  // The whole disk holds a file system and no partition: nothing is changed, and the
  // missing partition makes the mount fail.
  EXPECT_TRUE(Mount(base::Context::Background(), opts_));
  EXPECT_EQ(RunTool(base::Context::Background(), "/sbin/blkid", {"-o", "value", "-s", "UUID", loop_}, "", false).output,
            before);
}

using DataDiskLocalTest = TempDir;

TEST_F(DataDiskLocalTest, TheLocalVMNeverScansForADisk) {
  // A scan would find this folder's disk: it must not be looked at.
  Options o;
  o.localVM = true;
  o.root = dir_;
  o.sysBlock = dir_ + "/sys-block";
  stdfs::create_directories(o.sysBlock + "/sdz");
  std::ofstream(o.sysBlock + "/sdz/ro") << "0\n";
  // Answers an error whenever it is called, so an attempt to mount sdz would surface as a failure
  // of Mount.
  o.mount = [](const std::string& s, const std::string&) { return base::Error::New("mounted " + s); };
  EXPECT_FALSE(Mount(base::Context::Background(), o));
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/var/lib/norvak/stats"));
  EXPECT_TRUE(stdfs::exists(dir_ + "/var/lib/machine-id"));
}

}  // namespace
}  // namespace norvak::osmason::init::disk
