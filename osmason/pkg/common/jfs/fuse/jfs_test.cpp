/*
 * Mounts the secrets file system for real and reads it from child processes whose pids are entered
 * as containers in an in-memory engine. The usual order is policy, secret, container, then the
 * reader: a shell held at its first line of input has a pid before it touches the mount, so the
 * access check finds its container already listed. The engine's table is shared between the test
 * and the thread that serves the mount, hence its mutex. The tests after the mounted ones need
 * neither root nor a mount: they check image names, a made-up process tree and status records.
 */
#include "osmason/pkg/common/jfs/fuse/jfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::jfs::fuse {
namespace {

using ::testing::HasSubstr;

// The engine as a table the test fills: containers by id, in listing order.
class fakeEngine : public norvakApi {
 public:
  // Answers under the lock, because the mount is served in the background while the test changes
  // the table. A listing carries no pid, so the checker has to inspect a container to learn
  // whether it runs and what its main process is.
  base::Result<std::vector<ContainerListInfo>> list(const base::Context&) override {
    std::lock_guard l(mu);
    std::vector<ContainerListInfo> out;
    for (const auto& c : containers) out.push_back({c.ContainerID, c.Secrets});
    return out;
  }
  // Returns a copy made under the lock, so a later change of the table cannot reach an answer
  // already given. With duplicate ids the first entry wins.
  base::Result<ContainerInfo> inspect(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    for (const auto& c : containers) {
      if (c.ContainerID == id) return c;
    }
    return base::Errorf("no such container: %s", id);
  }
  std::mutex mu;
  std::vector<ContainerInfo> containers;
};

// A shell that waits for a line on its input before it runs script: its pid is known, and can
// be made a container's, before anything of the script runs.
class heldShell {
 public:
  // Both streams go to one string, so a test finds the script's output and the error messages of
  // its commands in the order they were written. The input pipe is taken before the start, so that
  // the shell blocks in its first read.
  explicit heldShell(const std::string& script) : cmd_("sh", {"-c", "read go; " + script}) {
    cmd_.Stdout = base::Stdio::Capture(&out_);
    cmd_.Stderr = base::Stdio::Capture(&out_);
    auto in = cmd_.StdinPipe();
    if (in.ok()) in_ = *in;
    started_ = cmd_.Start();
  }
  pid_t pid() const { return cmd_.Pid(); }
  // One line more for a script that reads one itself, keeping the input open.
  void release() {
    // The newline ends the shell's own "read go"; a script with a second read then stops there
    // until run() sends the next line.
    if (in_ != nullptr) in_->Write("\n").IgnoreError();
  }
  // Lets the script run; its output (both streams) and exit code.
  std::pair<std::string, int> run() {
    // Exit code -1 marks a shell that could not be started or given an input, which no exited
    // script returns.
    if (started_ || in_ == nullptr) return {started_.Message(), -1};
    // The line must be written before the close. After release() it answers the script's own read
    // instead of the first one. The output is complete only once the wait is over.
    in_->Write("\n").IgnoreError();
    in_->Close().IgnoreError();
    cmd_.Wait().IgnoreError();
    return {out_, cmd_.ExitCode()};
  }

 private:
  base::Command cmd_;
  std::string out_;
  std::shared_ptr<base::PipeFile> in_;
  base::Error started_;
};

// A fresh store, manager, engine table and mounted file system for each test, wired together as
// the access check uses them. Without root and /dev/fuse the test is skipped.
class JfsMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, yet TearDown still runs, so it has to cope with a null jfs_ and an
    // empty mnt_.
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    auto d = db::NewDB(dir_.path() + "/store.db");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    store_ = *d;
    manager_ = std::make_shared<manager::Manager>(store_);
    engine_ = std::make_shared<fakeEngine>();
    mnt_ = dir_.path() + "/jfs";
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0700), 0);
    auto j = NewJFS(std::make_shared<PidContainerAccessChecker>(engine_, manager_), mnt_);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    jfs_ = *j;
    logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override {
    if (jfs_ != nullptr) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around
      // such calls mean that they must succeed.
      EXPECT_FALSE(jfs_->Unmount());
    }
    jfs_.reset();
    // Detaches a mount that the regular unmount left behind, so that the temporary folder can be
    // removed. When nothing is mounted any more the call merely fails, and its result is ignored.
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // A secret stored and given its file, as the API sets one.
  void setSecret(const std::string& name, const std::string& value, std::vector<std::string> policies) {
    // The file comes before the record, the same order as in Handler::SetJfsSecret.
    ASSERT_FALSE(jfs_->CreateJFile(base::Context::Background(), name, value));
    ASSERT_FALSE(manager_->SetSecret({name, std::move(policies), value}));
  }
  // Appends, so the listing order is the order of the calls. Pid 0 enters a stopped container. It
  // takes the engine's mutex itself, so callers must not hold it.
  void addContainer(const std::string& id, pid_t pid, std::map<std::string, std::string> secrets,
                    std::optional<ImageNames> names) {
    std::lock_guard l(engine_->mu);
    engine_->containers.push_back({pid, id, std::move(secrets), std::move(names)});
  }
  std::string file(const std::string& name) const { return mnt_ + "/" + name; }

  // Declared first and therefore destroyed last: the database file and the mount point live in
  // this folder.
  platform::testing::TempDir dir_;
  std::shared_ptr<db::Db> store_;
  std::shared_ptr<manager::Manager> manager_;
  std::shared_ptr<fakeEngine> engine_;
  std::string mnt_;
  std::shared_ptr<JFS> jfs_;
};

// The short name is what the policy "bb" below lists; the digest has the 64 hex digits a sha256
// reference needs.
const ImageNames kBusybox{"busybox", "norvak.io/library/busybox@sha256:" + std::string(64, 'a')};

TEST_F(JfsMountTest, OnlyProcessesOfAContainerThatAsksAndWhoseImageIsAdmittedReadTheSecret) {
  // A policy is written as its images, then its name. "token" is under "bb" and so open to busybox
  // alone, while "open" is under "all", whose "*" admits even an image without names.
  ASSERT_FALSE(manager_->SetPolicy({{"busybox"}, "bb"}));
  ASSERT_FALSE(manager_->SetPolicy({{"*"}, "all"}));
  setSecret("token", "s3cr3t-value", {"bb"});
  setSecret("open", "open-value", {"all"});
  // A decoy stopped container comes first in the listing: it is skipped, not matched.
  addContainer("stopped", 0, {{"token", "/run/secrets/token"}}, kBusybox);
  struct tc {
    std::string what, script, secret;
    std::map<std::string, std::string> labels;
    std::optional<ImageNames> names;
    bool granted;
  };
  const std::string cat = "cat " + file("token");
  // In each row the shell is the container's main process. With exec, cat takes over the shell's
  // pid and is the main process itself. In the grandchild row the trailing true keeps the inner
  // shell from replacing itself with cat, which would make the chain one level shorter.
  for (const tc& c : std::vector<tc>{
           {"the main process", "exec " + cat, "token", {{"token", "/s"}}, kBusybox, true},
           {"a child", cat, "token", {{"token", "/s"}}, kBusybox, true},
           {"a grandchild", "sh -c '" + cat + "; true'", "token", {{"token", "/s"}}, kBusybox, true},
           {"a container whose labels do not ask", cat, "token", {{"open", "/s"}}, kBusybox, false},
           {"an empty target", cat, "token", {{"token", ""}}, kBusybox, false},
           {"an image no policy admits", cat, "token", {{"token", "/s"}}, ImageNames{"alpine", "alpine@sha256:1"}, false},
           {"an image without names", cat, "token", {{"token", "/s"}}, std::nullopt, false},
           {"an image without names under \"*\"", "cat " + file("open"), "open", {{"open", "/s"}}, std::nullopt, true},
       }) {
    SCOPED_TRACE(c.what);
    heldShell sh(c.script);
    ASSERT_GT(sh.pid(), 0);
    {
      // The block ends the lock before addContainer takes the same mutex, which would otherwise
      // deadlock.
      std::lock_guard l(engine_->mu);
      // Keeps just the stopped decoy. The last row's container has to go, or its id "c" would be
      // listed twice and inspect would answer with the old entry.
      engine_->containers.resize(1);
    }
    addContainer("c", sh.pid(), c.labels, c.names);
    auto [out, code] = sh.run();
    const std::string value = c.secret == "token" ? "s3cr3t-value" : "open-value";
    if (c.granted) {
      EXPECT_EQ(out, value);
      EXPECT_EQ(code, 0);
    } else {
      // The message comes from cat's error stream, which the shell captures together with its
      // output.
      EXPECT_THAT(out, HasSubstr("Permission denied"));
      EXPECT_NE(code, 0);
    }
  }
  // This test's own process is in no container.
  std::ifstream in(file("token"));
  // The refusal comes at the open already, not at the first read.
  EXPECT_FALSE(in.is_open());
  EXPECT_FALSE(logger::testing::CapturedLog::Get().Matching(base::Sprintf("no container found for pid %d", ::getpid())).empty());
  // Both secrets, "s3cr3t-value" and "open-value", contain the word searched for, so one check
  // covers them.
  for (const auto& line : logger::testing::CapturedLog::Get().Take()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("value"))) << "a secret's value reached the log";
  }
}

// The engine's exec starts a process in the container's namespaces as a child of its own
// monitor: nsenter does the same to a process namespace of unshare's.
TEST_F(JfsMountTest, AProcessExecdIntoTheContainerReadsThoughNotDescendedFromItsMainProcess) {
  ASSERT_FALSE(manager_->SetPolicy({{"*"}, "all"}));
  setSecret("token", "exec-value", {"all"});
  // A new process namespace holds only children made after it, hence --fork. With --kill-child the
  // sleep ends together with unshare instead of living on for its 600 seconds.
  base::Command box("unshare", {"--pid", "--fork", "--kill-child", "sleep", "600"});
  ASSERT_FALSE(box.Start());
  // The sleep is the box's main process: unshare's one child.
  pid_t main = 0;
  // The children file stays empty until unshare has forked. A failed extraction leaves main at 0,
  // so the loop tries again every 5 ms.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       main == 0 && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(base::Sprintf("/proc/%d/task/%d/children", box.Pid(), box.Pid()));
    if (!(in >> main)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(main, 0) << "unshare started no child within 30 s";
  addContainer("box", main, {{"token", "/s"}}, std::nullopt);
  // nsenter is a child of this test, so the sleep is no ancestor of cat and a walk of descendants
  // alone would refuse it. Only the process namespace is entered: the mount's path still resolves
  // as here.
  base::Command exec("nsenter", {"-t", std::to_string(main), "-p", "--", "cat", file("token")});
  auto [out, err] = exec.CombinedOutput();
  EXPECT_EQ(out, "exec-value") << err.Message();
  // A process of this test's own namespace is not in the box.
  EXPECT_FALSE(JoinedContainer(main, ::getpid()));
  // Refused although both pids are the same, because this process lives in the checker's own
  // process namespace.
  EXPECT_FALSE(JoinedContainer(::getpid(), ::getpid()));
}

// The kernel names the calling thread, not its process: a reader on a thread of its own is
// the container's process all the same.
TEST_F(JfsMountTest, AThreadOfAContainersProcessReadsAsThatProcess) {
  ASSERT_FALSE(manager_->SetPolicy({{"*"}, "all"}));
  setSecret("token", "threaded-value", {"all"});
  // The container's main process is the test itself, so the checker must get from the reading
  // thread's id to this pid.
  addContainer("self", ::getpid(), {{"token", "/s"}}, std::nullopt);
  // A refused open leaves the stream failed and gives an empty string, so a denial shows up as a
  // mismatch below.
  auto read = [&] {
    std::ifstream in(file("token"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string fromThread;
  std::thread t([&] { fromThread = read(); });
  t.join();
  EXPECT_EQ(fromThread, "threaded-value");
  EXPECT_EQ(read(), "threaded-value");
}

TEST_F(JfsMountTest, AnyoneSeesNamesAndSizesButNobodyWritesOrTruncates) {
  ASSERT_FALSE(manager_->SetPolicy({{"*"}, "all"}));
  setSecret("token", "0123456789", {"all"});
  struct stat st {};
  ASSERT_EQ(::stat(file("token").c_str(), &st), 0);
  // The size is the value's ten bytes. No container is listed yet, so stat works without access to
  // the content.
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0644));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(mnt_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0755));
  EXPECT_EQ(std::filesystem::directory_iterator(mnt_)->path().filename(), "token");

  // An admitted reader: writes through a read-write open and truncation are refused, a read
  // past the end answers nothing, and a read inside it answers the rest.
  heldShell sh("printf x 1<> " + file("token") + " || echo write-refused; truncate -s 0 " + file("token") +
               " || echo truncate-refused; dd if=" + file("token") + " bs=1 skip=10 2>/dev/null | wc -c; dd if=" +
               file("token") + " bs=4 skip=2 2>/dev/null; echo; cat " + file("token"));
  addContainer("c", sh.pid(), {{"token", "/s"}}, std::nullopt);
  auto [out, code] = sh.run();
  EXPECT_THAT(out, HasSubstr("write-refused"));
  EXPECT_THAT(out, HasSubstr("truncate-refused"));
  // Reading from byte 10 of ten gives a count of 0. Skipping two blocks of 4 bytes starts at byte
  // 8 and gives "89". The last cat shows the value intact after the refused write and truncation.
  EXPECT_THAT(out, HasSubstr("\n0\n89\n0123456789"));
  EXPECT_EQ(code, 0);
  // Creating, renaming and removing entries is not the processes' to do.
  EXPECT_LT(::open(file("new").c_str(), O_CREAT | O_WRONLY, 0600), 0);
  // The test runs as root, whom the mode bits would not stop, so the refusal is the file system's
  // own.
  EXPECT_NE(::unlink(file("token").c_str()), 0);
  EXPECT_NE(::rename(file("token").c_str(), file("other").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(file("token")));
}

TEST_F(JfsMountTest, SettingASecretAgainReplacesItsFileAndDeletingRemovesIt) {
  ASSERT_FALSE(manager_->SetPolicy({{"*"}, "all"}));
  setSecret("token", "first", {"all"});
  // This reader opens the file, then the secret changes under it: its open file keeps the old
  // content while a new open reads the new one.
  const std::string opened = dir_.path() + "/opened";
  // Descriptor 3 is opened first and the marker file made after it, so the marker proves that the
  // secret is open. The second read then holds the shell until run(), and cat reads through the
  // old descriptor.
  heldShell holder("exec 3< " + file("token") + "; : > " + opened + "; read again; cat <&3");
  addContainer("c", holder.pid(), {{"token", "/s"}}, std::nullopt);
  holder.release();
  // Without this wait the secret could change before the reader has opened it, and it would
  // rightly read the new value.
  ASSERT_TRUE(testmain::WaitUntil([&] { return std::filesystem::exists(opened); }))
      << "the reader never opened the secret";
  setSecret("token", "second-and-longer", {"all"});
  EXPECT_EQ(holder.run(), (std::pair<std::string, int>{"first", 0}));
  heldShell again("cat " + file("token"));
  addContainer("e", again.pid(), {{"token", "/s"}}, std::nullopt);
  EXPECT_EQ(again.run(), (std::pair<std::string, int>{"second-and-longer", 0}));
  struct stat st {};
  ASSERT_EQ(::stat(file("token").c_str(), &st), 0);
  // The length of "second-and-longer", not the 5 bytes of "first".
  EXPECT_EQ(st.st_size, 17);

  EXPECT_FALSE(jfs_->DeleteJFile("token"));
  EXPECT_NE(::stat(file("token").c_str(), &st), 0);
  // Deleting a name that has no file is an error here; Handler::DeleteJfsSecret ignores it.
  EXPECT_TRUE(jfs_->DeleteJFile("token"));
  // CreateJFile itself refuses names that are not one plain path component, whatever its caller
  // has checked.
  for (std::string bad : {"", ".", "..", "a/b"}) EXPECT_TRUE(jfs_->CreateJFile(base::Context::Background(), bad, "v")) << bad;
}

TEST_F(JfsMountTest, PreloadGivesEveryStoredSecretItsFile) {
  // Written straight to the store, so neither secret has a file until PreloadSecrets runs. One has
  // no policy list and the other names a policy that was never set: neither matters for making the
  // files.
  ASSERT_FALSE(store_->SetSecret("a", {"va", std::nullopt}));
  ASSERT_FALSE(store_->SetSecret("b", {"value-b", std::vector<std::string>{"p"}}));
  ASSERT_FALSE(PreloadSecrets(base::Context::Background(), *jfs_, *store_));
  struct stat st {};
  ASSERT_EQ(::stat(file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  ASSERT_EQ(::stat(file("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
}

TEST(ImageNames, OnlyOneRepositoryDigestNamesAnImage) {
  const std::string d = "sha256:" + std::string(64, 'b');
  struct tc {
    std::optional<std::vector<std::string>> digests;
    std::string familiar, normalized, err;
  };
  // An empty err marks a row that must succeed. The short name drops the default
  // "norvak.io/library/" but keeps other hosts, as with "quay.io/org/app". No list, an empty one
  // and two digests fail alike, and "Upper" fails in the parser because repository names are lower
  // case.
  for (const tc& c : std::vector<tc>{
           {std::vector<std::string>{"norvak.io/library/busybox@" + d}, "busybox", "norvak.io/library/busybox@" + d, ""},
           {std::vector<std::string>{"localhost/busybox@" + d}, "localhost/busybox", "localhost/busybox@" + d, ""},
           {std::vector<std::string>{"quay.io/org/app@" + d}, "quay.io/org/app", "quay.io/org/app@" + d, ""},
           {std::nullopt, "", "", "multi tag images are not supported"},
           {std::vector<std::string>{}, "", "", "multi tag images are not supported"},
           {std::vector<std::string>{"a@" + d, "b@" + d}, "", "", "multi tag images are not supported"},
           {std::vector<std::string>{"Upper@" + d}, "", "", "parsing repo digest Upper@" + d + ": "},
       }) {
    auto n = getImageNames(c.digests);
    if (c.err.empty()) {
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(n->FamiliarName, c.familiar);
      EXPECT_EQ(n->NormalizedName, c.normalized);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_THAT(n.error().Message(), HasSubstr(c.err));
    }
  }
}

// A process table written as status records: pid -> parent.
class FakeProc : public ::testing::Test {
 protected:
  // Tgid equals Pid, so each entry is a process and not a thread. There are no children files
  // here: parentage can be read from the PPid lines alone.
  void add(int pid, int ppid) {
    std::filesystem::create_directories(dir_.path() + "/" + std::to_string(pid));
    std::ofstream(dir_.path() + "/" + std::to_string(pid) + "/status")
        << "Name:\tsh\nState:\tS (sleeping)\nTgid:\t" << pid << "\nPid:\t" << pid << "\nPPid:\t" << ppid << "\n";
  }
  platform::testing::TempDir dir_;
};

// The tree is 1 > 10 > 11 > 12 > 13 with a second branch 1 > 20 > 21. So 21 is below 1 but not
// below 10, and 10 is not below 13. A process is not its own descendant, so whoever means the main
// process too must compare it separately. An unknown pid such as 99 is just not found.
TEST_F(FakeProc, DescendantsAreFoundAtAnyDepthAndOthersAreNot) {
  for (auto [pid, ppid] : std::vector<std::pair<int, int>>{{1, 0}, {10, 1}, {11, 10}, {12, 11}, {13, 12}, {20, 1}, {21, 20}}) {
    add(pid, ppid);
  }
  std::filesystem::create_directories(dir_.path() + "/self");  // not a process folder
  struct tc {
    int root, pid;
    bool is;
  };
  for (const tc& c : std::vector<tc>{{10, 11, true}, {10, 13, true}, {1, 21, true}, {10, 21, false}, {13, 10, false},
                                     {10, 10, false}, {20, 99, false}}) {
    auto d = IsDescendantBFS(c.root, c.pid, dir_.path());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(*d, c.is) << c.root << " " << c.pid;
  }
  // Unlike an unknown pid, a root that does not exist is an error.
  auto missing = IsDescendantBFS(77, 10, dir_.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to create process object for PID 77: "));
}

TEST(ParentPid, OnlyAWellFormedPPidLineCounts) {
  // The key picks its own line: "Tgid:" gives 7 and not the 9 of "Pid:". A last line without a
  // newline counts, and so does parent 0.
  EXPECT_EQ(parentPid("Name:\tx\nPPid:\t42\nTracerPid:\t0\n"), 42);
  EXPECT_EQ(statusPid("Name:\tx\nTgid:\t7\nPid:\t9\nPPid:\t1\n", "Tgid:"), 7);
  EXPECT_EQ(parentPid("PPid:\t0"), 0);
  // No value, a sign, trailing letters and a number beyond 64 bits each give nothing rather than a
  // partial or wrapped pid.
  for (std::string_view bad : {"", "Name:\tx\n", "PPid:\t\n", "PPid:\t-3\n", "PPid:\t4x\n", "PPid:\t99999999999999999999\n"}) {
    EXPECT_EQ(parentPid(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace norvak::osmason::common::jfs::fuse
