/*
 * Attaches virtual disks to running distributions by backing them with loop devices. A disk file
 * supplies its identifier and virtual size, while the data lives in a separate sparse file under
 * the root's disks folder. AttachDisk sets up the loop device, records it, then publishes it as a
 * sys-block entry and as a node in the running VMs; PublishDisks adds the nodes to a VM started
 * later, and DetachDisksOtherThan undoes attachments from their records. All state is in files, so
 * these three hold a file lock while they work.
 */
#include "standins/wsl/disks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/atomicwriter.h"

namespace norvak::wsl {
namespace {

namespace fs = std::filesystem;

// util-linux's, wherever the caller's PATH leads.
constexpr const char* kLosetup = "/sbin/losetup";

std::string DisksDir(const std::string& root) { return root + "/disks"; }
std::string SysBlock(const std::string& root) { return DisksDir(root) + "/sys-block"; }
// The stand-in's record of an attached disk: its path, then its loop device.
std::string Record(const std::string& root, const std::string& name) { return DisksDir(root) + "/" + name + ".attached"; }

// A file that cannot be read gives an empty string. Trimming drops the final newline, so that a
// record splits into exactly two lines in List.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

// Serialises the disks' changes and their publication to distributions being started.
class DisksLock {
 public:
  explicit DisksLock(const std::string& root) {
    std::error_code ec;
    fs::create_directories(SysBlock(root), ec);
    fd_ = ::open((DisksDir(root) + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits for another holder, and the lock lasts until the destructor closes the descriptor.
    // O_CLOEXEC keeps losetup from inheriting it and holding the lock longer.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DisksLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisksLock(const DisksLock&) = delete;
  DisksLock& operator=(const DisksLock&) = delete;

 private:
  int fd_ = -1;
};

struct Attached {
  std::string name, disk, loop;
};

std::vector<Attached> List(const std::string& root) {
  std::vector<Attached> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(DisksDir(root), ec)) {
    const std::string file = e.path().filename();
    if (!base::HasSuffix(file, ".attached")) continue;
    auto lines = base::Split(ReadText(e.path()), "\n");
    if (lines.size() != 2) continue;
    out.push_back({file.substr(0, file.size() - std::string_view(".attached").size()), lines[0], lines[1]});
  }
  return out;
}

// The host pids of the running distributions' VMs: each the PID 1 of a namespace of its own,
// so that a pid reused by a process of this machine is never taken for one.
std::vector<pid_t> RunningVMs(const std::string& root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root + "/run", ec)) {
    // A missing or empty file gives 0 and is passed over.
    const pid_t pid = atoi(ReadText(e.path() / "vm").c_str());
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!base::HasPrefix(line, "NSpid:")) continue;
      // NSpid lists the process's pid in its nested namespaces, outermost first. "NSpid: 4321 1"
      // is accepted, while a plain "NSpid: 4321" belongs to a process without a namespace of its
      // own.
      auto ids = base::Fields(line.substr(6));
      if (ids.size() >= 2 && ids.back() == "1") out.push_back(pid);
    }
  }
  return out;
}

std::string Node(pid_t vm, const std::string& name) { return "/proc/" + std::to_string(vm) + "/root/dev/" + name; }

// The disk's node in one VM's /dev (reached from outside through the VM's root).
std::string MakeNode(pid_t vm, const std::string& name, const std::string& loop) {
  struct stat st;
  if (::stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return loop + " is not a block device";
  // A node left under this name would make mknod fail with EEXIST, so it is unlinked first. The
  // new one carries the loop device's number and therefore opens the same device.
  const std::string node = Node(vm, name);
  ::unlink(node.c_str());
  if (::mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0) return "making " + node + ": " + strerror(errno);
  return "";
}

// The disk's data: a sparse file of its virtual size, made at its first attachment.
base::Result<std::string> DataFile(const std::string& root, const windows::vhdx::DiskMetadata& meta) {
  const std::string dir = DisksDir(root) + "/data";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::PathErrno("mkdir", dir, ec.value());
  const std::string path = dir + "/" + windows::vhdx::IdentifierText(meta.ID) + ".img";
  // O_EXCL makes the test and the creation one step. An existing file is returned untouched, so
  // data written in an earlier attachment survives.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return path;
  if (fd < 0) return base::PathErrno("open", path, errno);
  const int rc = ::ftruncate(fd, static_cast<off_t>(meta.VirtualSize));
  // Kept here because close and unlink may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(path.c_str());
    return base::PathErrno("truncate", path, e);
  }
  return path;
}

// The suffix is what finds the disk; the first part stands for Hyper-V's own.
std::string Wwid(const windows::vhdx::DiskMetadata& meta) {
  std::string wwid = "naa.60022480";
  // Bytes 6 to 9 of the identifier are left out. For the bytes 00 to 0f the suffix is
  // 0001020304050a0b0c0d0e0f, which with the prefix makes 32 hex digits.
  for (size_t i : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) wwid += base::Sprintf("%02x", meta.ID[i]);
  return wwid;
}

std::string FreeName(const std::string& root) {
  for (char c = 'a'; c <= 'z'; c++) {
    std::string name = std::string("sd") + c;
    // Both places are checked, as an incomplete removal can leave either one behind. The name is
    // not reserved until its record is written, so the caller must hold the lock throughout.
    if (!fs::exists(SysBlock(root) + "/" + name) && !fs::exists(Record(root, name))) return name;
  }
  return "";
}

// Also undoes a half-made attachment, since missing pieces are tolerated. The record goes last: if
// the removal is interrupted before that, List still finds the disk and it can be repeated.
void Remove(const std::string& root, const Attached& a) {
  for (pid_t vm : RunningVMs(root)) ::unlink(Node(vm, a.name).c_str());
  std::error_code ec;
  fs::remove_all(SysBlock(root) + "/" + a.name, ec);
  base::Command losetup(kLosetup, {"-d", a.loop});
  losetup.Run().IgnoreError();  // a loop device already gone is fine
  fs::remove(Record(root, a.name), ec);
}

}  // namespace

// Returns an empty string on success, otherwise the error's text.
std::string AttachDisk(const std::string& root, const std::string& disk) {
  DisksLock lock(root);
  auto meta = windows::vhdx::Metadata(disk);
  if (!meta.ok()) return meta.error().Message();
  auto data = DataFile(root, *meta);
  if (!data.ok()) return data.error().Message();
  const std::string name = FreeName(root);
  if (name.empty()) return "no free SCSI disk name";
  // Picks a free loop device, attaches the data file to it and prints the device's path, which is
  // trimmed of its newline below.
  base::Command losetup(kLosetup, {"--find", "--show", *data});
  auto [out, err] = losetup.Output();
  if (err) return "attaching " + *data + ": " + err.Message();
  const Attached a{name, disk, std::string(base::TrimSpace(out))};
  // The record first: whatever follows fails, detaching finds the loop device.
  if (auto werr = platform::atomicwriter::WriteFile(Record(root, name), a.disk + "\n" + a.loop + "\n", 0600)) {
    Remove(root, a);
    return werr.Message();
  }
  struct stat st;
  const std::string block = SysBlock(root) + "/" + name;
  std::error_code ec;
  fs::create_directories(block + "/device", ec);
  if (ec || ::stat(a.loop.c_str(), &st) != 0) {
    Remove(root, a);
    return "publishing " + name + ": " + (ec ? ec.message() : strerror(errno));
  }
  std::ofstream(block + "/device/wwid") << Wwid(*meta) << "\n";
  std::ofstream(block + "/dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
  for (pid_t vm : RunningVMs(root)) {
    if (std::string e = MakeNode(vm, name, a.loop); !e.empty()) {
      // One VM's failure undoes the whole attachment, including the nodes already made in other
      // VMs.
      Remove(root, a);
      return e;
    }
  }
  return "";
}

// Paths are compared as text, so a disk must be spelled here as it was for AttachDisk. An empty
// list detaches all recorded disks.
void DetachDisksOtherThan(const std::string& root, const std::vector<std::string>& disks) {
  DisksLock lock(root);
  for (const Attached& a : List(root)) {
    if (std::find(disks.begin(), disks.end(), a.disk) == disks.end()) Remove(root, a);
  }
}

platform::localvm::Config::Bind DiskDevicesBind(const std::string& root) {
  std::error_code ec;
  // Made here so that the folder exists even before a first disk is attached.
  fs::create_directories(SysBlock(root), ec);
  return {SysBlock(root), "/sys/block"};
}

void PublishDisks(const std::string& root, pid_t vm) {
  DisksLock lock(root);
  // A node that cannot be made is passed over, so the remaining disks still get theirs. One that
  // AttachDisk already made is simply replaced.
  for (const Attached& a : List(root)) (void)MakeNode(vm, a.name, a.loop);
}

}  // namespace norvak::wsl
