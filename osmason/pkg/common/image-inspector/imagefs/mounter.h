// Mounting an image read-only in a scratch folder of the VM, so that its paths can be looked
// at. With the engine's overlay storage the image's layer folders are stacked into a read-only
// overlay directly; with the runtime's image store a read-only view of the image's snapshot is
// mounted, held by a lease of the runtime until it is unmounted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/image/image.h"
#include "osmason/pkg/common/containerd/containerd.h"

namespace norvak::osmason::common::imageinspector::imagefs {

using MountDescriptor = containerd::Mount;

// Makes the descriptors read-only in place: an overlay's upper folder becomes its top lower
// folder and its work folder goes; a lone overlay also gets "ro".
std::vector<MountDescriptor>& ReadonlyMounts(std::vector<MountDescriptor>& mounts);

class Mounter {
 public:
  virtual ~Mounter() = default;
  // Mounts the image read-only on target, an existing folder.
  virtual base::Error Mount(const base::Context& ctx, const std::string& target) = 0;
  virtual base::Error Umount(const base::Context& ctx) = 0;
};

class OverlayMounter : public Mounter {
 public:
  base::Error Mount(const base::Context& ctx, const std::string& target) override;
  base::Error Umount(const base::Context& ctx) override;
  const std::string& ScratchDir() const { return tmpDir_; }

 private:
  friend base::Result<std::unique_ptr<OverlayMounter>> NewOverlayMounter(
      const std::optional<std::map<std::string, std::string>>& data, const std::string& scratchRoot);
  base::Result<std::pair<std::string, std::string>> shortenedPaths();
  std::string lower_, upper_, work_, dst_, tmpDir_;
};

class ImageMounter : public Mounter {
 public:
  base::Error Mount(const base::Context& ctx, const std::string& target) override;
  base::Error Umount(const base::Context& ctx) override;

 private:
  friend base::Result<std::unique_ptr<ImageMounter>> NewImageMounter(const std::string& snapshotter,
                                                                     const std::string& id,
                                                                     const std::string& runtimeAddress);
  base::Error releaseLease(const base::Context& ctx);
  std::string id_, key_;
  std::unique_ptr<containerd::Client> cli_;
  std::string dst_, driver_;
  // The lease Mount took; empty before and once released.
  std::string lease_;
};

// snapshotter: the runtime's snapshotter holding the image; id: the image's content digest.
base::Result<std::unique_ptr<ImageMounter>> NewImageMounter(
    const std::string& snapshotter, const std::string& id,
    const std::string& runtimeAddress = containerd::kDefaultAddress);

// Where the mounters keep their scratch folders and find the runtime.
struct Locations {
  std::string ScratchRoot = "/run/inspector";
  std::string RuntimeAddress = containerd::kDefaultAddress;
};

// data: the engine's graph-driver data ("LowerDir", "UpperDir"); the scratch folder is
// scratchRoot/<UUID>.
base::Result<std::unique_ptr<OverlayMounter>> NewOverlayMounter(
    const std::optional<std::map<std::string, std::string>>& data, const std::string& scratchRoot = "/run/inspector");

// The mounter for the storage the inspection names.
base::Result<std::unique_ptr<Mounter>> NewMounter(const engineclient::api::types::image::InspectResponse& inspect,
                                                  const Locations& at = {});

// A fresh name for a scratch folder of its own under a shared scratch root.
std::string ScratchFolderName();

}  // namespace norvak::osmason::common::imageinspector::imagefs
