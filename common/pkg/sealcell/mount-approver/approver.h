// Decides which images may run containers that mount the engine socket or the container
// runtime's socket, from the administrator's list of allowed images.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/sealcell/mount-approver/tables.h"

namespace norvak::sealcell::mount_approver {

struct Settings {
  bool Sealcell = false;
  std::vector<std::string> SealcellNorvakSocketImgList;
  bool SealcellNorvakSocketAllowDerivedImages = false;
};

// What the approver asks of the backend.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<Settings> GetSettings(const base::Context& ctx) = 0;
  // The registry's current digest of a name[:tag] reference.
  virtual base::Result<std::string> GetImageDigestFromRepo(const base::Context& ctx, const std::string& ref) = 0;
  // The names of the WSL 2 distributions integrated with the engine.
  virtual base::Result<std::vector<std::string>> IntegratedDistros(const base::Context& ctx) = 0;
};

struct LocalImage {
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
};
struct InspectedImage {
  std::vector<std::string> RepoDigests;
  std::vector<std::string> Layers;
};

// What the approver asks of the engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::vector<LocalImage>> ListImages(const base::Context& ctx) = 0;
  virtual base::Result<InspectedImage> InspectImage(const base::Context& ctx, const std::string& ref) = 0;
  // Calls onPull with the image of each pull event until the stream or ctx ends; answers the
  // error that ended the stream.
  virtual base::Error WatchPulls(const base::Context& ctx, const std::function<void(const std::string&)>& onPull) = 0;
};

struct imageInfo {
  std::string name;
  std::vector<std::string> digests;
  std::vector<std::string> layers;
};
enum class infoFrom { local = 0, repo = 1 };

// A bind as the create rewriter parsed it; only the source is examined.
struct Mount {
  std::string Source;
};

// A queue of refresh requests with one slot. A post waits while a request is pending, but
// never once the refresher has ended: shutdown must not hang on a request nobody will take.
class RefreshQueue {
 public:
  void Post();
  // Waits for a request; false once ctx has ended.
  bool Take(const base::Context& ctx);
  // Called when the refresher ends: pending and later posts return at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

class MountApprover {
 public:
  MountApprover(std::shared_ptr<Backend> backend, std::shared_ptr<Engine> engine, bool wsl2,
                std::string guestServicesDir = "/run/guest-services");
  ~MountApprover();

  // Sets up the socket paths and starts the initial load, the pull-event watcher and the
  // local refresher; returns without waiting for them. They end with ctx, or when the
  // approver is destroyed.
  base::Error Init(const base::Context& ctx);
  // Empty when the container may be created; Image is pinned to the approved digest when
  // the image was named without one.
  base::Error IsAllowed(std::string& image, const std::vector<Mount>& mounts);

  // Test support: waits for the initial load.
  void WaitInitDone();
  std::vector<std::string> AllowedImages();
  std::vector<std::string> LayerKeys();
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

 private:
  base::Error getNorvakSocketImgListInfo(const base::Context& ctx);
  base::Error updateInfoForConfiguredImages(const base::Context& ctx, const std::vector<std::string>& list);
  base::Error updateInfoForLocalImages(const base::Context& ctx);
  void pruneDigestTable(const std::vector<std::string>& list);
  void pruneLayerTable();
  void addPlaceholderForImage(const std::string& name);
  base::Result<bool> addInfoForImage(const std::string& name, const std::vector<std::string>& digests, bool anyTag,
                                     const std::vector<std::string>& layers);
  base::Result<imageInfo> getImageInfo(const base::Context& ctx, const std::string& ref, infoFrom from);
  base::Result<InspectedImage> inspectLocalImage(const base::Context& ctx, const std::string& ref,
                                                 std::vector<std::string>* digests);
  bool isProxiedNorvakSocket(const std::string& path) const;
  base::Error isAllowedNorvakSocketMount(const base::Context& ctx, std::string& image);
  base::Error allowByName(const imageInfo& info, const std::string& digest, std::string& image);
  bool isLocalOnly(const base::Context& ctx, const std::string& ref);
  bool isAllowedDerivedImage(const base::Context& ctx, const imageInfo& info);
  bool isDerivedFromAllowedImage(const imageInfo& info);
  base::Result<std::optional<std::string>> isDerivedFromLocalImage(const base::Context& ctx, const imageInfo& info);
  base::Error imageNotAllowedErr(const base::Context& ctx, const std::string& image, const imageInfo& info,
                                 bool localOnly);
  bool digestCheckDue() const;

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Engine> cli_;
  std::string guestServicesDir_;
  std::mutex mu_;
  std::vector<std::string> imgList_;
  imageDigestTable imageDigestTable_;
  imageLayerTable imageLayerTable_;
  bool sealcellEnabled_ = false;
  bool allowAllImages_ = false;
  bool allowDerivedImages_ = false;
  std::chrono::steady_clock::time_point lastDigestCheckTime_{};
  bool wsl2_ = false;
  std::vector<std::string> proxiedNorvakSocketPaths_;
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };

  std::mutex initMu_;
  std::condition_variable initCv_;
  bool initDone_ = false;
  RefreshQueue updateLocalImgInfo_;
  base::CancelFunc cancel_;
  std::vector<base::Task> tasks_;
};

}  // namespace norvak::sealcell::mount_approver
