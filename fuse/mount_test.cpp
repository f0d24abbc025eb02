// The server against the kernel: real mounts in temporary folders, used by real tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "fuse/fusetest/passthrough.h"
#include "fuse/fusetest/testmount.h"

namespace norvak::fuse {
namespace {

using fusetest::MemFs;
using fusetest::Passthrough;
using fusetest::TestMount;
namespace fs = std::filesystem;

// Runs a program; fails the test with its output when it does not succeed.
void RunTool(const std::string& program, std::vector<std::string> args) {
  // The fixed environment keeps the caller's settings out: no user or system git configuration,
  // English messages, a plain PATH.
  base::Command cmd(program, std::move(args));
  cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/nonexistent", "LC_ALL=C",
                                     "GIT_CONFIG_NOSYSTEM=1"};
  auto [out, err] = cmd.CombinedOutput();
  // A fatal assertion in a helper leaves only this helper; the calling test runs on, marked as
  // failed.
  ASSERT_FALSE(err) << program << ": " << err.Message() << "\n" << out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Fixture that owns the file systems and the mount over one of them. mount_ is declared last and
// so destroyed first, because a file system must outlive its mount.
class Mounted : public ::testing::Test {
 protected:
  void TearDown() override {
    // After a failure a request may still be held, so the connection is aborted. The mount goes
    // before the backing folder it serves.
    if (mount_ && HasFailure()) mount_->AbortAtClose();
    mount_.reset();
    if (!backing_.empty()) fs::remove_all(backing_);
  }

  void MountPassthrough(MountOptions o = {}) {
    char tmpl[] = "/tmp/norvak-fuse-backing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    backing_ = tmpl;
    passthrough_ = std::make_unique<Passthrough>(backing_);
    // 1 MiB is the ceiling NewServer allows, so it is used uncut; a value passed in o is
    // overwritten.
    o.MaxWrite = 1 << 20;
    auto m = TestMount::Start(passthrough_.get(), o);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mount_ = std::move(*m);
  }

  void MountMem(MountOptions o = {}) {
    auto m = TestMount::Start(&mem_, o);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mount_ = std::move(*m);
  }

  std::string At(const std::string& rel) const { return mount_->dir() + "/" + rel; }

  std::string backing_;
  std::unique_ptr<Passthrough> passthrough_;
  MemFs mem_;
  std::unique_ptr<TestMount> mount_;
};

// A small tree of our own sources, with a symbolic link, a hard link and an empty folder.
void MakeTree(const std::string& root) {
  fs::create_directories(root + "/src/sub/empty");
  std::string big;
  // 300000 bytes fill 73 pages of 4096 and 992 bytes of another, so a partial last page is covered
  // too.
  for (int i = 0; i < 300000; i++) big += char('a' + i % 26);
  WriteFile(root + "/src/big.txt", big);
  WriteFile(root + "/src/sub/small.txt", "small\n");
  fs::create_symlink("sub/small.txt", root + "/src/link");
  fs::create_hard_link(root + "/src/big.txt", root + "/src/hard.txt");
  ::chmod((root + "/src/sub/small.txt").c_str(), 0640);
}

TEST_F(Mounted, CopyAndCompare) {
  MountPassthrough();
  char tmpl[] = "/tmp/norvak-fuse-src-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string src = tmpl;
  MakeTree(src);
  RunTool("cp", {"-a", src + "/src", At("copy")});
  // diff compares contents and link targets but no permission bits, hence the separate check of
  // mode 0640 below.
  RunTool("diff", {"-r", "--no-dereference", src + "/src", At("copy")});
  EXPECT_TRUE(fs::is_symlink(At("copy/link")));
  EXPECT_EQ(fs::status(At("copy/sub/small.txt")).permissions(), fs::perms(0640));
  // And back out again, through reads of the mount.
  RunTool("cp", {"-a", At("copy"), src + "/back"});
  RunTool("diff", {"-r", "--no-dereference", src + "/src", src + "/back"});
  fs::remove_all(src);
}

// Reads answered from a file range: whole 1 MiB replies, which no pipe here can hold with
// their header, and smaller ones, which can. Each arrives intact and none logs a failed splice.
TEST_F(Mounted, FileRangeReadsArriveWholeWithoutSpliceFailures) {
  std::mutex mu;
  std::vector<std::string> lines;
  MountOptions o;
  o.Logger = [&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  };
  MountPassthrough(o);
  std::string data(4 << 20, '\0');
  // 7919 mod 26 is 15, so the bytes run a, p, e and so on with a period of 26. A block put 4096
  // bytes off lands 14 places into the pattern and is noticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + (i * 7919) % 26);
  // Written to the backing folder, past the mount, so the first read has to come from the server.
  WriteFile(backing_ + "/data", data);
  // The cached pages are dropped before each round, or the later sizes would be answered without
  // the server. 4097 is one more than a page, so those reads straddle page boundaries.
  for (size_t chunk : {size_t(1) << 20, size_t(64) << 10, size_t(4097)}) {
    int fd = ::open(At("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string got;
    std::string buf(chunk, '\0');
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got.append(buf.data(), size_t(n));
    ::close(fd);
    // Compared as a bool so that a mismatch does not print 4 MiB of text.
    EXPECT_TRUE(got == data) << "reads of " << chunk << " bytes: " << got.size() << " bytes back";
  }
  std::lock_guard l(mu);
  for (const auto& line : lines) EXPECT_EQ(line.find("trySplice"), std::string::npos) << line;
}

// Unpacks into the mount, packs again from the mount into an archive on it, and unpacks that
// outside for the comparison. out.tar lies beside src, so it does not pack itself.
TEST_F(Mounted, TarRoundTrip) {
  MountPassthrough();
  char tmpl[] = "/tmp/norvak-fuse-src-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string src = tmpl;
  MakeTree(src);
  RunTool("tar", {"-C", src, "-cf", src + "/in.tar", "src"});
  fs::create_directory(At("x"));
  RunTool("tar", {"-C", At("x"), "-xpf", src + "/in.tar"});
  RunTool("tar", {"-C", At("x"), "-cf", At("out.tar"), "src"});
  fs::create_directory(src + "/again");
  RunTool("tar", {"-C", src + "/again", "-xpf", At("out.tar")});
  RunTool("diff", {"-r", "--no-dereference", src + "/src", src + "/again/src"});
  fs::remove_all(src);
}

TEST_F(Mounted, GitCommitAndCheckout) {
  MountPassthrough();
  std::string repo = At("repo");
  // HOME does not exist for the tools, so identity and branch name go with every command.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.com",
                                     "-c", "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    RunTool("git", full);
  };
  fs::create_directory(repo);
  git({"init", "-q"});
  WriteFile(repo + "/a.txt", "first\n");
  fs::create_directories(repo + "/d");
  WriteFile(repo + "/d/b.txt", "bee\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  git({"checkout", "-q", "-b", "other"});
  WriteFile(repo + "/a.txt", "second\n");
  fs::remove(repo + "/d/b.txt");
  git({"commit", "-q", "-a", "-m", "two"});
  // Going back to main must rewrite a.txt and recreate d/b.txt; going to other again must delete
  // it.
  git({"checkout", "-q", "main"});
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "first\n");
  EXPECT_EQ(ReadFile(repo + "/d/b.txt"), "bee\n");
  git({"checkout", "-q", "other"});
  EXPECT_EQ(ReadFile(repo + "/a.txt"), "second\n");
  EXPECT_FALSE(fs::exists(repo + "/d/b.txt"));
  git({"fsck", "--strict"});
}

TEST_F(Mounted, Rsync) {
  if (base::LookPath("rsync").ok() == false) GTEST_SKIP() << "rsync is not installed";
  MountPassthrough();
  char tmpl[] = "/tmp/norvak-fuse-src-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string src = tmpl;
  MakeTree(src);
  // The trailing slash copies what is in src, not src itself, and -H keeps big.txt and hard.txt
  // one file, so the link count is 2.
  RunTool("rsync", {"-aH", src + "/src/", At("rs/")});
  RunTool("diff", {"-r", "--no-dereference", src + "/src", At("rs")});
  // A second run finds nothing to change and checks every file's attributes.
  RunTool("rsync", {"-aH", "--checksum", src + "/src/", At("rs/")});
  EXPECT_EQ(fs::hard_link_count(At("rs/big.txt")), 2u);
  fs::remove_all(src);
}

TEST_F(Mounted, FioVerifiesWhatItWrote) {
  if (!base::LookPath("fio").ok()) GTEST_SKIP() << "fio is not installed";
  MountPassthrough();
  // Two jobs each write 4 MiB in random 4 KiB blocks and read them back against checksums.
  // verify_state_save=0 stops fio from leaving a state file in the current folder.
  RunTool("fio", {"--name=verify", "--directory=" + mount_->dir(), "--rw=randwrite", "--bs=4k", "--size=4m",
              "--numjobs=2", "--ioengine=psync", "--verify=crc32c", "--do_verify=1", "--verify_state_save=0",
              "--group_reporting"});
}

TEST_F(Mounted, InvalidationIsSeenByAReader) {
  mem_.keepCache = true;
  // One hour in nanoseconds: nothing expires during the test, so the notifications below are what
  // makes the kernel ask again.
  mem_.timeout = int64_t(3600) * 1000000000;
  uint64_t node = mem_.Put("f", "old");
  mem_.Put("gone", "x");
  MountMem();
  EXPECT_EQ(ReadFile(At("f")), "old");
  // The new text is a byte longer, so the kernel must drop the cached size as well as the page;
  // with the old size the read would end at "new".
  mem_.SetContent(node, "new!");
  EXPECT_EQ(ReadFile(At("f")), "old") << "the kernel's caches answer until told otherwise";
  // Offset 0 and length 0 cover the whole file.
  ASSERT_EQ(mount_->server()->InodeNotify(node, 0, 0), OK);
  EXPECT_EQ(ReadFile(At("f")), "new!");

  EXPECT_TRUE(fs::exists(At("gone")));
  mem_.Remove("gone");
  EXPECT_TRUE(fs::exists(At("gone"))) << "the cached entry answers";
  // Node 1 is the root, as the FUSE protocol fixes it.
  ASSERT_EQ(mount_->server()->EntryNotify(1, "gone"), OK);
  EXPECT_FALSE(fs::exists(At("gone")));
}

// Without a handler SIGUSR1 would end the process; an empty one is enough to interrupt the read.
void OnSignal(int) {}

TEST_F(Mounted, SignalInterruptsABlockedRead) {
  mem_.Put("f", "data");
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> entered{false};
  mem_.readHook = [&](Cancel cancel, const ReadIn*) {
    // Set before the wait, so the main thread starts signalling only when the read has reached the
    // hook.
    entered = true;
    // Bounded, so that a missing interrupt fails the test instead of hanging it.
    sawCancel = cancel.WaitFor(std::chrono::seconds(60));
    return Status(EINTR);
  };
  MountMem();
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the read must come back
  struct sigaction old;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> finished{false};
  ssize_t result = 0;
  int err = 0;
  std::thread reader([&] {
    // Direct I/O makes the read one request that the reader waits for itself; a cached
    // read would wait for the page instead, which only a fatal signal interrupts.
    int fd = ::open(At("f").c_str(), O_RDONLY | O_DIRECT);
    alignas(4096) static char buf[4096];
    result = ::read(fd, buf, sizeof buf);
    err = errno;
    ::close(fd);
    finished = true;
  });
  EXPECT_TRUE(testmain::WaitUntil([&] { return entered.load(); }));
  // The signal is sent again until the read gives up: one may come before the read waits.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    if (finished) return true;
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    return false;
  }));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EINTR);
}

TEST_F(Mounted, UnmountWhileBusyFailsThenSucceeds) {
  mem_.Put("f", "x");
  MountMem();
  int fd = ::open(At("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  base::Error err = mount_->Unmount();
  EXPECT_TRUE(err) << "an open file keeps the mount busy";
  ::close(fd);
  err = mount_->Unmount();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(mount_->server()->MountPoint().empty());
  EXPECT_FALSE(mount_->Unmount()) << "a second unmount succeeds at once";
}

// The retries of a busy unmount pause between attempts; a caller whose context has ended gets
// the first attempt's error without them, and the mount stays served.
TEST_F(Mounted, AnEndedContextEndsTheUnmountRetriesAtOnce) {
  mem_.Put("f", "x");
  MountOptions o;
  o.DirectMountStrict = true;  // no helper program: the attempts themselves take no time
  MountMem(o);
  int fd = ::open(At("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ended before the call: Unmount still makes one attempt, then stops at the first pause.
  cancel();
  const auto start = std::chrono::steady_clock::now();
  base::Error err = mount_->server()->Unmount(ctx);
  // Full retries would pause 285 ms in all, so staying below 150 ms shows that they were cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(err) << "an open file keeps the mount busy";
  EXPECT_EQ(ReadFile(At("f")), "x");
  ::close(fd);
  EXPECT_FALSE(mount_->Unmount());
}

TEST_F(Mounted, SlowAnswersHoldOnlyTheirCaller) {
  mem_.Put("slow", std::string(100000, 's'));
  mem_.Put("fast", "quick");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> slowReads{0};
  mem_.readHook = [&](Cancel, const ReadIn* in) {
    // Node ids start at 2 after the root, so the file put first, slow, has id 2.
    if (in->Header.NodeId != 2) return OK;
    slowReads++;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    // Still slow once opened: every chunk takes a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return OK;
  };
  MountMem();
  std::string slowData;
  std::thread slowReader([&] { slowData = ReadFile(At("slow")); });
  // The fast read proves something only once the slow one is held in the hook.
  EXPECT_TRUE(testmain::WaitUntil([&] { return slowReads > 0; }));
  EXPECT_EQ(ReadFile(At("fast")), "quick") << "served while the slow read waits";
  struct stat st;
  EXPECT_EQ(::stat(At("fast").c_str(), &st), 0);
  {
    // Changed under the mutex, or the waiter could test open, miss the notification and sleep on.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  slowReader.join();
  EXPECT_EQ(slowData, std::string(100000, 's'));
}

TEST_F(Mounted, DirectMount) {
  MountOptions o;
  // Strict, so that a failed direct mount fails the test instead of falling back to fusermount.
  o.DirectMountStrict = true;
  MountMem(o);
  WriteFile(At("new"), "written");
  EXPECT_EQ(ReadFile(At("new")), "written");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(mount_->dir())) names.push_back(e.path().filename());
  // directory_iterator leaves out . and .., so the new file must be the only name.
  EXPECT_EQ(names, std::vector<std::string>{"new"});
  EXPECT_FALSE(mount_->Unmount());
}

}  // namespace
}  // namespace norvak::fuse
