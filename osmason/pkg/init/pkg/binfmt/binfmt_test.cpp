// Emulator registration: the register lines, the order and refusals, and the real kernel's
// binfmt_misc of a user namespace of the test's own (the machine's table stays as it is).
#include "osmason/pkg/init/pkg/binfmt/binfmt.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "osmason/pkg/init/kerneltest/kernel_testing.h"

namespace norvak::osmason::init::binfmt {
namespace {

namespace fs = std::filesystem;

TEST(Binfmt, RegisterLines) {
  auto q = QEMUEntries();
  ASSERT_EQ(7u, q.size());
  EXPECT_EQ(
      ":aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:"
      "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
      "/usr/bin/qemu-aarch64:PCOF",
      RegisterLine(q.back()));
  EXPECT_EQ(
      ":s390x:M::\\x7fELF\\x02\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x16:"
      "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff:"
      "/usr/bin/qemu-s390x:PCOF",
      RegisterLine(q[5]));
  EXPECT_TRUE(RegisterLine(q[3]).ends_with("\\xfe\\xff\\xff\\x00:/usr/bin/qemu-ppc64le:PCOF")) << RegisterLine(q[3]);
  std::vector<std::string> names;
  for (const auto& e : q) names.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"arm", "mips64", "mips64le", "ppc64le", "riscv64", "s390x", "aarch64"}), names);
  EXPECT_EQ("COF", RosettaEntries(13)[0].flags);
  EXPECT_EQ("PCOF", RosettaEntries(14)[0].flags);
  EXPECT_EQ("/usr/bin/emushim", RosettaEntries(14)[1].interpreter);
}

TEST(Binfmt, RosettaOnlyWhenSelectedAndNotOnLibkrun) {
  struct Case {
    bool rosetta, libkrun, want;
  };
  for (auto c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    auto sys = std::make_shared<kerneltest::RecordingSyscalls>();
    auto k = platform::kernel::NewMachine(sys);
    bool installed = false;
    Installer in;
    in.kernel = k.get();
    in.metadataReady = [](const base::Context&) { return true; };
    in.settings = [c](const base::Context&) -> base::Result<Installer::Settings> {
      return Installer::Settings{c.rosetta, c.libkrun};
    };
    in.installRosetta = [&](const base::Context&) -> base::Error {
      installed = true;
      return {};
    };
    EXPECT_FALSE(in.InstallInterpreters(base::Context::Background()));
    EXPECT_EQ(c.want, installed);
    EXPECT_EQ(RegisterLine(QEMUEntries().back()), sys->files["/proc/sys/fs/binfmt_misc/register"]);
  }
}

TEST(Binfmt, FailuresAndRefusals) {
  // A failed registration stops the later ones.
  auto sys = std::make_shared<kerneltest::RecordingSyscalls>();
  sys->failing["/proc/sys/fs/binfmt_misc/register"] = base::Errno(EINVAL);
  auto k = platform::kernel::NewMachine(sys);
  Installer in;
  in.kernel = k.get();
  EXPECT_EQ("installing QEMU: registering arm with /usr/bin/qemu-arm: invalid argument",
            in.InstallInterpreters(base::Context::Background()).Message());
  // An entry already there counts as registered.
  sys->failing["/proc/sys/fs/binfmt_misc/register"] = base::Errno(EEXIST);
  EXPECT_FALSE(in.InstallQEMU());
  // The local VM outside a user namespace: refused, and the task ends quietly.
  auto local = platform::kernel::NewLocal(std::make_shared<kerneltest::RecordingSyscalls>());
  in.kernel = local.get();
  in.metadataReady = [](const base::Context&) -> bool { ADD_FAILURE() << "went on after the refusal"; return false; };
  EXPECT_FALSE(in.InstallInterpreters(base::Context::Background()));
}

// In a child of its own: a user and mount namespace, binfmt_misc mounted there, every QEMU
// emulator registered (twice: the second time each is already there) and run.
TEST(Binfmt, RegistersInTheKernelOfAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/qemu-aarch64-static", X_OK) != 0) GTEST_SKIP() << "needs qemu-user-static";
  fs::path dir = fs::temp_directory_path() / ("binfmt-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "mnt");
  for (const auto& e : QEMUEntries()) {
    std::string program = fs::path(e.interpreter).filename().string();
    fs::create_symlink("/usr/bin/" + program + "-static", dir / "bin" / program);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fail = [](int code) { ::_exit(code); };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(10);
    for (auto [file, text] : {std::pair<const char*, const char*>{"/proc/self/setgroups", "deny"},
                              {"/proc/self/uid_map", "0 0 1"},
                              {"/proc/self/gid_map", "0 0 1"}}) {
      std::ofstream(file) << text;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11);
    auto k = platform::kernel::NewMachine(platform::kernel::RealSyscalls());
    Installer in;
    in.kernel = k.get();
    in.mountPoint = (dir / "mnt").string();
    in.binDir = (dir / "bin").string();
    in.metadataReady = [](const base::Context&) { return false; };
    if (in.InstallInterpreters(base::Context::Background())) fail(12);
    if (in.InstallQEMU()) fail(13);
    std::ifstream entry(dir / "mnt" / "aarch64");
    std::stringstream s;
    s << entry.rdbuf();
    if (s.str().find("enabled") != 0 || s.str().find("flags: POCF") == std::string::npos) fail(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 unshare, 11 private mounts, 12 first pass, 13 second pass, 14 entry";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::init::binfmt
