/*
 * Turns an image's storage description into a read-only mount on a target folder, and takes it
 * away again. NewMounter picks one of two mounters by driver name; both rewrite overlay
 * descriptors with ReadonlyMounts before mountOne calls the kernel, and both unmount through
 * unmountAll. The overlay mounter owns a scratch folder from its creation until a successful
 * Umount, the image mounter a runtime lease from Mount until releaseLease succeeds. Umount acts on
 * the target the latest Mount recorded, so each Mount needs its Umount before the next.
 */
#include "osmason/pkg/common/image-inspector/imagefs/mounter.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::imageinspector::imagefs {
namespace {

namespace fs = std::filesystem;

// Allocated once and never deleted, so the logger outlives other statics at exit.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("image-inspector"));
  return *log;
}

// An existing folder is no error. Only the last folder of the path is set to 0700; parents made on
// the way keep the default mode.
base::Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdirAll %s: %s", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Performs one descriptor on target: the flag words become mount flags, the other options are
// the file system's own. A read-only bind is made read-only by a remount, as the kernel ignores
// the flag on the bind itself.
base::Error mountOne(const MountDescriptor& m, const std::string& target) {
  // The bool tells whether the word clears its bits instead of setting them, which only "rw" does.
  // Words apply in order, so "ro" followed by "rw" ends writable.
  static const std::map<std::string_view, std::pair<bool, unsigned long>> kFlags = {
      {"ro", {false, MS_RDONLY}},     {"rw", {true, MS_RDONLY}},         {"bind", {false, MS_BIND}},
      {"rbind", {false, MS_BIND | MS_REC}}, {"nosuid", {false, MS_NOSUID}}, {"nodev", {false, MS_NODEV}},
      {"noexec", {false, MS_NOEXEC}}, {"noatime", {false, MS_NOATIME}}, {"relatime", {false, MS_RELATIME}}};
  unsigned long flags = 0;
  std::vector<std::string> data;
  for (const auto& o : m.Options) {
    if (auto f = kFlags.find(o); f != kFlags.end()) {
      if (f->second.first) {
        flags &= ~f->second.second;
      } else {
        flags |= f->second.second;
      }
    } else {
      data.push_back(o);
    }
  }
  // For example "ro", "nosuid", "index=off" becomes MS_RDONLY | MS_NOSUID with the data string
  // "index=off".
  std::string joined = base::Join(data, ",");
  if (::mount(m.Source.c_str(), target.c_str(), m.Type.c_str(), flags, joined.c_str()) != 0) {
    return base::PathErrno("mount", target, errno);
  }
  // The remount repeats the other flags, as it sets the mount's flags anew; MS_REC is left out of
  // it.
  if ((flags & MS_BIND) && (flags & MS_RDONLY) &&
      ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | (flags & ~MS_REC), nullptr) != 0) {
    // The error is built before umount2 runs, since that call may overwrite errno.
    base::Error err = base::PathErrno("remount", target, errno);
    ::umount2(target.c_str(), MNT_DETACH);
    return err;
  }
  return {};
}

// Unmounts everything stacked on dir.
base::Error unmountAll(const std::string& dir) {
  // Each success peels off one mount and tries again. EINVAL means that dir is no longer a mount
  // point, so a folder with nothing mounted also counts as success; a busy mount ends the loop
  // with its error.
  for (;;) {
    if (::umount2(dir.c_str(), 0) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) return {};
    return base::PathErrno("umount", dir, errno);
  }
}

}  // namespace

// With lowerdir=/l1:/l0 and upperdir=/u, the result is lowerdir=/u:/l1:/l0. The leftmost folder is
// the top one, so the upper folder's files still hide those below. Descriptors of other types pass
// unchanged.
std::vector<MountDescriptor>& ReadonlyMounts(std::vector<MountDescriptor>& mounts) {
  for (auto& m : mounts) {
    if (m.Type != "overlay") continue;
    std::optional<std::string> upper;
    std::vector<std::string> kept;
    for (const auto& o : m.Options) {
      if (o.starts_with("workdir=")) continue;
      if (o.starts_with("upperdir=")) {
        upper = o.substr(std::string_view("upperdir=").size());
        continue;
      }
      kept.push_back(o);
    }
    // Runs after the option loop because upperdir may come after lowerdir in the list.
    if (upper) {
      for (auto& o : kept) {
        if (o.starts_with("lowerdir=")) o = "lowerdir=" + *upper + ":" + o.substr(std::string_view("lowerdir=").size());
      }
    }
    m.Options = std::move(kept);
  }
  if (mounts.size() == 1 && mounts.front().Type == "overlay") mounts.front().Options.push_back("ro");
  return mounts;
}

// UpperDir is required; LowerDir is absent for an image of one layer, and Mount then takes the
// bind route. Both data checks come before anything is made on disk, so a refusal leaves no folder
// behind.
base::Result<std::unique_ptr<OverlayMounter>> NewOverlayMounter(
    const std::optional<std::map<std::string, std::string>>& data, const std::string& scratchRoot) {
  if (!data) return base::Errorf("empty graphdriver data");
  auto m = std::unique_ptr<OverlayMounter>(new OverlayMounter());
  if (auto l = data->find("LowerDir"); l != data->end()) m->lower_ = l->second;
  auto u = data->find("UpperDir");
  if (u == data->end()) return base::Errorf("cannot find upper dir");
  m->upper_ = u->second;
  m->tmpDir_ = scratchRoot + "/" + ScratchFolderName();
  m->work_ = m->tmpDir_ + "/w";
  // Making the work folder also creates tmpDir_ itself, which Umount later removes. The workdir
  // option is dropped again by ReadonlyMounts.
  if (auto err = mkdirAll(m->work_)) return err;
  return m;
}

// Gives each layer folder a short symlink in the scratch folder, since the kernel takes at most
// one page of mount options and many long layer paths would overrun it. The layers /a:/b become
// r/0:r/1 in the same order, and the upper folder becomes r/u. A link that already exists is an
// error, so a second Mount without an Umount between them fails here.
base::Result<std::pair<std::string, std::string>> OverlayMounter::shortenedPaths() {
  const std::string r = tmpDir_ + "/r";
  if (auto err = mkdirAll(r)) return err;
  std::vector<std::string> shortLower;
  auto link = [](const std::string& to, const std::string& at) -> base::Error {
    std::error_code ec;
    fs::create_symlink(to, at, ec);
    if (ec) return base::Errorf("creating symlink %s -> %s: %s", to, at, ec.message());
    return {};
  };
  auto parts = base::Split(lower_, ":");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string at = r + "/" + std::to_string(i);
    if (auto err = link(parts[i], at)) return err;
    shortLower.push_back(at);
  }
  if (auto err = link(upper_, r + "/u")) return err;
  return std::make_pair(base::Join(shortLower, ":"), r + "/u");
}

base::Error OverlayMounter::Mount(const base::Context&, const std::string& target) {
  dst_ = target;
  // Several layers need an overlay. One layer is bound instead, because the kernel refuses an
  // overlay with a single lower folder and no upper one.
  if (!lower_.empty()) {
    auto shortened = shortenedPaths();
    if (!shortened.ok()) return shortened.error();
    std::vector<MountDescriptor> mounts = {
        {"overlay", "overlay", "",
         {"lowerdir=" + shortened->first, "workdir=" + work_, "upperdir=" + shortened->second}}};
    // Moves the upper link to the front, so the kernel sees lowerdir=r/u:r/0:r/1 and "ro".
    ReadonlyMounts(mounts);
    if (auto err = mountOne(mounts.front(), target)) return base::Errorf("overlay mount to %s: %w", target, err);
    return {};
  }
  if (::mount(upper_.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return base::Errorf("mount %s at %s: %w", upper_, target, base::Errno(errno));
  }
  if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    base::Error err = base::Errorf("remount %s readonly: %w", target, base::Errno(errno));
    // Nothing writable may stay on the target.
    unmountAll(target).IgnoreError();
    return err;
  }
  return {};
}

// Unmounts first and removes the scratch folder only after that succeeds. After a failure dst_ and
// tmpDir_ are unchanged, so a later call can try again.
base::Error OverlayMounter::Umount(const base::Context&) {
  if (auto err = unmountAll(dst_)) {
    // Removing the scratch folder now could reach through a mount still in place.
    Log().Errorf("leaving %s in place: %v", tmpDir_, err);
    return base::Errorf("failed to unmount %s: %w", dst_, err);
  }
  // The parent is opened as an anchor only, and the removal names the scratch folder relative to
  // it.
  int parent = ::open(platform::Dir(tmpDir_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return base::Errorf("removeAll %s: %w", tmpDir_, base::Errno(errno));
  base::Error err = platform::RemoveAllAt(parent, platform::Base(tmpDir_), tmpDir_);
  ::close(parent);
  if (err) return base::Errorf("removeAll %s: %w", tmpDir_, err);
  return {};
}

// A lease outlives an inspector that died holding it by this long at most.
constexpr base::Duration kLeaseExpiry = std::chrono::hours(24);

base::Result<std::unique_ptr<ImageMounter>> NewImageMounter(const std::string& snapshotter, const std::string& id,
                                                            const std::string& runtimeAddress) {
  auto m = std::unique_ptr<ImageMounter>(new ImageMounter());
  // A fresh key for each mounter keeps views of the same image apart in the snapshotter.
  m->key_ = "imagefs-" + ScratchFolderName();
  auto cli = containerd::NewClient(runtimeAddress, containerd::kDefaultNamespace);
  if (!cli.ok()) return base::Errorf("creating containerd client from %s: %w", runtimeAddress, cli.error());
  m->id_ = id;
  m->cli_ = std::move(*cli);
  m->driver_ = snapshotter;
  return m;
}

// Goes from digest to image, to its layers' diff IDs, to their chain ID, which names the snapshot
// of the top layer. The lease is taken after the lookups, so their failures have nothing to
// release, and before View, which needs it.
base::Error ImageMounter::Mount(const base::Context& ctx, const std::string& target) {
  dst_ = target;
  auto images = cli_->ListImages(ctx, {"target.digest==" + id_});
  if (!images.ok()) return base::Errorf("listing images: %w", images.error());
  // Several names may share one digest; they point at the same content, so the first match serves.
  if (images->empty()) return base::Errorf("image with digest %s not found", id_);
  auto diffIDs = containerd::RootFS(ctx, *cli_, images->front().Target, containerd::DefaultPlatform());
  if (!diffIDs.ok()) return base::Errorf("looking up rootfs: %w", diffIDs.error());
  auto lease = cli_->CreateLease(ctx, kLeaseExpiry);
  if (!lease.ok()) return base::Errorf("creating lease: %w", lease.error());
  // Stored before View is called, because releaseLease finds the lease through this field.
  lease_ = *lease;
  auto mounts = cli_->View(ctx, driver_, key_, containerd::ChainID(*diffIDs), lease_);
  if (!mounts.ok()) {
    // No Umount follows a failed Mount: the lease would otherwise pin the view for a day.
    releaseLease(ctx).IgnoreError();
    return base::Errorf("getting view from snapshotter: %w", mounts.error());
  }
  ReadonlyMounts(*mounts);
  // All descriptors go onto the same target, one over another. If a later one fails, unmountAll
  // also removes those already in place.
  for (const auto& m : *mounts) {
    if (auto err = mountOne(m, target)) {
      unmountAll(target).IgnoreError();
      releaseLease(ctx).IgnoreError();
      return base::Errorf("image mount to %s: %w", target, err);
    }
  }
  return {};
}

// The lease is released even when the unmount fails. Only the unmount error reaches the caller.
base::Error ImageMounter::Umount(const base::Context& ctx) {
  base::Error err;
  if (auto e = unmountAll(dst_)) err = base::Errorf("failed to unmount %s: %w", dst_, e);
  releaseLease(ctx).IgnoreError();
  return err;
}

// Logs its own failure. The request may have ended by now; the release still goes out, bounded.
base::Error ImageMounter::releaseLease(const base::Context& ctx) {
  // Makes a call without a lease a no-op, such as a second Umount or one after a failed Mount.
  if (lease_.empty()) return {};
  auto [release, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  base::Error err = cli_->DeleteLease(release, lease_);
  cancel();
  if (err) {
    Log().Errorf("releasing lease %s: %v", lease_, err);
    return err;
  }
  // Cleared only on success, so after a failed release the next Umount tries the same lease again.
  lease_.clear();
  return {};
}

base::Result<std::unique_ptr<Mounter>> NewMounter(const engineclient::api::types::image::InspectResponse& inspect,
                                                  const Locations& at) {
  const std::string& driver = inspect.GraphDriver.Name;
  // podman's engine names the same kernel overlay "overlay", with the same folders in its data.
  if (driver == "overlay2" || driver == "overlay") {
    auto m = NewOverlayMounter(inspect.GraphDriver.Data, at.ScratchRoot);
    if (!m.ok()) return m.error();
    return std::unique_ptr<Mounter>(std::move(*m));
  }
  // The driver name doubles as the snapshotter's name, and the inspected ID is used as the digest
  // to search for.
  if (driver == "overlayfs" || driver == "stargz") {
    auto m = NewImageMounter(driver, inspect.ID, at.RuntimeAddress);
    if (!m.ok()) return m.error();
    return std::unique_ptr<Mounter>(std::move(*m));
  }
  return base::Errorf("graphdriver %s not supported", driver);
}

std::string ScratchFolderName() {
  uuid_t u;
  ::uuid_generate_random(u);
  // 36 characters of UUID text and the closing NUL.
  char text[37];
  ::uuid_unparse_lower(u, text);
  return text;
}

}  // namespace norvak::osmason::common::imageinspector::imagefs
