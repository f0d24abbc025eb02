/*
 * Turns the source of a bind mount into a path that works on the VM's side. The factory settles
 * once where the VM finds the engine socket and builds the socket rewriter on that; RewriteMount
 * then sends each mount to that rewriter, to the mount manager or to a plain join with the
 * distribution's root.
 */
#include "osmason/pkg/guestlink/rewriter.h"

#include <filesystem>

#include "osmason/pkg/guestlink/paths.h"

namespace norvak::osmason::guestlink {

base::Result<proxy::RewriteMountResult> CrossDistroMountRewriter::RewriteMount(const base::Context& ctx,
                                                                                 const proxy::Mount& m) {
  proxy::Mount copy = m;
  if (copy.Type != "bind") return proxy::RewriteMountResult{};
  // Must come before the manager's branch, which would publish the socket as an ordinary path.
  if (copy.Source == kEngineSocket) return norvakSocketRewriter_->RewriteMount(ctx, copy);
  if (wslMountManager_) {
    std::string propagation = copy.Propagation ? *copy.Propagation : "rprivate";
    auto published = wslMountManager_->AddMount(copy.Source, propagation);
    if (!published.ok()) return published.error();
    copy.Source = published->first;
    return proxy::RewriteMountResult{.Mount = copy, .SourceKind = published->second, .Stop = false};
  }
  std::string rel = copy.Source;
  // A leading slash would make the join drop distroRoot_, so "//home/u" becomes "home/u" first.
  rel.erase(0, rel.find_first_not_of('/'));
  copy.Source = (std::filesystem::path(distroRoot_) / rel).string();
  return proxy::RewriteMountResult{.Mount = copy, .SourceKind = "", .Stop = false};
}

// kEngineSocket + 1 skips the leading slash for the same reason as in RewriteMount. settingsGetter
// is copied into the socket rewriter before it is moved into the result.
base::Result<std::shared_ptr<CrossDistroMountRewriter>> NewCrossDistroMountRewriter(
    const std::string& distroName, std::string distroRoot, std::shared_ptr<proxy::WslMountManager> wslMountManager,
    std::function<proxy::Settings()> settingsGetter) {
  // Without a manager the VM reaches the distribution's own socket through its root.
  std::string socketPath = (std::filesystem::path(distroRoot) / (kEngineSocket + 1)).string();
  if (wslMountManager) {
    auto published = wslMountManager->AddMount(kEngineSocket, "rprivate");
    if (!published.ok()) return published.error();
    socketPath = published->first;
  }
  std::string containerProxySocket = std::string(kGuestServicesDir) + "/" + distroName + ".norvak.container-proxy.sock";
  auto socketRewriter = proxy::NewEngineSocketRewriter(settingsGetter, socketPath, containerProxySocket);
  return std::make_shared<CrossDistroMountRewriter>(std::move(distroRoot), std::move(wslMountManager),
                                                    std::move(settingsGetter), std::move(socketRewriter));
}

}  // namespace norvak::osmason::guestlink
