// Container starts: before the engine starts a container, its volumes and host ports are
// checked (a start that would fail on the host is refused, and a container made to be removed
// is removed), its volumes are shared with the VM, and the shares are withdrawn when the engine
// refuses the start.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/ports/forwards.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/proxy/usage.h"
#include "common/pkg/volume/volume.h"
#include "engineclient/api/types/volume/volume.h"

namespace norvak::proxy {

using Volume = volume::Volume;

class VolumeApprover {
 public:
  virtual ~VolumeApprover() = default;
  virtual base::Error Approve(const base::Context& ctx, const std::vector<Volume>& volumes) = 0;
};

class VolumeSharer {
 public:
  virtual ~VolumeSharer() = default;
  virtual base::Error Add(const base::Context& ctx, base::Time t, const std::string& id, const std::string& name,
                          const std::vector<Volume>& volumes) = 0;
  virtual base::Error Remove(const base::Context& ctx, base::Time t, const std::string& id) = 0;
};

struct StartRewriterConfig {
  std::shared_ptr<proxy::Dialer> Dialer;
  std::vector<std::shared_ptr<VolumeApprover>> VolumeApprovers;
  std::vector<std::shared_ptr<VolumeSharer>> VolumeSharers;
  // Optional.
  std::shared_ptr<ports::Approver> PortApprover;
  std::shared_ptr<UsageTracker> Usage;
};

// Both the request rewriter and the answer rewriter of "/containers/{name}/start".
class StartRewriter : public RequestRewriter, public ResponseRewriter {
 public:
  explicit StartRewriter(StartRewriterConfig cfg) : cfg_(std::move(cfg)) {}
  base::Error RequestRewrite(Request& r) override;
  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) override;

 private:
  base::Error Check(const Request& r, const std::string& key, const std::string& id, const std::string& inspect);
  StartRewriterConfig cfg_;
  // Starts in flight: the client's name or ID of the container to its ID.
  std::mutex m_;
  std::map<std::string, std::string> starting_;
};

// A start's request rewriter that judges the container's bind sources again with checks: the
// engine resolves a source only when it mounts it, so a link put into the path since the create
// leads wherever it points now; the device of a local volume that binds one is judged the same
// way. A check's error refuses the start; rewritten sources are not used (the create's are what
// the engine holds).
std::shared_ptr<RequestRewriter> NewStartBindGuard(std::shared_ptr<Dialer> dialer,
                                                   std::vector<std::shared_ptr<MountRewriter>> checks);

// One request to the engine through the dialer: the status and the whole body.
base::Result<std::pair<int, std::string>> EngineCall(Dialer& dialer, const base::Context& ctx,
                                                     const std::string& method, const std::string& target);

// The container's name or ID in a start path ("/v1.43/containers/abc/start" gives "abc").
std::string StartKey(const std::string& path);

}  // namespace norvak::proxy
