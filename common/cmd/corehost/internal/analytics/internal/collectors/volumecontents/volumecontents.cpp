/*
 * Fills in the heartbeat's volume count by asking the volume-contents service over its pipe. A
 * ping comes first, and the count is fetched only when that succeeds; a failure at either step
 * returns early and is not reported to the caller.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/volumecontents/volumecontents.h"

#include "base/json.h"
#include "common/pkg/ipc/client.h"

namespace norvak::corehost::analytics::collectors::volumecontents {
namespace {

class collector final : public ::norvak::corehost::analytics::heartbeat::Collector {
 public:
  explicit collector(const std::string& pipe)
      : client_(ipc::NewClient("volume-contents", pipe, "NorvakVolumeServer",
                               {ipc::WithPingDisabled(), ipc::WithBackgroundCalls()})) {}

  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& hb) override {
    // A paused or stopped VM answers nothing; the heartbeat then goes without the count.
    if (client_->Ping(ctx)) return;
    // Decoding goes into a local, so a request that fails halfway cannot leave a partial value in
    // hb.
    Metrics m;
    if (client_->GETWithContext(ctx, "/metrics", &m)) return;
    hb.VolumesCount = m.Count;
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

}  // namespace

std::shared_ptr<::norvak::corehost::analytics::heartbeat::Collector> NewCollector(const std::string& pipe) {
  return std::make_shared<collector>(pipe);
}

void RegisterCollector(::norvak::corehost::analytics::heartbeat::Heartbeat& hb, const std::string& pipe) {
  hb.RegisterCollector("volume-contents", NewCollector(pipe));
}

}  // namespace norvak::corehost::analytics::collectors::volumecontents
