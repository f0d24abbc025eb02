#include "common/cmd/corehost/internal/handlers/access.h"

#include "base/format.h"
#include "common/pkg/ipc/access.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/hostsockets.h"

namespace norvak::corehost::handlers {

bool IsHostPeer(std::string_view peer) { return ipc::IsHostPeer(peer, paths::HostServiceSockets().Backend()); }

ipc::HandlerFunc AllowHost(ipc::HandlerFunc next) {
  return ipc::AllowHost(std::move(next), paths::HostServiceSockets().Backend());
}

ipc::HandlerFunc AllowAny(ipc::HandlerFunc next) { return ipc::AllowAny(std::move(next)); }

namespace {

// A socket's address holds at most 107 bytes, folder included: init's service goes by a short
// name so that its peers' addresses are never longer than those of the VM's other callers, and
// init reaches the backend wherever they do.
std::string vmPeerStem(std::string_view vmDir, std::string_view service) {
  if (service == socketforward::kBackendInitService) service = "init";
  return base::Sprintf("%s/vm-%s-peer-", vmDir, service);
}

}  // namespace

std::string VMPeerAddress(std::string_view vmDir, std::string_view service, uint64_t n) {
  return vmPeerStem(vmDir, service) + std::to_string(n) + ".sock";
}

bool IsVMInitPeer(std::string_view peer) {
  auto dir = paths::VMDir();
  if (!dir.ok()) return false;
  const std::string stem = vmPeerStem(*dir, socketforward::kBackendInitService);
  constexpr std::string_view kSuffix = ".sock";
  if (peer.size() <= stem.size() + kSuffix.size() || !peer.starts_with(stem) || !peer.ends_with(kSuffix)) return false;
  const std::string_view n = peer.substr(stem.size(), peer.size() - stem.size() - kSuffix.size());
  return n.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace norvak::corehost::handlers
