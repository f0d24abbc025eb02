// The local model service of corehost: the model manager, the back-ends and the scheduler
// behind one router, served on the inference pipe while inference is enabled, and on a
// loopback TCP port too while that is enabled; a change of the settings applies at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/inference/inference_settings.h"
#include "common/pkg/inference/models/models.h"
#include "common/pkg/inference/scheduling/scheduling.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::inference {

// The loopback TCP listener's state, as "/tcp/status" reports it.
class tcpForwarder {
 public:
  void set(bool enabled, int port, std::string status, base::Error err);
  base::Error getStatus(ipc::HTTPContext& c);

 private:
  std::mutex mu_;
  bool enabled_ = false;
  int port_ = 0;
  std::string lastStatus_;
  base::Error lastErr_;
};

// Request and pull counts per engine ("models" for pulls) and model, under one lock; the
// daily heartbeat reports them, the most requested model first.
class Metrics : public analytics::heartbeat::Collector {
 public:
  // Every engine has its entry, with or without counts.
  explicit Metrics(const std::vector<std::string>& engines);
  void CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& heartbeat) override;
  struct Counts {
    uint32_t FromHost = 0, FromVM = 0, Pulls = 0;
  };
  void Request(const std::string& engine, const std::string& model, const std::string& userAgent, bool fromVM);
  void Pull(const std::string& model);
  // The counts of an engine's models.
  std::map<std::string, Counts> Of(const std::string& engine);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Counts>> models_;
  std::map<std::string, std::map<std::string, Counts>> userAgents_;
};

struct ManagerOptions {
  std::shared_ptr<component::Factory> settings;
  std::shared_ptr<::norvak::httpclient::RoundTripper> transport;
  std::string userAgent = "norvak-desktop";
  std::string storeRoot;            // empty: ~/.norvak/models
  std::string llamaBinDir;          // empty: the installation's resources
  // Whether the developers' back-ends are offered (default: in developer mode).
  std::function<bool()> devMode;
};

class Manager {
 public:
  explicit Manager(ManagerOptions o);
  ~Manager();

  // The supervisor's task "Inference manager".
  ::norvak::services::Task Task();
  Metrics& metrics() { return *metrics_; }

 private:
  struct serving;
  void serve(const base::Context& ctx, netconn::SocketListener& pipe, ::norvak::services::FinishFunc finish);
  // Brings what is served in line with the settings; one call at a time.
  void apply(serving& st, const inferenceSettings& s);
  void stopTCP(serving& st, const base::Context& grace);
  void routes(ipc::HTTPServer& server);
  // Whether a request came from the VM: over the TCP port, from a connection that corehost's
  // own network made for the VM's traffic to the host.
  bool fromVM(ipc::HTTPContext& c);

  ManagerOptions o_;
  std::shared_ptr<::norvak::httpclient::Transport> registryTransport_;
  std::shared_ptr<component::Settings<inferenceSettings>> settings_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<::norvak::inference::models::Manager> modelManager_;
  std::map<std::string, std::shared_ptr<::norvak::inference::Backend>> backends_;
  std::shared_ptr<::norvak::inference::scheduling::Scheduler> scheduler_;
  tcpForwarder hostSideTCPForwarder_;
  std::mutex tcpMu_;
  std::string tcpAddr_;  // the TCP listener's address while it listens
  std::shared_ptr<serving> serving_;  // the task's current run
};

// The banner that answers every GET no route takes.
inline constexpr const char* kBanner = "Norvak Model Runner\n\nThe service is running.\n";

}  // namespace norvak::corehost::inference
