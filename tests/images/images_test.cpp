// The images the build makes for the product's Linux side, opened as the product opens them:
// each distribution's archive unpacked and each ISO's file system mounted read-only, as the
// root of a chroot in a mount namespace of the test's own. Their programs run there with
// nothing but what the image holds; nothing of this machine is in them but the programs that
// run there, their libraries and their data; each ISO's digest file is what the ISO cache reads.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "platform/env_testing.h"
// The shims image the VM installs, pinned by its digest (written by the build).
#include "wasm_shims.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;

const std::string kImages = NORVAK_VM_IMAGES_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Ran {
  std::string output;
  int code;
};

// Mounts the image read-only at a place of this test (an unpacked archive's folder is bound
// onto itself), then runs argv: chrooted into it, or with "{}" standing for the mount point.
// The mount namespace ends with the command, and the mount with it.
class Opened {
 public:
  explicit Opened(const std::string& name) {
    distribution_ = name.ends_with(".tar");
    if (distribution_) {
      source_ = mount_ = dir_.Join("root");
      fs::create_directories(mount_);
      base::Command tar("tar", {"-xpf", kImages + "/" + name, "-C", mount_, "--numeric-owner"});
      auto [out, err] = tar.CombinedOutput();
      EXPECT_FALSE(err) << out;
      options_ = "bind,ro";
    } else {
      source_ = kImages + "/" + name;
      mount_ = dir_.Join("mnt");
      fs::create_directories(mount_);
      options_ = "ro,exec";  // as kindling mounts an ISO of the cache
    }
  }

  Ran Run(std::vector<std::string> argv, bool chroot = true) {
    for (auto& a : argv) a = base::ReplaceAll(a, "{}", mount_);
    // A distribution has its /proc from WSL; the VM's root has none until init mounts it.
    std::string proc = distribution_ ? R"(mount -t proc proc "$3/proc" || exit 99; )" : "";
    std::vector<std::string> args = {"--mount", "--propagation", "private", "--fork", "--pid", "/bin/sh", "-c",
                                     R"(mount -o "$2" "$1" "$3" || exit 99; )" + proc + "shift 3; " +
                                         std::string(chroot ? R"(exec chroot "$0" "$@")" : R"(exec "$@")"),
                                     mount_, source_, options_, mount_};
    args.insert(args.end(), argv.begin(), argv.end());
    base::Command cmd("unshare", args);
    // The image's own programs find their tools through the image's folders.
    cmd.Env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
    std::string out = cmd.CombinedOutput().first;
    return {out, cmd.ExitCode()};
  }

  // Every path of the image with its kind (f file, l link, d folder), one a line.
  std::vector<std::string> Files() {
    auto ran = Run({"find", "{}", "-xdev", "-mindepth", "1", "-printf", "%P %y\n"}, false);
    EXPECT_EQ(0, ran.code) << ran.output;
    std::vector<std::string> out;
    for (auto& line : base::Split(ran.output, "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  platform::testing::TempDir dir_;
  std::string source_, mount_, options_;
  bool distribution_ = false;
};

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the images needs root";
  }
};

// The tools kindling and the data disk's set-up run in the system distribution, each answering
// from the image alone.
TEST_F(ImagesTest, SystemDistributionRunsItsTools) {
  Opened root("kindling.tar");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"mount", "--version"}, "mount from util-linux"},
      {{"umount", "--version"}, "umount from util-linux"},
      {{"blkid", "-V"}, "blkid from util-linux"},
      {{"sysctl", "-V"}, "sysctl from procps-ng"},
      {{"unshare", "--help"}, "--kill-child"},
      {{"mkfs.ext4", "-V"}, "mke2fs"},
      // The data disk's formatter is run by this path, and finds mkfs.ext4 beside it.
      {{"/sbin/mkfs", "-V"}, "mkfs from util-linux"},
      {{"/bin/sh", "-c", "echo shell runs"}, "shell runs"},
      {{"/usr/local/bin/kindling", "version"}, "post-4.31"},
  };
  for (const auto& c : cases) {
    auto ran = root.Run(c.argv);
    EXPECT_EQ(0, ran.code) << base::Join(c.argv, " ") << ": " << ran.output;
    EXPECT_NE(std::string::npos, ran.output.find(c.want)) << base::Join(c.argv, " ") << ": " << ran.output;
  }
}

// The archive as the provisioner deploys it: imported through the host's WSL command, the
// distribution then runs the tools in its own root.
TEST_F(ImagesTest, SystemDistributionImportedThroughTheWslCommand) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_WSL_DIR", dir.Join("wsl"));
  env.Set("NORVAK_FOLDERS_ROOT", dir.Join("root"));
  env.Set("NORVAK_DRIVES_DIR", dir.Join("drives"));
  env.Unset("NORVAK_REGISTRY_DIR");
  auto wsl = [](std::vector<std::string> args) {
    base::Command cmd(NORVAK_WSL_PATH, std::move(args));
    std::string out = cmd.CombinedOutput().first;
    return Ran{out, cmd.ExitCode()};
  };
  auto imported = wsl({"--import", "norvak-desktop", dir.Join("distro"), kImages + "/kindling.tar"});
  ASSERT_EQ(0, imported.code) << imported.output;
  auto mount = wsl({"-d", "norvak-desktop", "-u", "root", "-e", "mount", "--version"});
  EXPECT_EQ(0, mount.code) << mount.output;
  EXPECT_NE(std::string::npos, mount.output.find("mount from util-linux")) << mount.output;
  auto name = wsl({"-d", "norvak-desktop", "-u", "root", "-e", "/bin/sh", "-c", "echo $WSL_DISTRO_NAME; test -d /mnt/host"});
  EXPECT_EQ(0, name.code) << name.output;
  EXPECT_EQ("norvak-desktop\n", name.output);
  auto gone = wsl({"--unregister", "norvak-desktop"});
  EXPECT_EQ(0, gone.code) << gone.output;
}

// Every program of our own in each image loads all its libraries from the image.
TEST_F(ImagesTest, OwnProgramsResolveTheirLibraries) {
  for (const char* name : {"kindling.tar", "storewell.tar", "norvak-desktop.iso"}) {
    Opened root(name);
    std::vector<std::string> programs;
    for (const auto& line : root.Files()) {
      if (line.starts_with("opt/norvak/bin/") && line.ends_with(" f")) programs.push_back("/" + line.substr(0, line.size() - 2));
    }
    if (std::string(name) == "norvak-desktop.iso") {
      EXPECT_NE(programs.end(), std::find(programs.begin(), programs.end(), "/opt/norvak/bin/init"));
      programs.push_back("/init");
    }
    for (const auto& p : programs) {
      // A static program loads no library: the loader has nothing to list.
      auto headers = root.Run({"readelf", "--program-headers", "{}" + p}, false);
      ASSERT_EQ(0, headers.code) << name << " " << p << ": " << headers.output;
      if (headers.output.find("Requesting program interpreter") == std::string::npos) continue;
      auto ran = root.Run({"/lib64/ld-linux-x86-64.so.2", "--list", p});
      EXPECT_EQ(0, ran.code) << name << " " << p << ": " << ran.output;
      EXPECT_EQ(std::string::npos, ran.output.find("not found")) << name << " " << p << ": " << ran.output;
    }
  }
}

// The base image's start of the engine: the start script's shell, and every program of the
// engine that init's tasks and the engine daemon start.
TEST_F(ImagesTest, BaseImageHoldsTheEngine) {
  Opened root("norvak-desktop.iso");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"podman", "--version"}, "podman version"},
      {{"containerd", "--version"}, "containerd"},
      {{"containerd-shim-runc-v2", "-v"}, "containerd-shim-runc-v2"},
      {{"runc", "--version"}, "runc version"},
      {{"conmon", "--version"}, "conmon version"},
      // The legacy tables: a stopped container's rules go without a kernel commit each.
      {{"iptables", "--version"}, "(legacy)"},
      {{"ip6tables", "--version"}, "(legacy)"},
      {{"iptables-save", "--version"}, "(legacy)"},
      {{"iptables-restore", "--version"}, "(legacy)"},
      {{"/usr/lib/podman/netavark", "--version"}, "netavark"},
      {{"/usr/lib/podman/aardvark-dns", "--version"}, "aardvark-dns"},
      {{"/usr/libexec/podman/catatonit", "--version"}, "catatonit"},
      {{"/bin/bash", "-n", "/usr/local/bin/start-norvak"}, ""},
      {{"/bin/bash", "-c", "test -d /parent-distro"}, ""},
      // The shims' image holds the manifest the lifecycle server is pinned to.
      {{"/bin/bash", "-c", std::string("test -f ") + osmason::init::wasm::kShippedShimsLayout + "/blobs/sha256/" +
                               std::string(osmason::init::wasm::kShippedShimsImage).substr(
                                   std::string(osmason::init::wasm::kShippedShimsImage).find("sha256:") + 7)},
       ""},
      // Started as init starts it, before any /proc: our libraries load without $ORIGIN.
      {{"/usr/local/bin/norvakd", "--no-such-flag"}, "norvakd: unknown flag: --no-such-flag"},
  };
  for (const auto& c : cases) {
    auto ran = root.Run(c.argv);
    // The daemon refuses the flag.
    bool version_usage = c.argv[0] == "/usr/local/bin/norvakd";
    if (!version_usage) {
      EXPECT_EQ(0, ran.code) << base::Join(c.argv, " ") << ": " << ran.output;
    }
    EXPECT_NE(std::string::npos, ran.output.find(c.want)) << base::Join(c.argv, " ") << ": " << ran.output;
  }
  // /init is our init, through the programs folder.
  auto ran = root.Run({"readlink", "{}/init"}, false);
  EXPECT_EQ("opt/norvak/bin/init\n", ran.output);
  // Names go to the VM's own DNS server, which init's run configuration names.
  ran = root.Run({"readlink", "{}/etc/resolv.conf"}, false);
  EXPECT_EQ("../run/resolvconf/resolv.conf\n", ran.output);
  // The mount table's targets, empty: what the distribution mounts there is all they hold.
  for (const char* dir : {"parent-distro", "mnt", "run", "var", "dev", "proc", "sys", "tmp"}) {
    ran = root.Run({"find", "{}/" + std::string(dir), "-mindepth", "1"}, false);
    EXPECT_EQ(0, ran.code) << dir << ": " << ran.output;
    if (std::string(dir) != "run" && std::string(dir) != "var") {
      EXPECT_EQ("", ran.output) << dir;
    }
  }
}

// Nothing of this machine is in an image but what the image's programs need: the allowed paths
// are ours, the programs named for that image, their libraries and their data folders.
TEST_F(ImagesTest, NoOtherFileOfThisMachine) {
  const std::vector<std::string> ours = {
      "opt/norvak/bin/*", "opt/norvak/lib/*", "etc/passwd", "etc/group", "etc/hosts", "etc/nsswitch.conf",
      "etc/os-release", "etc/mtab", "bin", "sbin", "lib", "lib64", "usr/lib64/ld-linux-x86-64.so.2",
      "usr/lib/x86_64-linux-gnu/*.so*", "usr/bin/sh", "usr/bin/dash"};
  struct Case {
    std::string image;
    std::vector<std::string> allowed;
  } cases[] = {
      {"kindling.tar",
       {"usr/local/bin/kindling", "usr/bin/netferry", "guestlink", "usr/bin/mount", "usr/bin/umount", "usr/bin/unshare",
        "usr/sbin/sysctl", "usr/sbin/blkid", "usr/sbin/mkfs.ext4", "usr/sbin/mke2fs", "usr/sbin/mkfs", "etc/mke2fs.conf",
        "etc/wsl.conf", "etc/kindling_version"}},
      {"storewell.tar", {"storewell"}},
      {"norvak-desktop.iso",
       {"init", "usr/local/bin/norvakd", "usr/local/bin/start-norvak", "etc/containerd/containerd.toml", "etc/shadow",
        "etc/resolv.conf", "etc/ssl/certs/ca-certificates.crt", "etc/norvak/engine-start-files",
        "usr/bin/bash", "usr/bin/podman", "usr/bin/conmon", "usr/bin/containerd", "usr/bin/containerd-shim-runc-v2",
        "usr/sbin/runc", "usr/sbin/ip*tables*", "usr/sbin/xtables-legacy-multi",
        "usr/lib/cni/*", "usr/lib/podman/netavark", "usr/lib/podman/aardvark-dns", "usr/share/containers/*",
        "usr/libexec/podman/catatonit", "usr/bin/catatonit",
        "etc/containers/*", "usr/lib/x86_64-linux-gnu/xtables/*",
        // The file-share helper and what it runs.
        "usr/sbin/mount.selfowner", "usr/bin/mount", "usr/bin/mkdir", "usr/bin/tr",
        // The swap file init makes on a VM that is not WSL's.
        "usr/bin/truncate", "usr/bin/fallocate", "usr/sbin/mkswap",
        // The single-node cluster's files, the links into its binary cache, and the cp its start runs.
        "etc/kubeadm/*", "usr/bin/kube*", "usr/bin/cri*", "usr/bin/cp",
        // The registry hosts the container-node cluster's nodes mount.
        "etc/kubox/hosts.toml",
        // The development environments' agent and the search it runs.
        "usr/bin/workguest", "usr/bin/find",
        // The emulator dispatcher's shim and the probe of its registration check.
        "usr/bin/emushim", "usr/bin/greetprobe",
        // The WebAssembly shims' image, which the lifecycle server installs from.
        "opt/norvak/images/wasm-shims/*"}},
      {"norvak-wsl-cli.iso", {}},
  };
  for (const auto& c : cases) {
    Opened root(c.image);
    auto files = root.Files();
    EXPECT_FALSE(files.empty()) << c.image;
    for (const auto& line : files) {
      auto blank = line.rfind(' ');
      std::string path = line.substr(0, blank), kind = line.substr(blank + 1);
      if (kind == "d") {
        // Folders carry nothing of this machine by themselves; these must not be there at all.
        for (const char* never : {"home", "etc/ssh", "etc/sudoers.d", "usr/share/doc"}) {
          EXPECT_NE(never, path) << c.image;
        }
        continue;
      }
      // The networks this machine's engine made (tests make and remove them all the time).
      EXPECT_FALSE(path.starts_with("etc/containers/networks")) << c.image << " holds /" << path;
      bool allowed = false;
      for (const auto& list : {std::cref(ours), std::cref(c.allowed)}) {
        for (const auto& pattern : list.get()) allowed |= ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
      }
      if (c.image == "norvak-wsl-cli.iso") allowed = false;  // it holds no file at all yet
      EXPECT_TRUE(allowed) << c.image << " holds /" << path;
    }
    // Its /etc is its own, not this machine's.
    if (c.image != "norvak-wsl-cli.iso") {
      auto passwd = root.Run({"cat", "{}/etc/passwd"}, false);
      EXPECT_NE(readFile("/etc/passwd"), passwd.output) << c.image;
      EXPECT_NE(std::string::npos, passwd.output.find("root:x:0:0:")) << c.image;
      if (c.image == "norvak-desktop.iso") {
        auto shadow = root.Run({"cat", "{}/etc/shadow"}, false);
        EXPECT_NE(readFile("/etc/shadow"), shadow.output);
        EXPECT_NE(std::string::npos, shadow.output.find("root:*:")) << shadow.output;
      }
      auto release = root.Run({"cat", "{}/etc/os-release"}, false);
      EXPECT_NE(std::string::npos, release.output.find("NAME=\"Norvak Desktop\"")) << c.image;
    }
  }
}

// The digest file is what the ISO cache compares: exactly the 64 lower-case hex characters of
// the ISO's SHA-256, without a newline.
TEST_F(ImagesTest, DigestFilesMatch) {
  for (const char* name : {"norvak-desktop.iso", "norvak-wsl-cli.iso"}) {
    std::string digest = readFile(kImages + "/" + name + ".sha256");
    ASSERT_EQ(64u, digest.size()) << name << ": " << digest;
    for (char ch : digest) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << name << ": " << digest;
    base::Command sum("sha256sum", {kImages + "/" + name});
    auto [out, err] = sum.Output();
    ASSERT_FALSE(err) << out;
    EXPECT_EQ(digest, out.substr(0, 64)) << name;
  }
}

// An unchanged input keeps every byte of the images (the ISO cache keeps its copy); a changed
// program rebuilds the base image and its digest with it; the same inputs give the same bytes
// in another folder.
TEST(ImagesBuild, RebuiltOnlyWhenAnInputChanges) {
  platform::testing::TempDir dir;
  const std::string programs = dir.Join("programs"), out = dir.Join("out"), iso = out + "/norvak-desktop.iso";
  fs::create_directories(programs + "/bin");
  auto build = [&](const std::string& into) {
    base::Command cmd(NORVAK_VM_IMAGES_SCRIPT, {"--programs", programs, "--out", into});
    auto [output, err] = cmd.CombinedOutput();
    EXPECT_FALSE(err) << output;
    return output;
  };
  auto stamp = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return std::make_pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  };
  // A program an image cannot serve without fails the build with its name.
  fs::copy_file("/usr/bin/true", programs + "/bin/init");
  {
    base::Command cmd(NORVAK_VM_IMAGES_SCRIPT, {"--programs", programs, "--out", out});
    auto [output, err] = cmd.CombinedOutput();
    EXPECT_TRUE(err);
    EXPECT_NE(std::string::npos, output.find("kindling.tar: kindling is not built")) << output;
  }
  for (const char* p : {"kindling", "netferry", "guestlink", "storewell"}) fs::copy_file("/usr/bin/true", programs + "/bin/" + p);
  EXPECT_NE(std::string::npos, build(out).find("built norvak-desktop.iso"));
  // The installation's component versions carry the system distribution's own version.
  const std::string version = readFile(out + "/componentsVersion.json");
  base::Command tarVersion("tar", {"-xOf", out + "/kindling.tar", "./etc/kindling_version"});
  auto [inTar, tarErr] = tarVersion.Output();
  ASSERT_FALSE(tarErr);
  ASSERT_EQ(65u, inTar.size()) << inTar;
  EXPECT_EQ(version, "{\"KindlingVersion\": \"" + inTar.substr(0, 64) + "\"}\n");
  const std::string first = readFile(iso + ".sha256");
  const auto made = stamp(iso);

  EXPECT_EQ(std::string::npos, build(out).find("built")) << "nothing changed";
  EXPECT_EQ(made, stamp(iso));
  EXPECT_EQ(first, readFile(iso + ".sha256"));
  // Lost, the versions file is written again, with the same version.
  fs::remove(out + "/componentsVersion.json");
  build(out);
  EXPECT_EQ(version, readFile(out + "/componentsVersion.json"));

  build(dir.Join("again"));
  EXPECT_EQ(first, readFile(dir.Join("again/norvak-desktop.iso.sha256")));
  EXPECT_EQ(version, readFile(dir.Join("again/componentsVersion.json"))) << "the same tree gives the same version";
  base::Command cmp("cmp", {iso, dir.Join("again/norvak-desktop.iso")});
  EXPECT_FALSE(cmp.Run()) << "the same inputs give the same bytes";

  fs::copy_file("/usr/bin/false", programs + "/bin/init", fs::copy_options::overwrite_existing);
  auto rebuilt = build(out);
  EXPECT_NE(std::string::npos, rebuilt.find("built norvak-desktop.iso")) << rebuilt;
  EXPECT_EQ(std::string::npos, rebuilt.find("built kindling.tar")) << "kindling.tar holds no init: " << rebuilt;
  std::string digest = readFile(iso + ".sha256");
  EXPECT_NE(first, digest);
  base::Command sum("sha256sum", {iso});
  auto [summed, err] = sum.Output();
  EXPECT_EQ(digest, summed.substr(0, 64));
}

}  // namespace
}  // namespace norvak
