// Each state file the product writes, written by a child process that is killed with SIGKILL at
// every kill point of the write: the entry and the exit of each system call that can change the
// files (the child is traced, and a seccomp filter stops it at those calls only). After
// each kill the files hold their old or their new content, never a mix, a truncation or nothing,
// and the product's own reader, run as at the next start, reads them.
//
// Product code runs only in child processes (it may start threads; this process forks).
#include <fcntl.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {

// Names a case by its entry (ADL finds it beside the record).
void PrintTo(const StateWrite& w, std::ostream* os) { *os << w.name; }

namespace {

namespace fs = std::filesystem;

// Runs fn in a child and returns what it printed; a child that fails or dies gives the error.
base::Result<std::string> InChild(const std::function<base::Result<std::string>()>& fn) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Errno(errno);
  const pid_t pid = fork();
  if (pid < 0) return base::Errno(errno);
  if (pid == 0) {
    close(p[0]);
    base::Result<std::string> r = fn();
    const std::string out = r.ok() ? "+" + *r : "-" + r.error().Message();
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    return base::Errorf("child ended with status %#x", status);
  }
  if (out[0] == '-') return base::Error::New(out.substr(1));
  return out.substr(1);
}

// The system calls that can change what a reader of the files finds afterwards, or what a
// peer was told. Between two of them the writer only computes (and reads), so a kill anywhere
// there leaves the files as a kill right after the first of them does: only their entries and
// exits are kill points, and the writer runs freely between them. A shared writable mapping of
// a file, or an io_uring, changes files without a system call; the filter reports either
// (kEverySyscall), and the write is then traced at every system call instead.
constexpr uint16_t kEverySyscall = 1;

std::vector<sock_filter> KillPointFilter(bool every) {
  std::vector<sock_filter> f;
  auto load = [&](uint32_t offset) { f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
  auto ret = [&](uint32_t action) { f.push_back(BPF_STMT(BPF_RET | BPF_K, action)); };
  auto low = [](int arg) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg); };
#if !defined(__x86_64__)
  (void)load, (void)low, (void)every;
  ret(SECCOMP_RET_TRACE);  // the list below holds this machine's numbers only
  return f;
#else
  if (every) {
    ret(SECCOMP_RET_TRACE);
    return f;
  }
  // Another ABI's numbers mean other calls: trace all of them.
  load(offsetof(seccomp_data, arch));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  ret(SECCOMP_RET_TRACE);
  load(offsetof(seccomp_data, nr));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* x32 */, 0, 1));
  ret(SECCOMP_RET_TRACE);
  for (long nr : std::initializer_list<long>{SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_creat, SYS_openat2,
                  SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat,
                  SYS_unlink, SYS_unlinkat, SYS_rmdir, SYS_mkdir, SYS_mkdirat, SYS_mknod, SYS_mknodat,
                  SYS_truncate, SYS_ftruncate, SYS_fallocate, SYS_fsync, SYS_fdatasync, SYS_sync, SYS_syncfs,
                  SYS_sync_file_range, SYS_msync, SYS_chmod, SYS_fchmod, SYS_fchmodat, SYS_chown, SYS_fchown,
                  SYS_lchown, SYS_fchownat, SYS_utime, SYS_utimes, SYS_futimesat, SYS_utimensat, SYS_setxattr,
                  SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
                  SYS_copy_file_range, SYS_sendfile, SYS_splice, SYS_ioctl, SYS_connect, SYS_sendto, SYS_sendmsg,
                  SYS_sendmmsg, SYS_io_uring_enter, SYS_io_uring_register, 452L /* fchmodat2 */}) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    ret(SECCOMP_RET_TRACE);
  }
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1));
  ret(SECCOMP_RET_TRACE | kEverySyscall);
  // An open that may create, truncate or write: flags are open's second argument, openat's third.
  constexpr uint32_t kChanging = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;
  for (auto [nr, arg] : {std::pair<long, int>{SYS_open, 1}, {SYS_openat, 2}}) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    load(low(arg));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChanging, 0, 1));
    ret(SECCOMP_RET_TRACE);
    ret(SECCOMP_RET_ALLOW);
  }
  // A shared, writable mapping of a file.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 7));
  load(low(3));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 3));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 2, 0));
  load(low(2));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_WRITE, 1, 0));
  ret(SECCOMP_RET_ALLOW);
  ret(SECCOMP_RET_TRACE | kEverySyscall);
  ret(SECCOMP_RET_ALLOW);
  return f;
#endif
}

struct Traced {
  size_t stops = 0;  // kill points seen: fewer than kill_at when the write ended
  bool every = false;  // the filter asked for every system call to be traced
};

// Runs begin() and then the write it returns in a traced child, and kills the child at the
// kill_at-th kill point of the write: the entry or the exit of a system call of the filter's
// (every one of them with `every`), in any thread of the child. Processes the write starts are
// traced only so that they run on under the filter; their calls are not kill points, and the
// write ends when they have ended too.
Traced TracedWrite(const std::function<std::function<void()>()>& begin, size_t kill_at, bool every) {
  const std::vector<sock_filter> filter = KillPointFilter(every);
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    std::function<void()> write = begin();
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);  // the parent starts counting here
    // Only now: a call the filter stops before the tracer asked for its stops fails.
    sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      _exit(4);
    }
    write();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) return {};
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
             PTRACE_O_TRACEVFORK | PTRACE_O_TRACESECCOMP);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  struct Thread {
    bool counts = false;      // a thread of the writer, not of a process it started
    bool inSyscall = false;   // let go from a filtered entry: its exit comes next
  };
  std::map<pid_t, Thread> threads;
  auto thread = [&](pid_t tid) -> Thread& {
    auto [it, added] = threads.try_emplace(tid);
    if (added) {
      std::ifstream in("/proc/" + std::to_string(tid) + "/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("Tgid:", 0) == 0) it->second.counts = std::atoi(line.c_str() + 5) == pid;
      }
    }
    return it->second;
  };
  Traced out;
  bool killed = false;
  auto point = [&](Thread& t) {
    if (!t.counts) return;
    if (++out.stops == kill_at && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
  };
  // Until every tracee has ended: the writer's threads and what it started.
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (!WIFSTOPPED(status)) {
      threads.erase(tid);
      continue;
    }
    Thread& t = thread(tid);
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_SECCOMP) {
      unsigned long data = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &data);
      if (t.counts && (data & kEverySyscall)) out.every = true;
      point(t);
      t.inSyscall = t.counts;
    } else if (sig == (SIGTRAP | 0x80)) {
      point(t);
      t.inSyscall = false;
    } else if (event == 0 && sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // the child's own signals go through
    }
    if (killed && t.counts) continue;  // SIGKILL ends it where it stands
    ptrace(t.inSyscall ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  return out;
}

// Copies a tree. A socket is made again as one that nothing listens on, which is what a killed
// process leaves of its listener.
void CopyTree(const fs::path& from, const fs::path& to) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path dest = to / fs::relative(it->path(), from);
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), dest);
    } else if (it->is_directory()) {
      fs::create_directories(dest);
      fs::permissions(dest, it->status().permissions());
    } else if (it->is_socket()) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      ASSERT_LT(dest.native().size(), sizeof a.sun_path) << dest;
      std::memcpy(a.sun_path, dest.c_str(), dest.native().size());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << dest << ": " << std::strerror(errno);
      close(fd);
      fs::permissions(dest, it->status().permissions());
    } else {
      fs::copy_file(it->path(), dest);
    }
  }
}

// Known folders, home and registry below one root.
class Machine {
 public:
  Machine() {
    folders_.env().Set("HOME", Home());
    InitPaths();
  }
  ~Machine() { paths::testing::Reset(); }
  static void InitPaths() {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  std::string Home() const { return folders_.root() + "/home"; }
  const std::string& root() const { return folders_.root(); }

  // Makes the root hold exactly what `from` holds.
  void Restore(const std::string& from) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path(), ec);
    CopyTree(from, root());
  }
  void Save(const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    CopyTree(root(), to);
  }

 private:
  platform::testing::ScopedFolders folders_;
};


std::string Show(const State& s) {
  std::string out;
  for (const std::string& item : s) out += item.substr(0, 300) + (item.size() > 300 ? "...\n" : "\n");
  return out.substr(0, 3000);
}

// The kill points of a write: each file-changing call's entry and exit, in the writer's threads.
// Reads and other calls run freely (the sanitizers' own probes write to a pipe of theirs, so the
// points are not counted exactly), and so does a program the write starts.
TEST(TracedWrite, KillPointsAreTheEntriesAndExitsOfTheCallsThatChangeFiles) {
  platform::testing::TempDir dir;
  const std::string file = dir.path() + "/f";
  constexpr int kWrites = 4, kReads = 100;
  auto begin = [&]() -> std::function<void()> {
    return [&] {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (int i = 0; i < kWrites; ++i) {
        for (int r = 0; r < kReads; ++r) (void)ReadBytes("/proc/self/stat");
        std::thread([fd] { (void)!::write(fd, "x", 1); }).join();
      }
      close(fd);
      base::Command sh("sh", {"-c", "echo y >" + file + ".child"});
      sh.Run().IgnoreError();
    };
  };
  const Traced whole = TracedWrite(begin, SIZE_MAX, false);
  EXPECT_FALSE(whole.every);
  // Each read is an open, reads and a close: four points or more apiece had they counted.
  EXPECT_GE(whole.stops, 2u + 2u * kWrites);
  EXPECT_LT(whole.stops, static_cast<size_t>(kReads));
  EXPECT_EQ(ReadBytes(file + ".child").value_or("<absent>"), "y\n");
  // Killed point by point, the file goes through every state of the write in order: absent,
  // created empty, then one more byte at each write's exit.
  std::vector<std::string> seen;
  for (size_t k = 1; k <= whole.stops; ++k) {
    fs::remove(file);
    TracedWrite(begin, k, false);
    std::string now = ReadBytes(file).value_or("<absent>");
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<absent>", "", "x", "xx", "xxx", "xxxx"}));
}

// A shared writable mapping changes a file between calls: such a write is traced at every call.
TEST(TracedWrite, ASharedWritableMappingAsksForEveryCall) {
  platform::testing::TempDir dir;
  const std::string file = dir.path() + "/m";
  WriteBytes(file, std::string(4096, '\0'));
  auto begin = [&]() -> std::function<void()> {
    return [&] {
      const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) std::memcpy(p, "new", 3), munmap(p, 4096);
      close(fd);
    };
  };
  const Traced filtered = TracedWrite(begin, SIZE_MAX, false);
  EXPECT_TRUE(filtered.every);
  EXPECT_GT(TracedWrite(begin, SIZE_MAX, true).stops, filtered.stops);
  EXPECT_EQ(ReadBytes(file)->substr(0, 3), "new");
}

class CrashSafety : public ::testing::TestWithParam<StateWrite> {};

TEST_P(CrashSafety, KilledWriterLeavesOldOrNewState) {
  const StateWrite& w = GetParam();
  Machine machine;
  platform::testing::TempDir snapshots;
  const std::string before_dir = snapshots.path() + "/before";
  // Killed children never remove their temporary folders: they make them in here.
  platform::testing::ScopedEnv tmp;
  fs::create_directories(snapshots.path() + "/tmp");
  tmp.Set("TMPDIR", snapshots.path() + "/tmp");

  auto state = [&] { return w.state ? w.state() : FilesState(w.files()); };
  auto acceptable = [&](const State& b, const State& s, const State& a) {
    return w.acceptable ? w.acceptable(b, s, a) : EachOldOrNew(b, s, a);
  };

  // The old state, as a start that goes as far as the write leaves it (starting may rewrite files).
  ASSERT_TRUE(InChild([&]() -> base::Result<std::string> {
                w.prepare();
                return std::string();
              }).ok());
  ASSERT_TRUE(InChild([&]() -> base::Result<std::string> {
                (void)w.begin();
                return std::string();
              }).ok());
  machine.Save(before_dir);
  const State before = state();
  auto read_before = InChild(w.read);
  ASSERT_TRUE(read_before.ok()) << read_before.error().Message();
  machine.Restore(before_dir);

  // The write left alone: its kill points and the new state.
  const Traced whole = TracedWrite(w.begin, SIZE_MAX, false);
  const bool every = whole.every;
  const size_t stops = every ? TracedWrite(w.begin, SIZE_MAX, true).stops : whole.stops;
  ASSERT_GT(stops, 0u);
  const State after = state();
  ASSERT_NE(after, before) << "the write changed nothing";
  auto read_after = InChild(w.read);
  ASSERT_TRUE(read_after.ok()) << read_after.error().Message();

  std::set<State> read_states{before, after};
  for (size_t k = 1; k <= stops; ++k) {
    machine.Restore(before_dir);
    TracedWrite(w.begin, k, every);
    const State seen = state();
    ASSERT_TRUE(acceptable(before, seen, after)) << "killed at stop " << k << " of " << stops << ", the files hold:\n"
                                                 << Show(seen);
    // The reader depends on the files only: each distinct state is read once.
    if (!read_states.insert(seen).second) continue;
    auto read = InChild(w.read);
    ASSERT_TRUE(read.ok()) << "killed at stop " << k << ": " << read.error().Message();
    if (!w.acceptable) {
      EXPECT_TRUE(EachOldOrNew(Lines(*read_before), Lines(*read), Lines(*read_after)))
          << "killed at stop " << k << ", the next start read:\n" << *read;
    }
  }
}

// Every entry of every part.
std::vector<StateWrite> AllWrites() {
  std::vector<StateWrite> all;
#ifdef NORVAK_CRASHSAFETY_FORGEWATCH
  for (auto part : {ForgewatchWrites}) {
#else
  for (auto part : {SettingsWrites, CloudSettingsWrites, SyncWrites, CacheWrites, DiskWrites, VMWrites, DataWrites, GuestlinkWrites, CLIWrites, VolumeWrites, RegistryAccessWrites, SignInWrites, UpdateWrites, ModuleWrites, JFSWrites, BundleWrites, ExtensionWrites, ModelWrites, KubernetesWrites, KuboxWrites, BuildEngineWrites, BuildPluginWrites, AddonwardWrites, WorktableWrites, AskmateWrites, LogWrites}) {
#endif
    for (StateWrite& w : part()) all.push_back(std::move(w));
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(StateFiles, CrashSafety, ::testing::ValuesIn(AllWrites()),
                         [](const auto& info) {
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace norvak::crashsafety
