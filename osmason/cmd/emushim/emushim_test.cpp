// emushim started the way binfmt_misc starts it, and greetprobe run natively, through emushim
// and under QEMU's user-mode emulator. The decision table runs against a build of emushim whose
// execve reports what it would have executed instead.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAreArray;

constexpr const char* kQemu = "/usr/bin/qemu-x86_64-static";

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal
  std::string out;
};

// Runs argv[0] with exactly this argument list and environment; hideProc first unmounts /proc in
// a mount namespace of the child's own.
Outcome Start(std::vector<std::string> argv, const std::string& path, const std::vector<std::string>& env,
          bool hideProc = false, bool closeStdout = false) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (hideProc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     umount2("/proc", MNT_DETACH) != 0)) {
      _exit(99);
    }
    if (closeStdout) {
      close(1);
    } else {
      dup2(fds[1], 1);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    execve(path.c_str(), a.data(), e.data());
    _exit(98);
  }
  close(fds[1]);
  Outcome r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// What the probe build reports: the process name, the program, its arguments, its environment
// and the processors it may use.
struct Exec {
  std::string name, path;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int cpus = 0, cpu = -1;
};

Exec Parse(const std::string& out) {
  Exec x;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name") x.name = value;
    if (key == "path") x.path = value;
    if (key == "arg") x.args.push_back(value);
    if (key == "env") x.env[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    if (key == "cpus") x.cpus = std::stoi(value);
    if (key == "cpu") x.cpu = std::stoi(value);
  }
  return x;
}

// binfmt_misc's arguments: the interpreter as registered, the program, the program's own list.
Exec Shim(const std::string& registeredAs, const std::string& program, std::vector<std::string> args,
          const std::vector<std::string>& env, bool hideProc = false) {
  std::vector<std::string> argv{registeredAs, program};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r = Start(argv, EMUSHIM_PROBE_PATH, env, hideProc);
  EXPECT_EQ(0, r.status) << r.out;
  return Parse(r.out);
}

int AllowedProcessors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST(EmushimTest, ChoosesTheEmulatorAndTunesNodeJs) {
  const std::vector<std::string> tuned{"node", "--no-opt", "-r", "/proc/.reset", "app.js"};
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string marker;
    std::vector<std::string> want;
    const char* ioUring;  // nullptr: left unset
  } cases[] = {
      {"node under rosetta", "/usr/bin/node", {"node", "app.js"}, {}, "$$use_rosetta$$", tuned, "0"},
      {"nodejs under rosetta", "/opt/nodejs", {"nodejs", "app.js"}, {"UV_USE_IO_URING=1"}, "$$use_rosetta$$",
       {"nodejs", "--no-opt", "-r", "/proc/.reset", "app.js"}, "0"},
      {"already without the compiler", "/usr/bin/node", {"node", "--no-opt", "app.js"}, {}, "$$use_rosetta$$",
       {"node", "--no-opt", "app.js"}, "0"},
      {"no arguments at all", "/usr/bin/node", {}, {}, "$$use_rosetta$$", {}, "0"},
      {"forced qemu", "/usr/bin/node", {"node", "app.js"}, {"EXPERIMENTAL_NORVAK_DESKTOP_FORCE_QEMU=1"},
       "$$use_qemu$$$$$", {"node", "app.js"}, nullptr},
      {"forcing takes exactly 1", "/usr/bin/node", {"node", "app.js"}, {"EXPERIMENTAL_NORVAK_DESKTOP_FORCE_QEMU=true"},
       "$$use_rosetta$$", tuned, "0"},
      {"node18 is another program", "/usr/bin/node18", {"node18", "app.js"}, {}, "$$use_rosetta$$",
       {"node18", "app.js"}, nullptr},
      {"names are case-sensitive", "/usr/bin/Node", {"Node", "app.js"}, {}, "$$use_rosetta$$", {"Node", "app.js"},
       nullptr},
      {"only the last path element counts", "/node/bin/x", {"x"}, {}, "$$use_rosetta$$", {"x"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("KEPT=yes");
    Exec x = Shim("/usr/bin/emushim", c.program, c.args, env);
    EXPECT_EQ(c.marker, x.name);
    EXPECT_EQ(c.program, x.path);
    EXPECT_THAT(x.args, ElementsAreArray(c.want));
    EXPECT_EQ("yes", x.env["KEPT"]);
    if (c.ioUring == nullptr) {
      EXPECT_EQ(c.env.end() != std::find(c.env.begin(), c.env.end(), "UV_USE_IO_URING=1") ? "1" : "",
                x.env["UV_USE_IO_URING"]);
    } else {
      EXPECT_EQ(c.ioUring, x.env["UV_USE_IO_URING"]);
    }
  }
}

TEST(EmushimTest, WithoutProcTheProgramRunsUnderQemu) {
  if (geteuid() != 0) GTEST_SKIP() << "unmounting /proc in a mount namespace needs root";
  Exec x = Shim("/usr/bin/emushim", "/usr/bin/node", {"node", "app.js"}, {}, /*hideProc=*/true);
  EXPECT_EQ("$$use_qemu$$$$$", x.name);
  EXPECT_THAT(x.args, ElementsAreArray({"node", "app.js"}));
  EXPECT_EQ(0u, x.env.count("UV_USE_IO_URING"));
}

TEST(EmushimTest, SingleCoreRegistrationPinsRosettaProgramsOnly) {
  int all = AllowedProcessors();
  if (all < 2) GTEST_SKIP() << "needs two processors";
  EXPECT_EQ(1, Shim("/usr/bin/single-core/emushim", "/bin/x", {"x"}, {}).cpus);
  EXPECT_EQ(all, Shim("/usr/bin/single-core/emushim", "/bin/x", {"x"},
                      {"EXPERIMENTAL_NORVAK_DESKTOP_DONT_USE_SINGLE_CORE=1"}).cpus);
  EXPECT_EQ(all, Shim("/usr/bin/single-core/emushim", "/bin/x", {"x"},
                      {"EXPERIMENTAL_NORVAK_DESKTOP_FORCE_QEMU=1"}).cpus);
  EXPECT_EQ(all, Shim("/usr/bin/emushim", "/bin/x", {"x"}, {}).cpus);
}

// Programs started within the same second must not all share one processor.
TEST(EmushimTest, StartsInTheSameSecondSpreadOverProcessors) {
  if (AllowedProcessors() < 2) GTEST_SKIP() << "needs two processors";
  std::set<int> chosen;
  for (int i = 0; i < 12; i++) {
    Exec x = Shim("/usr/bin/single-core/emushim", "/bin/x", {"x"}, {"EMUSHIM_PROBE_TIME=1700000000"});
    ASSERT_EQ(1, x.cpus);
    chosen.insert(x.cpu);
  }
  EXPECT_GT(chosen.size(), 1u);
}

TEST(EmushimTest, RunsTheProgramAndFailsWith255WhenItCannot) {
  Outcome r = Start({"/usr/bin/emushim", GREETPROBE_PATH, "greetprobe"}, EMUSHIM_PATH, {});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Hello, World!\n", r.out);
  EXPECT_EQ(255, Start({"/usr/bin/emushim", "/nonexistent/program", "program"}, EMUSHIM_PATH, {}).status);
}

TEST(GreetprobeTest, PrintsTheGreetingAloneNativelyAndUnderQemu) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"greetprobe"}, {"greetprobe", "-x", "more"}, {}}) {
    Outcome r = Start(args, GREETPROBE_PATH, {});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Hello, World!\n", r.out);
  }
  if (!std::filesystem::exists(kQemu)) GTEST_SKIP() << kQemu << " is not installed";
  Outcome q = Start({kQemu, GREETPROBE_PATH, "ignored"}, kQemu, {});
  EXPECT_EQ(0, q.status);
  EXPECT_EQ("Hello, World!\n", q.out);
}

TEST(GreetprobeTest, ExitsZeroWithItsOutputClosed) {
  EXPECT_EQ(0, Start({"greetprobe"}, GREETPROBE_PATH, {}, false, /*closeStdout=*/true).status);
}

}  // namespace
