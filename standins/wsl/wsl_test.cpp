#include "standins/wsl/wsl.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/registry.h"
#include "platform/wslshare.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::wsl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string FromUTF16LE(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8;
    if (u < 0x80) out.push_back(static_cast<char>(u));
    else out += "?";
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  std::string out;  // standard output as written
  int code;
};

constexpr const char* kDirPrefix = "/tmp/norvak-wsl-test-";

class WslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::RemoveLeftovers(kDirPrefix); }

  void SetUp() override {
    dir_ = kDirPrefix + std::to_string(getpid());
    fs::remove_all(dir_);
    ASSERT_FALSE(testing::MakeImage(dir_, dir_ + "/image.tar"));
  }

  void TearDown() override {
    // Whatever a failed test left running is stopped before its folders go.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_ + "/wsl/distros", ec)) Wsl({"--terminate", e.path().filename()});
    testing::DetachLeftoverDisks(dir_);
    fs::remove_all(dir_, ec);
  }

  Outcome Wsl(std::vector<std::string> args) {
    base::Command cmd(NORVAK_WSL_PATH, std::move(args));
    cmd.Env = {"NORVAK_WSL_DIR=" + dir_ + "/wsl", "NORVAK_REGISTRY_DIR=" + dir_ + "/registry",
               "NORVAK_DRIVES_DIR=" + dir_ + "/drives", "PATH=/usr/bin:/bin"};
    auto [out, err] = cmd.Output();
    return {out, cmd.ExitCode()};
  }
  // WSL's own messages, decoded.
  Outcome Say(std::vector<std::string> args) {
    Outcome r = Wsl(std::move(args));
    return {FromUTF16LE(r.out), r.code};
  }
  void Import(const std::string& name, const std::string& version = "2") {
    Outcome r = Say({"--import", name, dir_ + "/installs/" + name, dir_ + "/image.tar", "--version", version});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  // Whether the distribution's VM has a cgroup (named after the folder of distributions too).
  bool HasCgroup(const std::string& name) {
    return fs::exists(base::Sprintf("/sys/fs/cgroup/freezer/norvak-vm-wsl-%s-%08x", name,
                                    static_cast<uint32_t>(std::hash<std::string>{}(dir_ + "/wsl"))));
  }

  std::string dir_;
};

TEST_F(WslTest, DistributionsAreImportedListedTerminatedAndUnregistered) {
  Outcome empty = Say({"-l", "-v", "--all"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_THAT(empty.out, HasSubstr("has no installed distributions"));

  ASSERT_NO_FATAL_FAILURE(Import("alpha"));
  ASSERT_NO_FATAL_FAILURE(Import("beta", "1"));
  Outcome list = Wsl({"-l", "-v", "--all"});
  EXPECT_EQ(list.code, 0);
  // UTF-16LE, the first imported is the default and comes first.
  EXPECT_EQ(list.out.substr(0, 6), std::string("\x20\0\x20\0N\0", 6));
  EXPECT_EQ(FromUTF16LE(list.out),
            "  NAME    STATE           VERSION\r\n"
            "* alpha   Stopped         2\r\n"
            "  beta    Stopped         1\r\n");

  struct Failure {
    std::vector<std::string> args;
    const char* marker;
  };
  for (auto& f : std::vector<Failure>{
           {{"--import", "alpha", dir_ + "/other", dir_ + "/image.tar"}, "ERROR_ALREADY_EXISTS"},
           {{"--import", "gamma", dir_ + "/other", dir_ + "/missing.tar"}, "ERROR_FILE_NOT_FOUND"},
           {{"--import", "../x", dir_ + "/other", dir_ + "/image.tar"}, "E_INVALIDARG"},
           {{"--terminate", "gamma"}, "WSL_E_DISTRO_NOT_FOUND"},
           {{"--unregister", "gamma"}, "WSL_E_DISTRO_NOT_FOUND"},
           {{"-d", "gamma", "-e", "true"}, "WSL_E_DISTRO_NOT_FOUND"},
           {{"-d", "alpha", "-u", "mallory", "-e", "true"}, "User not found"},
           {{"--frobnicate"}, "--help"},
       }) {
    Outcome r = Say(f.args);
    EXPECT_EQ(r.code, 255) << f.args[0];
    EXPECT_THAT(r.out, HasSubstr(f.marker)) << f.args[0];
  }
  EXPECT_FALSE(fs::exists(dir_ + "/other/rootfs"));

  // Entering starts the VM; terminating stops it and leaves no cgroup or process.
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "id"}).code, 0);
  EXPECT_THAT(Say({"-l", "-v"}).out, HasSubstr("* alpha   Running         2"));
  EXPECT_TRUE(HasCgroup("alpha"));
  Outcome t = Say({"--terminate", "alpha"});
  EXPECT_EQ(t.code, 0);
  EXPECT_THAT(t.out, HasSubstr("The operation completed successfully."));
  EXPECT_THAT(Say({"-l", "-v"}).out, HasSubstr("* alpha   Stopped         2"));
  EXPECT_FALSE(HasCgroup("alpha"));

  // Unregistering removes the files; the default moves on.
  EXPECT_EQ(Say({"--unregister", "alpha"}).code, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/installs/alpha/rootfs"));
  EXPECT_EQ(Say({"-l", "-v", "--all"}).out, "  NAME   STATE           VERSION\r\n* beta   Stopped         1\r\n");
  EXPECT_THAT(Say({"--status"}).out, HasSubstr("Default Distribution: beta\r\n"));
}

TEST_F(WslTest, CommandsRunInsideTheDistribution) {
  ASSERT_NO_FATAL_FAILURE(Import("alpha"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  for (auto& c : std::vector<Case>{
           {{"-d", "alpha", "-u", "alice", "-e", "id", "-u"}, "1000\n", 0},
           {{"-d", "alpha", "-u", "1000", "-e", "sh", "-c", "echo $HOME $USER"}, "/home/alice alice\n", 0},
           {{"-d", "alpha", "-e", "hostname"}, "alpha\n", 0},
           {{"-d", "alpha", "-e", "sh", "-c", "exit 7"}, "", 7},
           // Without -e the rest is a command line for the shell.
           {{"-d", "alpha", "echo", "$WSL_DISTRO_NAME"}, "alpha\n", 0},
           {{"-u", "root", "--", "cat", "/proc/1/cgroup", "|", "grep", "-c", "-v", ":/$"}, "0\n", 1},
           // An entered command sits in the VM's own cgroups, so a freeze holds it too.
           {{"-d", "alpha", "-e", "sh", "-c", "grep -c -v ':/$' /proc/self/cgroup"}, "0\n", 1},
           {{"-d", "alpha", "-e", "/nonexistent"}, "", 127},
       }) {
    Outcome r = Wsl(c.args);
    EXPECT_EQ(r.out, c.out) << base::Join(c.args, " ");
    EXPECT_EQ(r.code, c.code) << base::Join(c.args, " ");
  }

  // Without -u a command runs as the default user of the distribution's wsl.conf; one that is
  // not in its passwd leaves root.
  for (const auto& [conf, uid] : std::vector<std::pair<std::string, std::string>>{
           {"[user]\ndefault = alice\n", "1000\n"},
           {"[automount]\ndefault = alice\n", "0\n"},
           {"[user]\ndefault = nobody-here\n", "0\n"}}) {
    ASSERT_EQ(Wsl({"-d", "alpha", "-u", "root", "-e", "sh", "-c", "printf '" + conf + "' > /etc/wsl.conf"}).code, 0);
    EXPECT_EQ(Wsl({"-d", "alpha", "-e", "id", "-u"}).out, uid) << conf;
    EXPECT_EQ(Wsl({"-d", "alpha", "-u", "root", "-e", "id", "-u"}).out, "0\n") << conf;
  }
  ASSERT_EQ(Wsl({"-d", "alpha", "-u", "root", "-e", "sh", "-c", ": > /etc/wsl.conf"}).code, 0);

  // Entered commands cannot set this machine's clock or load modules.
  std::string bounding = Wsl({"-d", "alpha", "-e", "sh", "-c", "grep CapBnd /proc/self/status"}).out;
  ASSERT_THAT(bounding, ::testing::StartsWith("CapBnd:"));
  uint64_t caps = std::stoull(bounding.substr(7), nullptr, 16);
  EXPECT_EQ(caps & (1ull << 25), 0u) << bounding;  // CAP_SYS_TIME
  EXPECT_EQ(caps & (1ull << 16), 0u) << bounding;  // CAP_SYS_MODULE

  // Writes persist across a restart in the distribution's own tree, which is no overlay: an
  // engine's storage keeps its own overlays there.
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo kept > /root/note"}).code, 0);
  EXPECT_EQ(Say({"--terminate", "alpha"}).code, 0);
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/root/note"}).out, "kept\n");
  EXPECT_EQ(ReadAll(dir_ + "/installs/alpha/rootfs/root/note"), "kept\n");
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "grep -c ' / / .* - overlay ' /proc/self/mountinfo"}).out, "0\n");
  // A tree lent by a link is only read: writes go to the VM's upper layer.
  ASSERT_NO_FATAL_FAILURE(Import("linked"));
  fs::remove_all(dir_ + "/installs/linked/rootfs");
  fs::create_directory_symlink(dir_ + "/installs/alpha/rootfs", dir_ + "/installs/linked/rootfs");
  EXPECT_EQ(Wsl({"-d", "linked", "-e", "sh", "-c", "echo upper > /root/other"}).code, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/installs/alpha/rootfs/root/other"));
  EXPECT_EQ(ReadAll(dir_ + "/installs/linked/vm/upper/root/other"), "upper\n");
  // The distribution cannot see this machine's files.
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "test -e " + dir_ + "/image.tar"}).code, 1);
}

TEST_F(WslTest, TheHostsDrivesAreMountedAtTheAutomountRoot) {
  fs::create_directories(dir_ + "/drives/d");
  ASSERT_NO_FATAL_FAILURE(Import("alpha"));
  // Without a wsl.conf, under /mnt/; the same files on both sides. The start made drive C:.
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo from inside > /mnt/d/back"}).code, 0);
  EXPECT_EQ(ReadAll(dir_ + "/drives/d/back"), "from inside\n");
  EXPECT_TRUE(fs::is_directory(dir_ + "/drives/c"));
  // Folders made on the host while the distribution runs are shared as well: nothing written
  // to them stays inside.
  fs::create_directories(dir_ + "/drives/c/Users/me");
  std::ofstream(dir_ + "/drives/c/Users/me/note") << "from the host";
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/mnt/c/Users/me/note"}).out, "from the host");
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo back > /mnt/c/Users/me/reply"}).code, 0);
  EXPECT_EQ(ReadAll(dir_ + "/drives/c/Users/me/reply"), "back\n");
  // A drive made while the distribution runs is mounted at once, both ways (a bind made after
  // the start must not land in the distribution's own layer).
  fs::create_directories(dir_ + "/drives/e/site");
  std::ofstream(dir_ + "/drives/e/site/index") << "made later";
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/mnt/e/site/index"}).out, "made later");
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo written > /mnt/e/site/out"}).code, 0);
  EXPECT_EQ(ReadAll(dir_ + "/drives/e/site/out"), "written\n");
  // mount(8) reaches a drive as WSL's drive file system.
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "mkdir -p /tmp/host/c && mount -t drvfs 'C:\\' /tmp/host/c && "
                 "cat /tmp/host/c/Users/me/note"}).out,
            "from the host");
  // The distribution's own folders beside the drives stay in view.
  ASSERT_EQ(Wsl({"-d", "alpha", "-u", "root", "-e", "sh", "-c", "mkdir -p /mnt/wsl && echo own > /mnt/wsl/own"}).code, 0);
  ASSERT_EQ(Say({"--terminate", "alpha"}).code, 0);
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/mnt/wsl/own"}).out, "own\n");

  // The distribution's wsl.conf moves them at its next start, or switches them off.
  struct Case {
    std::string conf, path;
    int code;
  };
  for (const auto& c : std::vector<Case>{{"[automount]\nroot = \"/mnt/host\"", "/mnt/host/c/Users/me/note", 0},
                                         {"[automount]\nenabled = false\nroot = /x/", "/x/c/Users/me/note", 1}}) {
    ASSERT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo '" + c.conf + "' > /etc/wsl.conf"}).code, 0);
    ASSERT_EQ(Say({"--terminate", "alpha"}).code, 0);
    EXPECT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "test -e " + c.path}).code, c.code) << c.conf;
  }
}

// WSL's folder "<automount root>/wsl" is one for all distributions, and mounts made below it
// in one appear in the others; none of them reaches this machine's own mount table.
TEST_F(WslTest, TheCrossDistributionFolderIsSharedWithItsMounts) {
  ASSERT_NO_FATAL_FAILURE(Import("alpha"));
  ASSERT_NO_FATAL_FAILURE(Import("beta"));
  ASSERT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "mkdir -p /mnt/wsl/pub && mount -t tmpfs pub /mnt/wsl/pub && "
                 "echo mounted > /mnt/wsl/pub/file"}).code, 0);
  EXPECT_EQ(Wsl({"-d", "beta", "-e", "cat", "/mnt/wsl/pub/file"}).out, "mounted\n");
  // A later mount in the second distribution reaches the first one too.
  ASSERT_EQ(Wsl({"-d", "beta", "-e", "sh", "-c", "mkdir -p /mnt/wsl/back && mount -t tmpfs back /mnt/wsl/back && "
                 "echo from beta > /mnt/wsl/back/file"}).code, 0);
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/mnt/wsl/back/file"}).out, "from beta\n");
  EXPECT_THAT(ReadAll("/proc/self/mountinfo"), ::testing::Not(HasSubstr(dir_)));
  // With the first one gone, the group lives on in the second and is shared with a third start.
  ASSERT_EQ(Say({"--terminate", "alpha"}).code, 0);
  EXPECT_EQ(Wsl({"-d", "alpha", "-e", "cat", "/mnt/wsl/pub/file"}).out, "mounted\n");
}

// The helper runs in the system distribution, whose shell is a plain one and which holds no
// text tools: given nothing but sh and mount, it binds the one drive named.
TEST(DrvfsHelperTest, NeedsOnlyTheShellAndMount) {
  char tmpl[] = "/tmp/norvak-drvfs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/root/c/Program Files/res");
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/mount") << "#!/bin/sh\necho \"$@\" > " << dir << "/mounted\n";
  std::ofstream(dir + "/mount.drvfs") << DrvfsHelper(dir + "/root/");
  fs::permissions(dir + "/bin/mount", fs::perms::owner_all);
  struct Case {
    std::string spec;
    int code;
    std::string mounted;
  };
  for (const auto& c : std::vector<Case>{{"C:\\", 0, "--bind " + dir + "/root/c/ /target\n"},
                                         {"c:", 0, "--bind " + dir + "/root/c /target\n"},
                                         {"C:\\Program Files\\res", 0, "--bind " + dir + "/root/c/Program Files/res /target\n"},
                                         {"C:\\Program Files\\gone", 32, ""},
                                         {"C:\\..\\..", 32, ""},
                                         {"D:", 32, ""},
                                         {"/dev/sda", 32, ""}}) {
    SCOPED_TRACE(c.spec);
    fs::remove(dir + "/mounted");
    base::Command sh("/bin/sh", {dir + "/mount.drvfs", c.spec, "/target"});
    sh.Env = {"PATH=" + dir + "/bin"};
    sh.Run().IgnoreError();
    EXPECT_EQ(sh.ExitCode(), c.code);
    EXPECT_EQ(ReadAll(dir + "/mounted"), c.mounted);
  }
  fs::remove_all(dir);
}

TEST(AutomountRootTest, FromWslConf) {
  struct Case {
    std::string conf;
    std::optional<std::string> root;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/mnt/"},
           {"[automount]\nroot = /mnt/host/\n", "/mnt/host/"},
           {"# comment\n[automount]\n  root=\"/mnt/host\"  \nenabled = true\n", "/mnt/host/"},
           {"[network]\nroot = /elsewhere/\n", "/mnt/"},
           {"[automount]\nenabled = false\n", std::nullopt},
       }) {
    EXPECT_EQ(AutomountRoot(c.conf), c.root) << c.conf;
  }
}

TEST_F(WslTest, VersionAndStatusNameTheKernel) {
  struct Case {
    const char* flag;
    const char* line;
  };
  for (auto& c : {Case{"--version", "WSL version: 2.1.5.0\r\n"}, Case{"--version", "\r\nKernel version: "},
                  Case{"--status", "Default Version: 2\r\nKernel version: "}}) {
    Outcome r = Say({c.flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr(c.line)) << c.flag;
  }
}

TEST_F(WslTest, DisksAreAttachedAndDetached) {
  fs::create_directories(dir_ + "/disks");
  ASSERT_FALSE(windows::vhdx::Create(dir_ + "/disks/data.vhdx", 3145728));
  std::ofstream(dir_ + "/disks/text.vhdx") << "not a disk";
  struct Step {
    std::vector<std::string> args;
    int code;
    const char* out;
  };
  for (auto& s : std::vector<Step>{
           {{"--mount", dir_ + "/disks/data.vhdx", "--vhd", "--bare"}, 0, "The operation completed successfully."},
           {{"--mount", "--bare", "--vhd", dir_ + "/disks/data.vhdx"}, 255, "0x80040312"},
           {{"--mount", "--bare", "--vhd", dir_ + "/disks/missing.vhdx"}, 255, "ERROR_FILE_NOT_FOUND"},
           {{"--mount", "--bare", "--vhd", dir_ + "/disks/text.vhdx"}, 255, "0x80070570"},
           {{"--mount", dir_ + "/disks/data.vhdx"}, 255, "--help"},
           {{"--unmount", dir_ + "/disks/text.vhdx"}, 255, "ERROR_FILE_NOT_FOUND"},
           {{"--unmount", dir_ + "/disks/data.vhdx"}, 0, "The operation completed successfully."},
           {{"--unmount", dir_ + "/disks/data.vhdx"}, 255, "ERROR_FILE_NOT_FOUND"},
       }) {
    Outcome r = Say(s.args);
    EXPECT_EQ(r.code, s.code) << base::Join(s.args, " ");
    EXPECT_THAT(r.out, HasSubstr(s.out)) << base::Join(s.args, " ");
  }
  // A bare name resolves against the working folder.
  ASSERT_EQ(Say({"--mount", "--bare", "--vhd", dir_ + "/disks/data.vhdx"}).code, 0);
  base::Command cmd(NORVAK_WSL_PATH, {"--unmount", "data.vhdx"});
  cmd.Env = {"NORVAK_WSL_DIR=" + dir_ + "/wsl"};
  cmd.Dir = dir_ + "/disks";
  EXPECT_FALSE(cmd.Run());
  EXPECT_EQ(Say({"--unmount", dir_ + "/disks/data.vhdx"}).code, 255);
}

TEST_F(WslTest, UpdateRaisesTheInstalledVersion) {
  auto write = [&](const char* file, const char* text) { std::ofstream(dir_ + "/wsl/" + file) << text; };
  fs::create_directories(dir_ + "/wsl");
  write("wsl-version", "none");
  write("kernel-version", "5.10.16.3-microsoft-standard");
  EXPECT_THAT(Say({"--version"}).out, HasSubstr("--help"));
  EXPECT_THAT(Say({"--status"}).out, HasSubstr("Kernel version: 5.10.16.3-microsoft-standard\r\n"));
  EXPECT_EQ(Say({"--update", "--web-download"}).code, 255);
  write("update-fails", "1");
  EXPECT_THAT(Say({"--update"}).out, HasSubstr("E_FAIL"));
  write("update-fails", "0");
  Outcome updated = Say({"--update"});
  EXPECT_EQ(updated.code, 0) << updated.out;
  EXPECT_THAT(Say({"--version"}).out, HasSubstr("WSL version: 2.3.26.0\r\n"));
  EXPECT_EQ(Say({"--update", "--web-download"}).code, 0);
}

// The process's own environment names the test's folders for the in-process readers.
class ScopedFolders {
 public:
  explicit ScopedFolders(const std::string& dir) {
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    setenv("NORVAK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  }
  ~ScopedFolders() {
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("NORVAK_REGISTRY_DIR");
  }
};

TEST_F(WslTest, RegistryKeysAndShareFollowTheDistributions) {
  ScopedFolders folders(dir_);
  ASSERT_NO_FATAL_FAILURE(Import("alpha"));
  ASSERT_NO_FATAL_FAILURE(Import("beta", "1"));
  const std::string lxss = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  auto subkeys = platform::ReadSubKeyNames(platform::RegistryRoot::CurrentUser, lxss);
  ASSERT_TRUE(subkeys.ok());
  ASSERT_EQ(subkeys->size(), 2u);
  std::map<std::string, std::string> base_paths;
  for (auto& k : *subkeys) {
    auto key = platform::OpenKey(platform::RegistryRoot::CurrentUser, lxss + "\\" + k);
    ASSERT_TRUE(key.ok());
    base_paths[*key->GetStringValue("DistributionName")] = *key->GetStringValue("BasePath");
    EXPECT_EQ(*key->GetIntegerValue("Version"), *key->GetStringValue("DistributionName") == "beta" ? 1u : 2u);
  }
  EXPECT_EQ(base_paths["alpha"], dir_ + "/installs/alpha");
  auto def = platform::OpenKey(platform::RegistryRoot::CurrentUser, lxss)->GetStringValue("DefaultDistribution");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*platform::OpenKey(platform::RegistryRoot::CurrentUser, lxss + "\\" + *def)->GetStringValue("DistributionName"),
            "alpha");

  // The share reads a stopped distribution's layers and a running one's root; it stays inside.
  EXPECT_EQ(*platform::ReadWslShareFile(R"(\\wsl$\alpha\etc\passwd)"), ReadAll(dir_ + "/image/etc/passwd"));
  ASSERT_EQ(Wsl({"-d", "alpha", "-e", "sh", "-c", "echo 1.2 > /etc/kindling_version"}).code, 0);
  EXPECT_EQ(*platform::ReadWslShareFile("//wsl$/alpha/etc/kindling_version"), "1.2\n");
  ASSERT_EQ(Say({"--terminate", "alpha"}).code, 0);
  EXPECT_EQ(*platform::ReadWslShareFile("//wsl.localhost/alpha/etc/kindling_version"), "1.2\n");
  EXPECT_EQ(*platform::ReadWslShareFile("//wsl$/alpha/root/../../../etc/passwd"),
            ReadAll(dir_ + "/image/etc/passwd"));
  for (const char* missing : {"//wsl$/alpha/etc/none", "//wsl$/gamma/etc/passwd", "//wsl$/../etc/passwd"}) {
    auto r = platform::ReadWslShareFile(missing);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << missing << ": " << r.error().Message();
  }
  EXPECT_FALSE(platform::ReadWslShareFile("C:/etc/passwd").ok());

  // Unregistering removes the distribution's key and moves the default.
  ASSERT_EQ(Say({"--unregister", "alpha"}).code, 0);
  subkeys = platform::ReadSubKeyNames(platform::RegistryRoot::CurrentUser, lxss);
  ASSERT_EQ(subkeys->size(), 1u);
  EXPECT_EQ(*platform::OpenKey(platform::RegistryRoot::CurrentUser, lxss)->GetStringValue("DefaultDistribution"),
            (*subkeys)[0]);
}

}  // namespace
}  // namespace norvak::wsl
