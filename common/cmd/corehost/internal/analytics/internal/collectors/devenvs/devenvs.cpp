#include "common/cmd/corehost/internal/analytics/internal/collectors/devenvs/devenvs.h"

#include "base/describe.h"
#include "base/json.h"
#include "common/pkg/ipc/client.h"

namespace norvak::corehost::analytics::collectors::devenvs {
namespace {

struct metrics {
  int64_t Devcontainers = 0;
  int64_t Devenvs = 0;
  int64_t DevenvsModified = 0;
  int64_t DevenvsTotalModifiedFiles = 0;
  int64_t ComposeDevcontainers = 0;
  int64_t DevenvsCompose = 0;
  int64_t DevenvsComposeModified = 0;
  int64_t DevenvsComposeTotalModifiedFiles = 0;
  int64_t DevcontainersLocal = 0;
  int64_t DevenvsLocal = 0;
  int64_t DevenvsLocalModified = 0;
  int64_t DevenvsLocalTotalModifiedFiles = 0;
  int64_t DevcontainersLocalCompose = 0;
  int64_t DevenvsLocalCompose = 0;
  int64_t DevenvsLocalComposeModified = 0;
  int64_t DevenvsLocalComposeTotalModifiedFiles = 0;
};
BOOST_DESCRIBE_STRUCT(metrics, (), (Devcontainers, Devenvs, DevenvsModified, DevenvsTotalModifiedFiles, ComposeDevcontainers, DevenvsCompose, DevenvsComposeModified, DevenvsComposeTotalModifiedFiles, DevcontainersLocal, DevenvsLocal, DevenvsLocalModified, DevenvsLocalTotalModifiedFiles, DevcontainersLocalCompose, DevenvsLocalCompose, DevenvsLocalComposeModified, DevenvsLocalComposeTotalModifiedFiles))
NORVAK_TAGS(metrics,
            {"Devcontainers", R"(json:"devcontainers")"},
            {"Devenvs", R"(json:"devenvs")"},
            {"DevenvsModified", R"(json:"devenvs_modified")"},
            {"DevenvsTotalModifiedFiles", R"(json:"devenvs_total_modified_files")"},
            {"ComposeDevcontainers", R"(json:"compose_devcontainers")"},
            {"DevenvsCompose", R"(json:"devenvs_compose")"},
            {"DevenvsComposeModified", R"(json:"devenvs_compose_modified")"},
            {"DevenvsComposeTotalModifiedFiles", R"(json:"devenvs_compose_total_modified_files")"},
            {"DevcontainersLocal", R"(json:"devcontainers_local")"},
            {"DevenvsLocal", R"(json:"devenvs_local")"},
            {"DevenvsLocalModified", R"(json:"devenvs_local_modified")"},
            {"DevenvsLocalTotalModifiedFiles", R"(json:"devenvs_local_total_modified_files")"},
            {"DevcontainersLocalCompose", R"(json:"devcontainers_local_compose")"},
            {"DevenvsLocalCompose", R"(json:"devenvs_local_compose")"},
            {"DevenvsLocalComposeModified", R"(json:"devenvs_local_compose_modified")"},
            {"DevenvsLocalComposeTotalModifiedFiles", R"(json:"devenvs_local_compose_total_modified_files")"})

class collector final : public ::norvak::corehost::analytics::heartbeat::Collector {
 public:
  explicit collector(const std::string& pipe)
      : client_(ipc::NewClient("devenvs-heartbeat", pipe, "DevEnvsServer", {ipc::WithPingDisabled()})) {}

  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& hb) override {
    if (client_->Ping(ctx)) return;
    metrics m;
    if (client_->GETWithContext(ctx, "/devenvironments/metrics", &m)) return;
    hb.Devcontainers = m.Devcontainers;
    hb.Devenvs = m.Devenvs;
    hb.DevenvsModified = m.DevenvsModified;
    hb.DevenvsTotalModifiedFiles = m.DevenvsTotalModifiedFiles;
    hb.ComposeDevcontainers = m.ComposeDevcontainers;
    hb.DevenvsCompose = m.DevenvsCompose;
    hb.DevenvsComposeModified = m.DevenvsComposeModified;
    hb.DevenvsComposeTotalModifiedFiles = m.DevenvsComposeTotalModifiedFiles;
    hb.DevcontainersLocal = m.DevcontainersLocal;
    hb.DevenvsLocal = m.DevenvsLocal;
    hb.DevenvsLocalModified = m.DevenvsLocalModified;
    hb.DevenvsLocalTotalModifiedFiles = m.DevenvsLocalTotalModifiedFiles;
    hb.DevcontainersLocalCompose = m.DevcontainersLocalCompose;
    hb.DevenvsLocalCompose = m.DevenvsLocalCompose;
    hb.DevenvsLocalComposeModified = m.DevenvsLocalComposeModified;
    hb.DevenvsLocalComposeTotalModifiedFiles = m.DevenvsLocalComposeTotalModifiedFiles;
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

}  // namespace

std::shared_ptr<::norvak::corehost::analytics::heartbeat::Collector> NewCollector(const std::string& pipe) { return std::make_shared<collector>(pipe); }

void RegisterCollector(::norvak::corehost::analytics::heartbeat::Heartbeat& hb, const std::string& pipe) { hb.RegisterCollector("devenvs", NewCollector(pipe)); }

}  // namespace norvak::corehost::analytics::collectors::devenvs
