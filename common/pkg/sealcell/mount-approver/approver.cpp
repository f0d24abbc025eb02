/*
 * Decides by image whether a container may mount the proxied Norvak socket or the containerd
 * socket. Init starts a load task that fills the tables from the settings, and two more tasks that
 * refresh them after image pulls and on request; these and IsAllowed wait until the load is over.
 * One table holds allowed names with their digests, the other the layers of allowed images under
 * name@digest, and mu_ guards both. A check goes from known digests to derived images and a
 * renewed digest lookup before it refuses.
 */
#include "common/pkg/sealcell/mount-approver/approver.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::sealcell::mount_approver {
namespace {

logger::ComponentLogger Log() { return logger::Component("sealcell-mount-approver"); }

// Put ahead of the configured entries by getNorvakSocketImgListInfo, so these names are allowed
// with any tag whatever the settings list.
const std::vector<std::string> kBuiltIn = {"norvak/desktop-cloud-provider-kind:*",
                                           "norvak/desktop-containerd-registry-mirror:*"};
// Limits how often a check that is about to refuse looks up the digests of the whole configured
// list again.
constexpr auto kDigestRecheck = std::chrono::seconds(120);
// Applies to each single list or inspect call to the engine; repo lookups and the pull watch run
// without it.
constexpr auto kEngineLimit = std::chrono::seconds(5);
const char* const kSocketName = "norvak.container-proxy.sock";
const char* const kRuntimeSocket = "/run/containerd/containerd.sock";

// The layers of candidate begin with all of base's and hold more.
bool Extends(const std::vector<std::string>& candidate, const std::vector<std::string>& base) {
  // Strictly longer, so an image is not derived from one with the same layers: [a, b] extends [a]
  // but not [a, b]. The size test also keeps std::equal inside candidate.
  return base.size() < candidate.size() && std::equal(base.begin(), base.end(), candidate.begin());
}

std::string NameOf(const std::string& text) {
  auto r = parseImageRef(text);
  return r.ok() ? r->first : "";
}

}  // namespace

// There is one slot: a caller waits until the previous request has been taken. After Close the
// request is dropped, as nobody will take it.
void RefreshQueue::Post() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !pending_ || closed_; });
  if (closed_) return;
  pending_ = true;
  cv_.notify_all();
}

bool RefreshQueue::Take(const base::Context& ctx) {
  // The condition variable knows nothing of ctx, so the end of ctx has to wake it. Taking mu_ in
  // the callback keeps the wake-up from falling between the check of the condition and the sleep.
  auto wake = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.IsDone(); });
  // The callback locks mu_ too, so the lock is given up here; if wake() waits for a running
  // callback, holding it would block both.
  lock.unlock();
  wake();
  lock.lock();
  // A finished ctx wins over a pending request, so the refresher stops without starting another
  // round.
  if (ctx.IsDone()) return false;
  pending_ = false;
  cv_.notify_all();
  return true;
}

void RefreshQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  pending_ = false;
  cv_.notify_all();
}

MountApprover::MountApprover(std::shared_ptr<Backend> backend, std::shared_ptr<Engine> engine, bool wsl2,
                             std::string guestServicesDir)
    : backend_(std::move(backend)), cli_(std::move(engine)), guestServicesDir_(std::move(guestServicesDir)),
      wsl2_(wsl2) {}

// Cancelling comes first because Take, and with it the refresher, ends only when ctx is done; a
// join before that would wait forever. The tasks use this object's members and so must be over
// before those go. cancel_ is empty if Init never ran.
MountApprover::~MountApprover() {
  if (cancel_) cancel_();
  for (auto& t : tasks_) t.Join();
}

// Must succeed before IsAllowed is called, since that waits for the load task started here. A
// failed distro lookup returns before any task exists.
base::Error MountApprover::Init(const base::Context& parent) {
  Log().Info("Initializing ...");
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  // Filled before the tasks start. With wsl2_ each distro adds a path of its own, so a distro "d1"
  // gives the file name "d1.norvak.container-proxy.sock" in the same directory.
  proxiedNorvakSocketPaths_ = {guestServicesDir_ + "/" + kSocketName};
  if (wsl2_) {
    auto distros = backend_->IntegratedDistros(ctx);
    if (!distros.ok()) return distros.error();
    for (const auto& d : *distros) proxiedNorvakSocketPaths_.push_back(guestServicesDir_ + "/" + d + "." + kSocketName);
  }
  tasks_.emplace_back("mount approver load", [this, ctx] {
    // Held for the whole load, so other users of the tables see them either untouched or loaded,
    // not half filled.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = getNorvakSocketImgListInfo(ctx)) Log().Warnf("%v", err);
    Log().Info("Initialization done.");
    std::lock_guard<std::mutex> il(initMu_);
    // Set even when the load failed, or each waiting check would hang. Without settings the digest
    // table is empty, and that refuses the socket mounts.
    initDone_ = true;
    initCv_.notify_all();
  });
  tasks_.emplace_back("mount approver pull watcher", [this, ctx] {
    WaitInitDone();
    // Read without mu_: the load task set it before initDone_, and WaitInitDone has seen initDone_
    // under initMu_.
    if (allowAllImages_) return;
    auto err = cli_->WatchPulls(ctx, [&](const std::string& id) {
      Log().Infof("Detected image pull event for image: %v", id);
      std::lock_guard<std::mutex> lock(mu_);
      if (auto e = updateInfoForLocalImages(ctx)) Log().Warnf("failed to update info for local images: %v", e);
    });
    // The end of the event stream and a cancelled ctx are ordinary ways to stop and are not
    // logged.
    if (err && err.Message() != "unexpected EOF" && !ctx.IsDone())
      Log().Warnf("error while listening for events: %v", err);
  });
  tasks_.emplace_back("mount approver refresher", [this, ctx] {
    WaitInitDone();
    if (!allowAllImages_) {
      while (updateLocalImgInfo_.Take(ctx)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto e = updateInfoForLocalImages(ctx)) Log().Warnf("failed to update info for local images: %v", e);
      }
    }
    // Releases posters that still wait for the slot once this task takes no more requests.
    updateLocalImgInfo_.Close();
  });
  return {};
}

void MountApprover::WaitInitDone() {
  std::unique_lock<std::mutex> lock(initMu_);
  initCv_.wait(lock, [this] { return initDone_; });
}

// Does not wait for the load: called before the load task has taken mu_, it returns the still
// empty table.
std::vector<std::string> MountApprover::AllowedImages() {
  std::lock_guard<std::mutex> lock(mu_);
  return imageDigestTable_.listImagesAndDigests();
}

std::vector<std::string> MountApprover::LayerKeys() {
  std::lock_guard<std::mutex> lock(mu_);
  return imageLayerTable_.listImages();
}

// Runs with mu_ held by the load task. Errors of the two update steps are only logged, so the load
// goes on with whatever they could collect.
base::Error MountApprover::getNorvakSocketImgListInfo(const base::Context& ctx) {
  auto s = backend_->GetSettings(ctx);
  if (!s.ok()) {
    // Without the settings nothing can be allowed: every engine-socket mount is refused.
    sealcellEnabled_ = true;
    return s.error();
  }
  sealcellEnabled_ = s->Sealcell;
  allowDerivedImages_ = s->SealcellNorvakSocketAllowDerivedImages;
  if (!sealcellEnabled_) return {};
  std::vector<std::string> list = kBuiltIn;
  list.insert(list.end(), s->SealcellNorvakSocketImgList.begin(), s->SealcellNorvakSocketImgList.end());
  std::vector<std::string> valid, invalid;
  // Entries that IsDigest recognises are not accepted in the list; they are dropped with a warning
  // and the rest stays in force.
  for (const auto& e : list) (IsDigest(e) ? invalid : valid).push_back(e);
  if (!invalid.empty())
    Log().Warnf(
        "invalid image references in the SEALCELL Norvak socket image list: %v; these images won't be allowed to "
        "mount the Norvak socket.",
        invalid);
  for (const auto& e : valid) {
    // Returns with the tables and imgList_ unfilled, which is enough because IsAllowed lets
    // everything pass once allowAllImages_ is set.
    if (e == "*" || e == "*:*") {
      allowAllImages_ = true;
      Log().Infof(
          "Allowing Norvak socket mount for all container images (the SEALCELL Norvak socket mount image list has "
          "an image wildcard \"%s\")",
          e);
      return {};
    }
  }
  imgList_ = valid;
  // The configured images come first: the pass over local images only picks up names and digests
  // that the digest table already knows.
  if (auto err = updateInfoForConfiguredImages(ctx, imgList_)) Log().Warnf("%v", err);
  if (auto err = updateInfoForLocalImages(ctx)) Log().Warnf("%v", err);
  return {};
}

base::Error MountApprover::updateInfoForConfiguredImages(const base::Context& ctx,
                                                         const std::vector<std::string>& list) {
  if (list.empty()) return {};
  Log().Info("Pulling digests for images in the SEALCELL Norvak socket image list (in case they changed in the repo)");
  bool changed = false;
  for (const auto& e : list) {
    // A wildcard tag names no single digest to look up, so only the name is entered; digests
    // follow when a local image or a mount request brings a concrete tag.
    if (IsWildcardTag(e)) {
      auto r = parseImageRef(e);
      if (!r.ok()) {
        Log().Warnf("%v", r.error());
        continue;
      }
      addPlaceholderForImage(r->first);
      continue;
    }
    Log().Infof("Getting digest for image %s", e);
    auto info = getImageInfo(ctx, e, infoFrom::repo);
    if (!info.ok()) {
      // A failed lookup skips just this entry. Its name is still in list, so pruneDigestTable
      // keeps what the table held for it.
      Log().Warnf("%v", info.error());
      continue;
    }
    auto c = addInfoForImage(info->name, info->digests, false, {});
    if (!c.ok()) {
      Log().Warnf("%v", c.error());
      continue;
    }
    changed = *c;
  }
  pruneDigestTable(list);
  if (changed) {
    Log().Infof("SEALCELL Norvak socket image list: %v", list);
    auto all = imageDigestTable_.listImagesAndDigests();
    Log().Infof("Allowed images (%d) = %v", all.size(), all);
  }
  // Set even when single lookups failed, so the next renewal is still more than 120 seconds away.
  lastDigestCheckTime_ = now_();
  return {};
}

void MountApprover::addPlaceholderForImage(const std::string& name) {
  // The empty digest stands for "none known yet". The entry is there so that a search by name
  // finds it with anyTag set, which triggers the repo lookup.
  if (imageDigestTable_.insert(name, true, "")) Log().Infof("Added %s:* to allowed images table.", name);
}

base::Result<bool> MountApprover::addInfoForImage(const std::string& name, const std::vector<std::string>& digests,
                                                  bool anyTag, const std::vector<std::string>& layers) {
  if (digests.empty()) return base::Errorf("image %s is expected to have a digest but has none", name);
  // Only the first digest is stored, also when a local image carries several.
  const std::string& d = digests.front();
  bool changed = imageDigestTable_.insert(name, anyTag, d);
  // An empty layer list is left out because Extends would take it as the beginning of every image
  // that has layers. The result reports changes of the digest table only.
  if (!layers.empty()) imageLayerTable_.insert(name + "@" + d, layers);
  if (changed) Log().Infof("Added %s (digest %s) to allowed images table.", name, d);
  return changed;
}

// Call with mu_ held. Any failed lookup or parse ends the whole pass: what was added before stays,
// later images are not visited and the layer table is not pruned.
base::Error MountApprover::updateInfoForLocalImages(const base::Context& ctx) {
  Log().Info("Updating digest and layer info for local images");
  auto [lctx, cancel] = base::WithTimeout(ctx, kEngineLimit);
  auto images = cli_->ListImages(lctx);
  cancel();
  if (!images.ok()) return base::Errorf("failed to list images: %v", images.error());
  for (const auto& img : *images) {
    // An image without a repo digest, such as one built locally and never pushed, cannot be
    // compared with the table. Of the others only the first tag and first digest are looked at.
    if (img.RepoDigests.empty() || img.RepoTags.empty()) continue;
    const std::string& tag = img.RepoTags.front();
    auto name = parseImageRef(tag);
    if (!name.ok()) return base::Errorf("error while updating info for local image %s: %v", tag, name.error());
    auto digest = parseImageRef(img.RepoDigests.front());
    if (!digest.ok()) return base::Errorf("error while updating info for local image %s: %v", tag, digest.error());
    bool anyTag = false;
    // Three cases: the digest is already allowed for this name; the name is allowed with any tag,
    // so the repo's digest for this tag is stored first; or the image is not in the list and is
    // skipped.
    if (imageDigestTable_.findDigestFor(name->first, {digest->second})) {
      anyTag = false;
    } else if (auto entry = imageDigestTable_.find(name->first); entry && entry->anyTag) {
      anyTag = true;
      auto repo = getImageInfo(ctx, tag, infoFrom::repo);
      if (!repo.ok()) return base::Errorf("error while updating info for local image %s: %v", tag, repo.error());
      auto c = addInfoForImage(repo->name, repo->digests, true, {});
      if (!c.ok()) return base::Errorf("error while updating info for local image %s: %v", tag, c.error());
      Log().Infof("Stored digest for local image %v", tag);
    } else {
      continue;
    }
    // The repo lookup returns no layers, so the image is inspected locally as well; those layers
    // are what derived images are later compared with.
    auto local = getImageInfo(ctx, tag, infoFrom::local);
    if (!local.ok()) return base::Errorf("failed to get info for local image %s: %v", tag, local.error());
    auto c = addInfoForImage(local->name, local->digests, anyTag, local->layers);
    if (!c.ok()) return base::Errorf("failed to add info for local image %s: %v", local->name, c.error());
    if (*c) Log().Infof("Added info for local image %s to allowed images table.", tag);
  }
  pruneLayerTable();
  return {};
}

// Compares the names that parseImageRef returns, so an entry whose tag changed in the list still
// keeps its name in the table.
void MountApprover::pruneDigestTable(const std::vector<std::string>& list) {
  for (const auto& name : imageDigestTable_.listImages()) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& e) { return NameOf(e) == name; });
    if (listed) continue;
    if (imageDigestTable_.remove(name))
      Log().Debugf("Removed \"%s\" from the allowed images list.", name);
    else
      Log().Warnf("Failed to remove \"%s\" from allowed images list: not found", name);
  }
}

// Keys are name@digest but only the name decides, so layers of an earlier digest stay as long as
// the name is in the digest table. Removing a name there therefore has to come before this step.
void MountApprover::pruneLayerTable() {
  auto names = imageDigestTable_.listImages();
  for (const auto& key : imageLayerTable_.listImages()) {
    std::string keyName = NameOf(key);
    bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return NameOf(n) == keyName; });
    if (listed) continue;
    if (imageLayerTable_.remove(key))
      Log().Debugf("Removed \"%s\" from the image layer table.", key);
    else
      Log().Warnf("Failed to remove \"%s\" from the image layer table: not found", key);
  }
}

// Appends the digest part of each repo digest to *digests. Whatever makes the inspection fail, the
// caller gets "No such image".
base::Result<InspectedImage> MountApprover::inspectLocalImage(const base::Context& ctx, const std::string& ref,
                                                              std::vector<std::string>* digests) {
  auto [ictx, cancel] = base::WithTimeout(ctx, kEngineLimit);
  auto img = cli_->InspectImage(ictx, ref);
  cancel();
  if (!img.ok()) return base::Errorf("No such image: %s", ref);
  for (const auto& rd : img->RepoDigests) {
    auto parts = base::Split(rd, "@");
    // "app@sha256:ab" splits into two parts; text without "@" gives one and is refused. digests
    // may be partly filled by then, so it counts only on success.
    if (parts.size() != 2)
      return base::Errorf("invalid image repo digest format (expected <image>@<digest>, got %s)", rd);
    digests->push_back(parts[1]);
  }
  return img;
}

// From the repo comes a single digest and no layers; from the engine come all digests of the image
// and its layers. The name is taken from ref in both cases.
base::Result<imageInfo> MountApprover::getImageInfo(const base::Context& ctx, const std::string& ref, infoFrom from) {
  imageInfo info;
  if (from == infoFrom::repo) {
    auto d = backend_->GetImageDigestFromRepo(ctx, ref);
    if (!d.ok()) return base::Errorf("failed to get digest for image %s from repo: %v", ref, d.error());
    info.digests = {*d};
  } else {
    auto img = inspectLocalImage(ctx, ref, &info.digests);
    if (!img.ok()) return img.error();
    info.layers = img->Layers;
  }
  auto name = parseImageRef(ref);
  if (!name.ok()) return name.error();
  info.name = name->first;
  return info;
}

bool MountApprover::isProxiedNorvakSocket(const std::string& path) const {
  return std::find(proxiedNorvakSocketPaths_.begin(), proxiedNorvakSocketPaths_.end(), path) !=
         proxiedNorvakSocketPaths_.end();
}

// An empty error means allowed. image may be rewritten to name@digest, and the caller has to run
// that text for the check to hold.
base::Error MountApprover::IsAllowed(std::string& image, const std::vector<Mount>& mounts) {
  // Waits before taking mu_; the other way round the load task could never get the lock and
  // finish.
  WaitInitDone();
  std::lock_guard<std::mutex> lock(mu_);
  if (!sealcellEnabled_ || allowAllImages_) return {};
  for (const auto& m : mounts) {
    // The source has to equal one of the socket paths exactly; all other mounts pass unchecked.
    if (!isProxiedNorvakSocket(m.Source) && m.Source != kRuntimeSocket) continue;
    // With several socket mounts the check runs once for each, and a later one sees the image text
    // as the earlier one rewrote it.
    if (auto err = isAllowedNorvakSocketMount(base::Context::Background(), image)) return err;
  }
  return {};
}

bool MountApprover::digestCheckDue() const { return now_() - lastDigestCheckTime_ > kDigestRecheck; }

base::Error MountApprover::isAllowedNorvakSocketMount(const base::Context& ctx, std::string& image) {
  // Refuses early, without asking the engine or the repo. This is also where a failed settings
  // read ends.
  if (imageDigestTable_.isEmpty())
    return base::Errorf("Norvak socket mount denied for container with image \"%s\"; allowed image list is empty.",
                        image);
  auto info = getImageInfo(ctx, image, infoFrom::local);
  if (!info.ok()) return info.error();
  auto entry = imageDigestTable_.find(info->name);
  // The name decides only if the image was not given by digest and its name is in the table;
  // otherwise the check goes by digest alone, further down.
  if (!IsDigest(image) && entry) {
    if (auto d = imageDigestTable_.findDigestFor(info->name, info->digests)) return allowByName(*info, *d, image);
    if (entry->anyTag) {
      // The tag may be new to the table, so the repo's current digest for it is stored and then
      // compared with the local image. A matching name with other content does not pass. If the
      // repo gives no answer, the mount is refused.
      auto repo = getImageInfo(ctx, image, infoFrom::repo);
      if (!repo.ok())
        return base::Errorf("sealcell: error while checking if image is allowed to mount Norvak socket: %v",
                            repo.error());
      auto c = addInfoForImage(repo->name, repo->digests, true, {});
      if (!c.ok())
        return base::Errorf("sealcell: error while checking if image is allowed to mount Norvak socket: %v",
                            c.error());
      updateLocalImgInfo_.Post();
      if (auto d = imageDigestTable_.findDigestFor(info->name, info->digests)) return allowByName(*info, *d, image);
      bool localOnly = isLocalOnly(ctx, image);
      if (allowDerivedImages_ && localOnly && isAllowedDerivedImage(ctx, *info)) return {};
      return imageNotAllowedErr(ctx, image, *info, localOnly);
    }
    // Derivation counts only for images whose digest the repo lookup does not return; one the repo
    // knows has to be in the list itself.
    bool localOnly = isLocalOnly(ctx, image);
    if (allowDerivedImages_ && localOnly && isAllowedDerivedImage(ctx, *info)) return {};
    // The repo may hold a newer digest for a listed tag than the table does, so an image about to
    // be refused gets one more comparison after a renewal, if the last one is old enough.
    if (digestCheckDue()) {
      if (auto err = updateInfoForConfiguredImages(ctx, imgList_)) return err;
      if (auto d = imageDigestTable_.findDigestFor(info->name, info->digests)) return allowByName(*info, *d, image);
    }
    return imageNotAllowedErr(ctx, image, *info, localOnly);
  }
  // Looks for the digests under any allowed name, so an allowed image that was given another local
  // name still passes. The image text is left as it is.
  auto anyEntry = [&]() -> bool {
    if (auto d = imageDigestTable_.findDigest(info->digests)) {
      Log().Debugf("image %s (digest %s) is allowed to mount the Norvak socket.", image, *d);
      return true;
    }
    return false;
  };
  if (anyEntry()) return {};
  bool localOnly = isLocalOnly(ctx, image);
  if (allowDerivedImages_ && localOnly && isAllowedDerivedImage(ctx, *info)) return {};
  if (digestCheckDue()) {
    if (auto err = updateInfoForConfiguredImages(ctx, imgList_)) return err;
    if (anyEntry()) return {};
  }
  return imageNotAllowedErr(ctx, image, *info, localOnly);
}

// Pins the container to the digest that was checked, so a tag that moves afterwards cannot bring
// in another image. Text that already holds an "@" is not changed.
base::Error MountApprover::allowByName(const imageInfo& info, const std::string& digest, std::string& image) {
  Log().Infof("Allowing container image %s (digest %s) to mount the Norvak socket.", info.name, digest);
  if (image.find('@') == std::string::npos) {
    image = info.name + "@" + digest;
    Log().Infof("Container image specified as \"%s\"; will run as \"%s\"", info.name, image);
  }
  return {};
}

// Any failed lookup counts as local only, whatever made it fail.
bool MountApprover::isLocalOnly(const base::Context& ctx, const std::string& ref) {
  return !backend_->GetImageDigestFromRepo(ctx, ref).ok();
}

// The parent may have arrived since the last refresh, so a miss in the layer table is followed by
// one pass over the local images and a second try. The pass inspects images one by one, which is
// why the table is asked first.
bool MountApprover::isAllowedDerivedImage(const base::Context& ctx, const imageInfo& info) {
  if (isDerivedFromAllowedImage(info)) return true;
  if (auto err = updateInfoForLocalImages(ctx)) {
    Log().Warnf("error while collecting info for local images: %v", err);
    return false;
  }
  return isDerivedFromAllowedImage(info);
}

bool MountApprover::isDerivedFromAllowedImage(const imageInfo& info) {
  for (const auto& key : imageLayerTable_.listImages()) {
    auto layers = imageLayerTable_.getImageLayer(key);
    if (!layers) {
      Log().Errorf("error while getting image layers for %s from image layer table", key);
      continue;
    }
    // With allowed layers [a, b] an image [a, b, c] passes, while [a, c, b] does not: the order of
    // layers counts.
    if (Extends(info.layers, *layers)) {
      Log().Infof("Allowing container image %v to mount the Norvak socket (is derived from allowed image %v)",
                  info.name, key);
      return true;
    }
  }
  return false;
}

// Serves only the hint in the refusal text. It returns the first match in the engine's order,
// which need not be the closest parent, and an empty optional if there is none. Untagged images
// are passed over, as the hint needs a name to show.
base::Result<std::optional<std::string>> MountApprover::isDerivedFromLocalImage(const base::Context& ctx,
                                                                                const imageInfo& info) {
  auto [lctx, cancel] = base::WithTimeout(ctx, kEngineLimit);
  auto images = cli_->ListImages(lctx);
  cancel();
  if (!images.ok()) return base::Errorf("failed to list images: %v", images.error());
  for (const auto& img : *images) {
    if (img.RepoTags.empty()) continue;
    const std::string& tag = img.RepoTags.front();
    auto local = getImageInfo(ctx, tag, infoFrom::local);
    if (!local.ok()) return base::Errorf("failed to get info for local image %s: %v", tag, local.error());
    if (Extends(info.layers, local->layers)) return std::optional<std::string>(tag);
  }
  return std::optional<std::string>();
}

base::Error MountApprover::imageNotAllowedErr(const base::Context& ctx, const std::string& image,
                                              const imageInfo& info, bool localOnly) {
  std::string text = base::Sprintf(
      "sealcell: Norvak socket mount denied for container with image \"%s\"; image is not in the allowed list. If "
      "you wish to allow it, add the image name to the Norvak socket image list in the Norvak Desktop "
      "admin-settings.",
      image);
  // The digests and the allowed list go to the log only; the caller's message names just the
  // image.
  Log().Warnf("Norvak socket mount denied for container with image \"%s\" (digests = %v); allowed image list: %v",
              image, info.digests, imageDigestTable_.listImagesAndDigests());
  if (localOnly) {
    auto parent = isDerivedFromLocalImage(ctx, info);
    // A failed search for a parent is ignored: the refusal stands either way and merely lacks the
    // hint.
    if (parent.ok() && parent->has_value()) {
      text += base::Sprintf(
          " Alternatively add its parent image (%s) to the Norvak socket image list in admin-settings and set "
          "allowDerivedImages to true.",
          **parent);
      Log().Infof("Denied image %s has parent image %s.", image, **parent);
    }
  }
  return base::Error::New(text);
}

}  // namespace norvak::sealcell::mount_approver
