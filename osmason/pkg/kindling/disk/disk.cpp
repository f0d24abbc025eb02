/*
 * Turns a disk identifier into a mounted ext4 folder and takes it down again. Provision derives a
 * hexadecimal suffix from the identifier, looks for the block device whose wwid ends with it, then
 * consults the mount table: a disk already on the mount point is kept, a free mount point goes
 * through prepareBlockDevice, and another device there is an error. The ErrNotExist that find
 * wraps is what makes findWithRetries look again, so that wrapping has to survive. Unprovision
 * measures usage before the detach and writes it after.
 */
#include "osmason/pkg/kindling/disk/disk.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <uuid/uuid.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/mountinfo/mountinfo.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/init/disk/disk.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::osmason::kindling::disk {
namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("kindling");
  return l;
}

constexpr int kAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

// An empty file reads as an empty string, not as an error.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::PathErrno("read", path, errno);
  return ss.str();
}

base::Error mkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::PathErrno("mkdir", path, ec.value());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Provisioner>> NewDataDiskProvisioner(std::string_view id) {
  uuid_t bytes;
  // uuid_parse needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(id);
  if (uuid_parse(text.c_str(), bytes) != 0) {
    return base::Errorf("decoding disk id %s: %w", text, base::Error::New("invalid UUID format"));
  }
  std::array<uint8_t, 16> diskId;
  std::copy(std::begin(bytes), std::end(bytes), diskId.begin());
  return std::unique_ptr<Provisioner>(new dataDiskProvisioner(diskId));
}

std::unique_ptr<Provisioner> NewDataDistroProvisioner() { return std::make_unique<dataDistroProvisioner>(); }

std::string vhdxIdtoDeviceSuffix(const std::array<uint8_t, 16>& id) {
  std::string out;
  // For 01234567-89ab-cdef-0123-456789abcdef, bytes 0 to 5 give 0123456789ab and bytes 10 to 15
  // give 456789abcdef; the cdef and 0123 between them are left out. %02x keeps leading zeros, so
  // the result has 24 digits.
  for (size_t i : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) out += base::Sprintf("%02x", id[i]);
  return out;
}

base::Result<std::string> find(const std::string& sysBlock, const std::string& prefix, const std::string& suffix,
                               const std::string& devDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return base::Errorf("reading directory %s: %w", sysBlock, base::PathErrno("open", sysBlock, ec.value()));
  // Directory order is arbitrary; sorting keeps the list in the error for several disks stable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    if (!base::HasPrefix(name, prefix)) continue;
    const std::string wwidPath = platform::Join(sysBlock, name, kWwidFile);
    auto wwid = readFile(wwidPath);
    // An unreadable wwid does not stop the search. If it belonged to the wanted disk, the search
    // ends in ErrNotExist and findWithRetries looks again.
    if (!wwid.ok()) {
      log().Warnf("reading wwid from %s: %v", wwidPath, wwid.error());
      continue;
    }
    if (base::HasSuffix(base::TrimSpace(*wwid), suffix)) candidates.push_back(devDir + name);
  }
  if (candidates.size() == 1) return candidates[0];
  // Two matches are refused rather than one picked, since the chosen device may get formatted.
  // This error does not wrap ErrNotExist, so it is not retried.
  if (candidates.size() > 1) {
    return base::Errorf("more than one %s* disk in %s with wwid ending by %s: %s", prefix, sysBlock, suffix,
                        base::Join(candidates, ","));
  }
  return base::Errorf("no %s* disk in %s with wwid ending by %s: %w", prefix, sysBlock, suffix, base::ErrNotExist);
}

base::Result<std::string> findWithRetries(const base::Context& ctx, const std::function<base::Result<std::string>()>& look) {
  base::Result<std::string> found = look();
  // attempt numbers the look about to be made, so three attempts mean at most two waits, 200 ms in
  // all.
  for (int attempt = 2; attempt <= kAttempts && !found.ok() && base::Is(found.error(), base::ErrNotExist); attempt++) {
    log().Infof("disk not found: %s. Retrying in 100ms (attempt %d of 3)", found.error(), attempt);
    if (ctx.WaitFor(kRetryDelay)) return ctx.Err();
    found = look();
  }
  return found;
}

base::Result<FsType> DetectFileSystem(const base::Context& ctx, const std::string& device) {
  if (device.empty()) return base::Error::New("empty device string");
  base::Command blkid(ctx, "blkid", {"-p", "-sTYPE", "-ovalue", device});
  auto [out, err] = blkid.Output();
  // blkid's status 2: it found nothing it knows on the device.
  if (err && blkid.ExitCode() == 2) return FsType();
  // Status 2 has to be handled before this check, or a blank disk would count as a failure and
  // never be formatted.
  if (err) return base::Errorf("detecting fs type: %w", err);
  const std::string_view type = base::TrimSpace(out);
  if (type == kFsExt4) return FsType(kFsExt4);
  return base::Errorf("unsupported fs on %s: %s", device, type);
}

base::Error prepareBlockDevice(const base::Context& ctx, const std::string& device, const std::string& mountPoint) {
  auto type = DetectFileSystem(ctx, device);
  // Returning here keeps Format away from a disk with other content, such as swap: only an empty
  // type gets that far.
  if (!type.ok()) return base::Wrap(type.error(), "detecting file system");
  if (*type == kFsExt4) {
    log().Info("detected existing ext4 file system");
  } else {
    log().Info("detected no file system. Formatting");
    if (auto err = init::disk::Format(ctx, device)) return err;
  }
  // The chmod after it sets the mode whatever the umask took away at creation.
  if (auto err = mkdirAll(mountPoint)) return base::Wrap(err, "creating mnt point");
  ::chmod(mountPoint.c_str(), 0755);
  if (::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
    return base::Wrap(base::PathErrno("mount", mountPoint, errno), "mounting disk");
  }
  return {};
}

base::Error writeStats(const std::string& path, const fsStats& stats) {
  auto data = base::json::Marshal(stats);
  if (!data.ok()) return base::Wrap(data.error(), "marshalling fs stats");
  if (auto err = platform::atomicwriter::WriteFile(path, *data, 0644)) return base::Wrap(err, "writing fs stats");
  return {};
}

base::Result<std::string> dataDiskProvisioner::Provision(const base::Context& ctx) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, "kindling.provisionDisk");
  // The early returns are all in provisionInternal, so the span is ended once here for success and
  // failure alike.
  auto root = provisionInternal(sctx);
  if (!root.ok()) span.RecordError(root.error());
  span.End();
  return root;
}

base::Result<std::string> dataDiskProvisioner::provisionInternal(const base::Context& ctx) {
  const std::string suffix = vhdxIdtoDeviceSuffix(diskId);
  auto device = findWithRetries(ctx, [&] { return find(sysBlock, kDevicePrefix, suffix, devDir); });
  if (!device.ok()) return base::Wrap(device.error(), "detecting disk");
  auto table = mountinfo::Read();
  if (!table.ok()) return base::Wrap(table.error(), "error getting mount info");
  // With the right disk already mounted, detection, formatting and mounting are skipped; a second
  // mount would stack on the first.
  if (auto it = table->find(mountPoint); it != table->end()) {
    if (it->second.MountSource != *device) {
      return base::Errorf("unexpected device %s (rather than %s) is already mounted on %s", it->second.MountSource,
                          *device, mountPoint);
    }
    log().Infof("device %s is already mounted on %s", *device, mountPoint);
  } else if (auto err = prepareBlockDevice(ctx, *device, mountPoint)) {
    return base::Errorf("preparing block device %s: %w", *device, err);
  }
  // Made after the mount, so that the folders lie on the disk and not in the folder it covers.
  for (const char* folder : {"isocache", "data"}) {
    const std::string path = platform::Join(mountPoint, folder);
    if (auto err = mkdirAll(path)) return base::Errorf("ensuring %s/ exists: %w", folder, err);
    ::chmod(path.c_str(), 0755);
  }
  return mountPoint;
}

base::Error dataDiskProvisioner::Unprovision() {
  struct statfs st{};
  // Has to precede the detach, after which the path answers for the file system beneath. statErr
  // takes errno before umount2 can change it.
  const bool measured = ::statfs(mountPoint.c_str(), &st) == 0;
  const base::Error statErr = measured ? base::Error() : base::PathErrno("statfs", mountPoint, errno);
  // MNT_DETACH takes the mount out of the tree even while files on it are open.
  if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
    return base::Wrap(base::PathErrno("unmount", mountPoint, errno), "unmounting disk");
  }
  if (!measured) {
    log().Warnf("gathering disk stats: %s", statErr);
    return {};
  }
  // The mount point now names the distribution's own folder under the detached disk, which
  // corehost reads through the distribution's share.
  const uint64_t block = static_cast<uint64_t>(st.f_bsize);
  // With 4096-byte blocks, 16000 in all and 15000 free, total_bytes is 65536000 and used_bytes is
  // 4096000.
  fsStats stats{
      .total_bytes = block * st.f_blocks,
      .used_bytes = block * (st.f_blocks - st.f_bfree),
      .timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count(),
  };
  // The disk is already detached, so a failure here is logged and does not fail Unprovision.
  if (auto err = writeStats(platform::Join(mountPoint, kStatsFile), stats)) log().Warnf("writing disk stats: %s", err);
  return {};
}

}  // namespace norvak::osmason::kindling::disk
