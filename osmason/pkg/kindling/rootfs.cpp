#include "osmason/pkg/kindling/rootfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include "base/task.h"

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/common/isocache/isocache.h"
#include "platform/beneath.h"

namespace norvak::osmason::kindling {
namespace {

namespace fs = std::filesystem;

logger::ComponentLogger log() { return logger::ComponentLogger(logger::ProcessLogger()); }

constexpr unsigned long kBindRec = MS_BIND | MS_REC;
constexpr unsigned long kSharedRec = MS_SHARED | MS_REC;
constexpr unsigned long kTmpfsFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RELATIME;  // 0x20000e
constexpr unsigned long kShmFlags = MS_NOSUID | MS_NODEV | MS_NOATIME;                  // 0x406

base::Error mkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::PathErrno("mkdir", path, ec.value());
  chmod(path.c_str(), mode);
  return {};
}

base::Error mountCall(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                      const char* data) {
  if (mount(source.empty() ? nullptr : source.c_str(), target.c_str(), type, flags, data) != 0) {
    return base::PathErrno("mount", target, errno);
  }
  return {};
}

// The tool's command line and what it printed go into the error, for corehost's log.
base::Error runTool(const std::string& name, const std::vector<std::string>& args) {
  base::Command cmd(name, args);
  auto [out, err] = cmd.CombinedOutput();
  if (!err) return {};
  return base::Wrap(err, base::Sprintf("%s: %s", name + " " + base::Join(args, " "), out));
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Binds source recursively at target inside root.
base::Error mountInsidePivot(const std::string& root, const std::string& source, const std::string& target) {
  const std::string at = (fs::path(root) / fs::path(target).relative_path()).string();
  if (auto err = mkdirAll(at, 0755)) return base::Wrap(err, base::Sprintf("making directory %s", at));
  if (auto err = mountCall(source, at, nullptr, kBindRec, nullptr)) {
    return base::Wrap(err, base::Sprintf("mounting %s to %s", source, at));
  }
  return {};
}

base::Error mountOverlayfs(const Layout& l, const std::string& lower, const std::string& target) {
  if (auto err = mkdirAll(l.RootfsUpper, 0755)) return base::Wrap(err, "mkdirAll " + l.RootfsUpper);
  if (auto err = mkdirAll(l.RootfsWork, 0755)) return base::Wrap(err, "mkdirAll " + l.RootfsWork);
  base::Command cmd("mount", {"-t", "overlay", "overlay", "-o",
                              base::Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", lower, l.RootfsUpper, l.RootfsWork),
                              target});
  auto [out, err] = cmd.CombinedOutput();
  if (err) return base::Errorf("mount overlayfs: %s: %s", err, out);
  return {};
}

base::Error useOldVersionPack(const std::string& old, const std::string& data) {
  std::error_code ec;
  bool exists = fs::exists(old, ec);
  if (ec) return base::Wrap(base::PathErrno("stat", old, ec.value()), "using old version pack");
  if (!exists) {
    log().Info("no old version pack detected");
    return {};
  }
  log().Infof("old version pack detected at %s", old);
  if (auto err = mountCall(old, data, nullptr, kBindRec, nullptr)) {
    return base::Wrap(err, base::Sprintf("binding %s to %s", old, data));
  }
  if (auto err = mountCall("", data, nullptr, MS_SHARED, nullptr)) {
    return base::Wrap(err, base::Sprintf("making %s shared", data));
  }
  return {};
}

}  // namespace

base::Error ensureDriveMounted(const std::string& folder, char letter) {
  if (auto err = mkdirAll(folder, 0755)) return base::Wrap(err, "mkdir " + folder);
  return runTool("mount", {"-t", "drvfs", std::string(1, letter) + ":\\", folder, "-o", "noatime"});
}

base::Error mountIso(const base::Context& ctx, const Layout& l, const std::string& dataRoot,
                     const std::string& isoPath, const std::string& target) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, "kindling.mountIso");
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } endSpan{span};
  if (isoPath.size() < 2) return base::Errorf("parsing host path %s", isoPath);
  const std::string drive = l.HostDrives + "/" + isoPath[1];
  if (auto err = ensureDriveMounted(drive, isoPath[1])) return err;
  // The drive is needed only for the copy into the cache.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_FORCE | MNT_DETACH); }
  } unmount{drive};

  const std::string iso = l.HostDrives + isoPath;
  // Used as read: a digest file with anything but the 64 characters never matches.
  auto digest = readFile(iso + ".sha256");
  if (!digest.ok()) return base::Wrap(digest.error(), base::Sprintf("reading %s.sha256", isoPath));
  const std::string cacheRoot = dataRoot + "/isocache";
  if (auto err = mkdirAll(cacheRoot, 0755)) return err;
  auto cached = common::isocache::Cache(cacheRoot).Copy(iso, *digest);
  if (!cached.ok()) return cached.error();
  if (auto err = mkdirAll(target, 0755)) return base::Wrap(err, "mkdir " + target);
  return runTool("mount", {"-o", "ro,exec", *cached, target});
}

namespace {

// The image and the data disk under its cached copy are fresh loop devices at every run, so
// init would read itself page by page as it starts, each fault a trip through both: 30 ms from
// its exec to its first line, where a read of the whole file takes 10 and leaves it in memory.
// Read while the root is finished and the VM's namespaces made. The kernel's read-ahead advice
// brings in only its first 2.5 MB.
void warmInit(const std::string& image) {
  int root = open(image.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  int fd = platform::OpenInRoot(root, "init", O_RDONLY);
  close(root);
  if (fd < 0) return;  // a help, not a need: init reads what is missing itself
  base::ProcessTasks().Go("warming init", [fd](const base::Context& ctx) {
    std::vector<char> buf(1 << 20);
    while (!ctx.IsDone() && read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  });
}

}  // namespace

base::Error mountBaseImage(const base::Context& ctx, const Layout& l, const std::string& dataRoot,
                           const RunOptions& o) {
  if (auto err = mkdirAll(l.Root, 0755)) return base::Wrap(err, "rootfs mkdirall(dir)");
  if (auto err = mountIso(ctx, l, dataRoot, o.baseImagePath, l.RootRO)) {
    return base::Wrap(err, base::Sprintf("mounting base image %s on %s", o.baseImagePath, l.RootRO));
  }
  warmInit(l.RootRO);
  return {};
}

base::Error setupRootFS(const Layout& l, const std::string& dataRoot) {
  if (auto err = mountOverlayfs(l, l.RootRO, l.Root)) {
    return base::Wrap(err, base::Sprintf("mounting overlayfs %s on %s", l.RootRO, l.Root));
  }
  const std::string data = dataRoot + "/data";
  if (auto err = mkdirAll(data, 0755)) return base::Wrap(err, "rootfs mkdirall " + data);
  if (auto err = useOldVersionPack(dataRoot + "/version-pack-data/community", data)) {
    return base::Wrap(err, "upgrading from version-pack-data-community to " + data);
  }
  return wsl2Mounts(l, data);
}

base::Error wsl2Mounts(const Layout& l, const std::string& data) {
  const std::string& root = l.Root;
  std::vector<base::Error> errs;
  auto row = [&](base::Error err) { errs.push_back(std::move(err)); };
  auto mountRow = [&](const std::string& source, const std::string& target, const char* type, unsigned long flags,
                      const char* options) {
    if (auto err = mountCall(source, target, type, flags, options)) {
      row(base::Wrap(err, base::Sprintf("mounting %s to %s", source.empty() ? std::string("none") : source, target)));
    }
  };
  // /mnt becomes a mount point of its own once, so that it can be shared: the bind of an
  // earlier run stays (it is what the published folders hang on), and binding again at every
  // start would stack one more copy of everything below /mnt each time.
  auto table = mountinfo::Read();
  if (!table.ok() || !table->contains(l.Mnt)) mountRow(l.Mnt, l.Mnt, nullptr, kBindRec, nullptr);
  mountRow("", l.Mnt, nullptr, kSharedRec, nullptr);
  row(mountInsidePivot(root, l.Mnt, "mnt"));
  mountRow("", root + "/mnt", nullptr, kSharedRec, nullptr);
  mountRow("tmpfs", root + "/run", "tmpfs", kTmpfsFlags, "size=10%,mode=755");
  mountRow("tmpfs", root + "/var", "tmpfs", kTmpfsFlags, "size=50%,mode=755");
  row(mountInsidePivot(root, l.Mnt, "/run/desktop/mnt"));
  mountRow("", root + "/run/desktop/mnt", nullptr, kSharedRec, nullptr);
  if (auto err = mkdirAll(root + "/run/shm", 0777)) row(err);
  mountRow("tmpfs", root + "/run/shm", "tmpfs", kShmFlags, nullptr);
  row(mountInsidePivot(root, l.Dev, "/dev"));
  row(mountInsidePivot(root, data, "/var/lib"));
  // Data of the legacy data distribution is reachable only as the VM's /var/lib from now on.
  if (!base::HasPrefix(data, l.DataDisk) && umount2(data.c_str(), MNT_FORCE | MNT_DETACH) != 0) {
    row(base::Wrap(base::PathErrno("unmount", data, errno), base::Sprintf("unmounting %s", data)));
  }
  row(mountInsidePivot(root, l.GuestServices, "/run/guest-services"));
  row(mountInsidePivot(root, l.HostServices, "/run/host-services"));
  row(mountInsidePivot(root, l.Telemetry, "/run/telemetry"));
  if (isDir(l.UsrLibWsl)) row(mountInsidePivot(root, l.UsrLibWsl, "/usr/lib/wsl"));
  if (isDir(l.LibModules)) row(mountInsidePivot(root, l.LibModules, "/lib/modules"));
  return base::Join(std::move(errs));
}

base::Error mountOrRemount(const mountinfo::Table& table, const std::string& source, const std::string& target) {
  if (table.contains(target) && umount2(target.c_str(), MNT_FORCE | MNT_DETACH) != 0) {
    return base::Wrap(base::PathErrno("unmount", target, errno), "unmounting " + target);
  }
  if (auto err = mkdirAll(target, 0755)) return base::Wrap(err, "mkdirAll " + target);
  if (auto err = mountCall(source, target, nullptr, MS_BIND, nullptr)) return base::Wrap(err, "mounting " + target);
  return {};
}

base::Error enableIPForwarding() {
  if (auto err = runTool("sysctl", {"-w", "net.ipv4.ip_forward=1"})) {
    return base::Wrap(err, "sysctl -w net.ipv4.ip_forward=1");
  }
  return {};
}

base::Result<int> prepareNetworking() {
  // A network namespace belongs to a thread: this one is made on a thread of its own, which
  // ends with it, so no other work of the process ever runs inside.
  base::Result<int> out = base::Error::New("not made");
  base::Task("engine netns", [&] {
    if (unshare(CLONE_NEWNET) != 0) {
      out = base::Wrap(base::Errno(errno), "creating engine netns");
      return;
    }
    int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) out = base::Wrap(base::Errno(errno), "creating engine netns");
    else out = fd;
  }).Join();
  return out;
}

}  // namespace norvak::osmason::kindling
