/*
 * Asks the development-environments server for its figures and copies them into the heartbeat; a
 * failed ping or request ends the collection quietly. One client, made with the collector, serves
 * all its collections.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/devenvs/devenvs.h"

#include "base/json.h"
#include "common/pkg/ipc/client.h"

namespace norvak::corehost::analytics::collectors::devenvs {
namespace {

class collector final : public ::norvak::corehost::analytics::heartbeat::Collector {
 public:
  explicit collector(const std::string& pipe)
      : client_(ipc::NewClient("devenvs-heartbeat", pipe, "DevEnvsServer", {ipc::WithPingDisabled()})) {}

  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& hb) override {
    if (client_->Ping(ctx)) return;
    // Decoded into a local first, so an answer that fails partway leaves the heartbeat untouched.
    data::HeartbeatDevEnvs figures;
    if (client_->GETWithContext(ctx, "/devenvironments/metrics", &figures)) return;
    // Assigns only the inherited figures and keeps the record's other fields.
    static_cast<data::HeartbeatDevEnvs&>(hb) = figures;
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

}  // namespace

std::shared_ptr<::norvak::corehost::analytics::heartbeat::Collector> NewCollector(const std::string& pipe) {
  return std::make_shared<collector>(pipe);
}

void RegisterCollector(::norvak::corehost::analytics::heartbeat::Heartbeat& hb, const std::string& pipe) {
  hb.RegisterCollector("devenvs", NewCollector(pipe));
}

}  // namespace norvak::corehost::analytics::collectors::devenvs
