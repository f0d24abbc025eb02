// Mounting an image read-only in a scratch folder of the VM, so that its paths can be looked
// at. With the engine's overlay storage the image's layer folders are stacked into a read-only
// overlay directly.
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

namespace norvak::osmason::common::imageinspector::imagefs {

struct MountDescriptor {
  std::string Type;
  std::string Source;
  std::string Target;
  std::vector<std::string> Options;
};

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

// data: the engine's graph-driver data ("LowerDir", "UpperDir"); the scratch folder is
// scratchRoot/<UUID>.
base::Result<std::unique_ptr<OverlayMounter>> NewOverlayMounter(
    const std::optional<std::map<std::string, std::string>>& data, const std::string& scratchRoot = "/run/inspector");

// The mounter for the storage the inspection names.
base::Result<std::unique_ptr<Mounter>> NewMounter(const engineclient::api::types::image::InspectResponse& inspect);

// A fresh name for a scratch folder of its own under a shared scratch root.
std::string ScratchFolderName();

}  // namespace norvak::osmason::common::imageinspector::imagefs
