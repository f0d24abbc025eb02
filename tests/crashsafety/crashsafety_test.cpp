// Each state file the product writes, written by a child process that is killed with SIGKILL at
// every system call of the write (the child is traced and stopped at each entry and exit). After
// each kill the files hold their old or their new content, never a mix, a truncation or nothing,
// and the product's own reader, run as at the next start, reads them.
//
// Product code runs only in child processes (it may start threads; this process forks).
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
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

// Runs begin() and then the write it returns in a traced child, and kills the child at the
// kill_at-th system call stop of the write (entries and exits both count; every thread of the
// child is traced). Returns the number of stops seen: fewer than kill_at when the write ended.
size_t TracedWrite(const std::function<std::function<void()>()>& begin, size_t kill_at) {
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    std::function<void()> write = begin();
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);  // the parent starts counting here
    write();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) return 0;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  size_t stops = 0;
  bool killed = false;
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) break;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      if (++stops == kill_at && !killed) {
        kill(pid, SIGKILL);
        killed = true;
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // the child's own signals go through
    }
    if (!killed) ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  // Reap every thread of the killed child.
  while (waitpid(-1, &status, __WALL) > 0) {
  }
  return stops;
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

  // The write left alone: its stops and the new state.
  const size_t stops = TracedWrite(w.begin, SIZE_MAX);
  ASSERT_GT(stops, 0u);
  const State after = state();
  ASSERT_NE(after, before) << "the write changed nothing";
  auto read_after = InChild(w.read);
  ASSERT_TRUE(read_after.ok()) << read_after.error().Message();

  std::set<State> read_states{before, after};
  for (size_t k = 1; k <= stops; ++k) {
    machine.Restore(before_dir);
    TracedWrite(w.begin, k);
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
  for (auto part : {SettingsWrites, CloudSettingsWrites, SyncWrites, CacheWrites, DiskWrites, VMWrites, DataWrites, GuestlinkWrites, CLIWrites, VolumeWrites, RegistryAccessWrites, SignInWrites, UpdateWrites, ModuleWrites, JFSWrites, BundleWrites, ExtensionWrites}) {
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
