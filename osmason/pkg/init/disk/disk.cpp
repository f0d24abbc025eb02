/*
 * Prepares the VM's data disk and the folders that services need. Mount is the entry point: it
 * picks the disk, lets FormatDisk partition and format it if it is empty, lets Extend grow the
 * partition and file system if the disk has grown, mounts the first partition and then creates
 * directories, a dpkg link and a machine id. The order matters, because the resize works on an
 * unmounted partition, while folders below the mount point have to land on the mounted one.
 * Partitioning, formatting, checking and resizing are done by external tools run through RunTool.
 */
#include "osmason/pkg/init/disk/disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/disk/run.h"

namespace norvak::osmason::init::disk {

const base::Error ErrRebootRequired = base::Error::New("e2fsck fixed errors but requires a reboot");

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFeatures =
    "resize_inode,has_journal,extent,huge_file,flex_bg,uninit_bg,64bit,dir_nlink,extra_isize,^metadata_csum_seed,"
    "^orphan_file";

const char* kServiceDirs[] = {"/run/config/proxy",      "/run/desktop",        "/run/telemetry",
                              "/run/containerd",        "/var/lib/cni/conf",   "/var/lib/norvak",
                              "/var/lib/kubeadm",       "/var/lib/kubelet-plugins", "/var/lib/nfs/statd/sm",
                              "/var/lib/wasm/runtimes", "/var/lib/containerd", "/var/lib/norvak/stats",
                              "/var/lib/norvak/jfs"};

// True for names such as loop0, sr0 or ram1. False for vda, which has no digits, and for nvme0n1,
// whose first digit is followed by another letter, so both stay candidates for the data disk.
bool OnlyLettersThenDigits(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i == 0 || i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<ptrdiff_t>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries the automatic repair of -p first and falls back to -y, which answers yes to every
// question, when the first exit code settles nothing. force adds -f, which checks a file system
// even if it is marked as in order.
base::Error E2fsck(const base::Context& ctx, const Tools& t, const std::string& node, bool force) {
  auto args = [&](const char* mode) {
    std::vector<std::string> a = {mode, "-v"};
    if (force) a.push_back("-f");
    a.push_back(node);
    return a;
  };
  auto judge = [](const Ran& r) -> std::optional<base::Error> {
    if (!r.started) return base::Error::New("casting err to ExitError");
    // The exit code is a sum of bits: 1 means errors were corrected, 2 that the system should be
    // rebooted. So 0 and 1 pass, 2 and 3 ask for a reboot, and from 4 on nullopt leaves the
    // decision to the caller: a second run, then an error.
    if (r.code == 0 || r.code == 1) return base::Error{};
    if (r.code == 2 || r.code == 3) return ErrRebootRequired;
    return std::nullopt;
  };
  Ran first = RunTool(ctx, t.e2fsck, args("-p"));
  for (const auto& line : base::Split(first.output, "\n"))
    if (!line.empty()) Log().Info(line);
  if (auto v = judge(first)) return *v;
  Log().Warnf("e2fsck exited with code %d: %s", first.code, first.output);
  Ran second = RunTool(ctx, t.e2fsck, args("-y"));
  if (auto v = judge(second)) return *v;
  return base::Errorf("e2fsck exited with fatal error: %v", second.err);
}

// Decides whether FormatDisk may overwrite the disk, so it says true in one case only: blkid ran
// and exited with 2, its code for nothing found, and sfdisk could not dump a partition table. If
// blkid did not start, the disk counts as not empty.
base::Result<bool> IsEmptyDevice(const base::Context& ctx, const Tools& t, const std::string& disk) {
  Ran b = RunTool(ctx, t.blkid, {disk}, "", false);
  if (b.started && b.code == 0) {
    Log().Infof("%s has content. blkid returned: %s", disk, base::TrimSpace(b.output));
    return false;
  }
  if (b.started && b.code != 2)
    return base::Errorf("determining if %s was empty. blkid %s returned: %s (exitcode %d)", disk, disk, b.output,
                        b.code);
  if (RunTool(ctx, t.sfdisk, {"-d", disk}).err.ok()) {
    Log().Infof("Partition table found on device %s. Skipping.", disk);
    return false;
  }
  return b.started;
}

// The kernel makes a new partition's node a moment after the table is written.
base::Error WaitForNode(const base::Context& ctx, const std::string& node) {
  for (int i = 0; i < 60; ++i) {
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      ctx.WaitFor(std::chrono::seconds(1));
      return {};
    }
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err();
  }
  return base::Errorf("waiting for device %s", node);
}

base::Error FormatDisk(const base::Context& ctx, const Tools& t, const std::string& disk) {
  auto empty = IsEmptyDevice(ctx, t, disk);
  if (!empty.ok()) return empty.error();
  if (!*empty) {
    Log().Info("no disks require formatting");
    return {};
  }
  std::string part = FirstPartition(disk);
  Log().Infof("Creating partition %s", part);
  // On a blank disk, w stores the empty table that fdisk creates on start; the lone ; given to
  // sfdisk then asks for one partition with default start and size, which takes up the free space.
  if (Ran r = RunTool(ctx, t.fdisk, {disk}, "w\n"); r.err)
    return base::Errorf("running fdisk: %v\n%s", r.err, r.output);
  if (Ran r = RunTool(ctx, t.sfdisk, {"--quiet", disk}, ";\n"); r.err)
    return base::Errorf("running sfdisk: %v\n%s", r.err, r.output);
  if (auto err = WaitForNode(ctx, part)) return err;
  if (auto err = Format(ctx, part, t)) return err;
  Log().Infof("Partition %s successfully created!", part);
  return {};
}

// BLKGETSIZE counts 512-byte sectors, not bytes, which lets Extend compare the result with start
// plus size from sfdisk.
base::Result<int64_t> DeviceSize(const std::string& disk) {
  int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", disk, errno);
  unsigned long sectors = 0;
  int rc = ::ioctl(fd, BLKGETSIZE, &sectors);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Errno(e);
  return static_cast<int64_t>(sectors);
}

// Replaces the table with one whose single partition begins at the old start and, its size left
// empty, runs to the end of the disk. For start 2048 sfdisk reads "2048,,83;". The file system is
// found again only because start is unchanged.
base::Error CreatePartition(const base::Context& ctx, const Tools& t, const std::string& disk,
                            const std::string& node, int64_t start) {
  if (Ran r = RunTool(ctx, t.sfdisk, {"-q", "--delete", disk}); r.err)
    return base::Errorf("erasing partition table: %v", r.err);
  if (Ran r = RunTool(ctx, t.sfdisk, {"-q", disk}, base::Sprintf("%d,,83;\n", start)); r.err)
    return base::Errorf("creating partition table: %v", r.err);
  if (Ran r = RunTool(ctx, t.sfdisk, {"-A", disk, "1"}); r.err)
    return base::Errorf("making %s bootable: %v", disk, r.err);
  int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  // Makes the kernel take up the new size, without which resize2fs would still see the old one.
  // The call fails while a partition of the disk is in use, so this has to run before the mount.
  int rc = fd < 0 ? -1 : ::ioctl(fd, BLKRRPART);
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (rc != 0) return base::Errorf("re-reading partition using ioctl: %v", base::Errno(e));
  return WaitForNode(ctx, node);
}

// Disks with no table, or with a number of partitions other than one, are skipped and count as
// success.
base::Error Extend(const base::Context& ctx, const Tools& t, const std::string& disk) {
  Ran r = RunTool(ctx, t.sfdisk, {"-J", disk}, "", false);
  if (r.err) {
    Log().Infof("No partition table found on device %s. Skipping.", disk);
    return {};
  }
  auto table = ParsePartitionTable(r.output);
  if (!table.ok()) return base::Errorf("unmarshalling partition table from sfdisk: %v", table.error());
  // A table without partitions is left alone, like one with several.
  if (table->partitions.size() != 1) {
    Log().Infof("Disk %s has more than 1 partition. Skipping", disk);
    return {};
  }
  const Partition& p = table->partitions[0];
  if (p.type != "83") return base::Errorf("checking partition 1 on disk %s is a Linux Partition", disk);
  Log().Infof("performing an initial fsck of ext4 %s", p.node);
  auto began = std::chrono::steady_clock::now();
  if (auto err = E2fsck(ctx, t, p.node, false)) return base::Errorf("running initial e2fsck failed: %v", err);
  Log().Infof("initial fsck ran in %s",
              base::FormatDuration(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - began)));
  int64_t end = p.start + p.size;
  if (table->label == "gpt" && end == table->lastlba) {
    Log().Info("no free space on device to extend partition");
    return {};
  }
  if (table->label == "dos") {
    auto size = DeviceSize(disk);
    if (!size.ok()) return base::Errorf("converting total size from string to int: %v", size.error());
    // With start 2048 and size 202752 the end is 204800; on a device of 204800 sectors nothing is
    // left to gain, on one of 409600 the resize goes ahead.
    if (end == *size) {
      Log().Info("no free space on device to extend partition");
      return {};
    }
  }
  // resize2fs refuses an unmounted file system that has not been freshly checked, so this check is
  // forced.
  if (auto err = E2fsck(ctx, t, p.node, true)) return base::Errorf("e2fsck before resize failed: %v", err);
  if (auto err = CreatePartition(ctx, t, disk, p.node, p.start)) return err;
  if (Ran rr = RunTool(ctx, t.resize2fs, {p.node}); rr.err) return base::Errorf("running resize2fs: %v", rr.err);
  if (auto err = E2fsck(ctx, t, p.node, false)) return base::Errorf("e2fsck after resize failed: %v", err);
  Log().Infof("Successfully resized %s", disk);
  return {};
}

// An existing file is kept whatever it holds, so the id does not change once written. A new one is
// 16 random bytes written as 32 lower-case hex digits and a newline, without the dashes of a usual
// UUID.
base::Error EnsureUUIDPresent(const std::string& dir) {
  std::string path = dir + "/machine-id";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  uuid_t id;
  uuid_generate_random(id);
  std::string hex;
  for (unsigned char b : id) hex += base::Sprintf("%02x", b);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string line = hex + "\n";
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return base::Errorf("writing uuid to %s: %w", path, base::Errno(e));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string FirstPartition(const std::string& disk) {
  // Names that end in a digit take "p" before the partition number (loop0p1, nvme0n1p1).
  if (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') return disk + "p1";
  return disk + "1";
}

base::Result<std::string> FindReadWriteBlockDevice(const std::string& sysBlock) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(sysBlock, ec)) names.push_back(e.path().filename().string());
  if (ec) return base::Wrap(base::Errno(ec.value()), "reading " + sysBlock);
  // The directory comes in no fixed order, so sorting makes the choice repeatable: with vda
  // read-only and vdb and vdc writable, the answer is /dev/vdb.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (OnlyLettersThenDigits(n)) continue;
    std::ifstream in(sysBlock + "/" + n + "/ro");
    if (!in) return base::PathErrno("open", sysBlock + "/" + n + "/ro", errno ? errno : ENOENT);
    std::string ro((std::istreambuf_iterator<char>(in)), {});
    if (ro == "1\n") continue;
    return "/dev/" + n;
  }
  return base::Error::New("no RW block device found");
}

// Keys are matched without regard to case. Inside the table, a missing key or one of the wrong
// type reads as an empty string, 0 or no partitions rather than an error, so Extend leaves a disk
// without a partitions list alone.
base::Result<PartitionTable> ParsePartitionTable(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error::New("invalid partition table JSON");
  auto member = [](const nlohmann::json& obj, std::string_view key) -> const nlohmann::json* {
    if (!obj.is_object()) return nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (base::EqualFold(it.key(), key)) return &it.value();
    return nullptr;
  };
  auto str = [&](const nlohmann::json& o, std::string_view k) {
    const auto* v = member(o, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto num = [&](const nlohmann::json& o, std::string_view k) -> int64_t {
    const auto* v = member(o, k);
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
  };
  const auto* t = member(doc, "partitionTable");
  if (!t || !t->is_object()) return base::Error::New("no partition table");
  PartitionTable out;
  out.label = str(*t, "label");
  out.lastlba = num(*t, "lastlba");
  if (const auto* parts = member(*t, "partitions"); parts && parts->is_array())
    for (const auto& p : *parts) {
      if (!p.is_object()) return base::Error::New("partition is not an object");
      out.partitions.push_back({str(p, "node"), str(p, "type"), num(p, "start"), num(p, "size")});
    }
  return out;
}

base::Error Format(const base::Context& ctx, const std::string& device, const Tools& tools) {
  if (device.empty()) return base::Error::New("empty device string");
  Ran r = RunTool(ctx, tools.mkfs, {"-t", "ext4", "-F", "-G", "4096", "-O", kFeatures, device});
  if (r.err) return base::Errorf("running mkfs: %v\n%s", r.err, r.output);
  return {};
}

base::Error Mount(const base::Context& ctx, const Options& o) {
  auto began = std::chrono::steady_clock::now();
  // The local VM shares this machine's disks: without a disk made for it, its /var/lib stays
  // in its own root folder, as a WSL 2 distribution's does.
  bool noDisk = o.localVM && o.device.empty();
  if (noDisk) Log().Info("the local VM has no data disk of its own; /var/lib stays in its root folder");
  // A WSL 2 system and a local VM without a disk skip everything up to the mount and go straight
  // to the folders; elsewhere a named device wins over the search.
  if (!o.isWSL2 && !noDisk) {
    std::string disk = o.device;
    if (disk.empty()) {
      auto found = FindReadWriteBlockDevice(o.sysBlock);
      if (!found.ok()) return base::Errorf("mounting read write disk: listing drives: %w", found.error());
      disk = *found;
    }
    if (auto err = FormatDisk(ctx, o.tools, disk)) return base::Errorf("mounting read write disk: formatting: %w", err);
    if (auto err = Extend(ctx, o.tools, disk)) return base::Errorf("mounting read write disk: extending: %w", err);
    std::error_code ec;
    stdfs::create_directories(o.mountPoint, ec);
    if (ec)
      return base::Errorf("mounting read write disk: creating mountpoint %s: %w", o.mountPoint, base::Errno(ec.value()));
    std::string part = FirstPartition(disk);
    base::Error err = o.mount ? o.mount(part, o.mountPoint)
                              : (::mount(part.c_str(), o.mountPoint.c_str(), "ext4", 0, "discard") == 0
                                     ? base::Error{}
                                     : base::Errno(errno));
    if (err) return base::Wrap(err, "mounting read write disk");
  }
  for (const char* dir : kServiceDirs) {
    std::error_code ec;
    stdfs::create_directories(o.root + dir, ec);
    // create_directories is subject to the umask, so the mode is set again; that covers the last
    // folder of the path, not parents created along the way.
    if (!ec) ::chmod((o.root + dir).c_str(), 0755);
    if (ec)
      return base::Errorf("creating directories for services: creating directory %s: %w", dir,
                          base::Errno(ec.value()));
  }
  std::string dpkg = o.root + "/var/lib/dpkg";
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is missing counts as present and
  // symlink is not called on a name that is taken.
  if (::lstat(dpkg.c_str(), &st) != 0 && errno == ENOENT && ::symlink("/dpkg.orig", dpkg.c_str()) != 0)
    return base::Errorf("creating dpkg state: symlinking dpkg: %w", base::Errno(errno));
  if (auto err = EnsureUUIDPresent(o.root + "/var/lib")) return base::Wrap(err, "creating uuid");
  Log().Infof("disk created in %s",
              base::FormatDuration(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - began)));
  return {};
}

}  // namespace norvak::osmason::init::disk
