// The development-environment manager: it turns a create request into a stored record, a source
// volume and a running Compose project, and starts, stops, removes and inspects environments.
// Long operations run as jobs of the runner; every status change goes through the status service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/client.h"
#include "worktable/pkg/asyncjobs/asyncjobs.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/store/store.h"
#include "worktable/pkg/storeevents/storeevents.h"

namespace norvak::worktable::manager {

inline constexpr const char* kStatusCreating = "creating";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopping = "stopping";
inline constexpr const char* kStatusExited = "exited";
inline constexpr const char* kStatusError = "error";

inline constexpr const char* kNameLabel = "com.norvak.devenvironments.name";
inline constexpr const char* kComposeLabel = "com.norvak.devenvironments.compose";
inline constexpr const char* kComposeBuildLabel = "com.norvak.devenvironments.compose.build";
inline constexpr const char* kContainerLabel = "com.norvak.devenvironments.container";

struct CreateRequest {
  std::string Name;
  std::string URL;
  std::string Path;
  std::string Image;
  bool OpenIDE = false;
  std::string BaseImage;
};

struct Metrics {
  int64_t DevContainers = 0;
  int64_t Devenvs = 0;
  int64_t DevEnvsModified = 0;
  int64_t DevEnvsTotalModifiedFiles = 0;
  int64_t ComposeDevContainers = 0;
  int64_t ComposeDevenvs = 0;
  int64_t ComposeDevEnvsModified = 0;
  int64_t ComposeDevEnvsTotalModifiedFiles = 0;
  int64_t LocalDevContainers = 0;
  int64_t LocalDevenvs = 0;
  int64_t LocalDevEnvsModified = 0;
  int64_t LocalDevEnvsTotalModifiedFiles = 0;
  int64_t LocalComposeDevContainers = 0;
  int64_t LocalComposeDevenvs = 0;
  int64_t LocalComposeDevEnvsModified = 0;
  int64_t LocalComposeDevEnvsTotalModifiedFiles = 0;
  friend bool operator==(const Metrics&, const Metrics&) = default;
};
BOOST_DESCRIBE_STRUCT(Metrics, (),
                      (DevContainers, Devenvs, DevEnvsModified, DevEnvsTotalModifiedFiles, ComposeDevContainers,
                       ComposeDevenvs, ComposeDevEnvsModified, ComposeDevEnvsTotalModifiedFiles, LocalDevContainers,
                       LocalDevenvs, LocalDevEnvsModified, LocalDevEnvsTotalModifiedFiles, LocalComposeDevContainers,
                       LocalComposeDevenvs, LocalComposeDevEnvsModified, LocalComposeDevEnvsTotalModifiedFiles))
NORVAK_TAGS(Metrics, {"DevContainers", R"(json:"devcontainers")"}, {"Devenvs", R"(json:"devenvs")"},
            {"DevEnvsModified", R"(json:"devenvs_modified")"},
            {"DevEnvsTotalModifiedFiles", R"(json:"devenvs_total_modified_files")"},
            {"ComposeDevContainers", R"(json:"compose_devcontainers")"}, {"ComposeDevenvs", R"(json:"devenvs_compose")"},
            {"ComposeDevEnvsModified", R"(json:"devenvs_compose_modified")"},
            {"ComposeDevEnvsTotalModifiedFiles", R"(json:"devenvs_compose_total_modified_files")"},
            {"LocalDevContainers", R"(json:"devcontainers_local")"}, {"LocalDevenvs", R"(json:"devenvs_local")"},
            {"LocalDevEnvsModified", R"(json:"devenvs_local_modified")"},
            {"LocalDevEnvsTotalModifiedFiles", R"(json:"devenvs_local_total_modified_files")"},
            {"LocalComposeDevContainers", R"(json:"devcontainers_local_compose")"},
            {"LocalComposeDevenvs", R"(json:"devenvs_local_compose")"},
            {"LocalComposeDevEnvsModified", R"(json:"devenvs_local_compose_modified")"},
            {"LocalComposeDevEnvsTotalModifiedFiles", R"(json:"devenvs_local_compose_total_modified_files")"})

using Summaries = std::vector<engineclient::api::types::container::Summary>;

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual base::Error Configure(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<Summaries> ContainersList(const base::Context& ctx, const std::string& id) = 0;
  // Returns once the create job is queued.
  virtual base::Result<devenvs::DevEnv> Create(const base::Context& ctx, const CreateRequest& req) = 0;
  virtual base::Result<std::vector<devenvs::DevEnv>> List(const base::Context& ctx) = 0;
  // Streams the environment's log lines until the context ends.
  [[nodiscard]] virtual base::Error Logs(const base::Context& ctx, progress::Progress& stream,
                                         const std::string& id) = 0;
  virtual base::Result<std::string> LookupIDByName(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<Metrics> GetMetrics(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error OpenFolder(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Error OpenIDE(const base::Context& ctx, const std::string& editor, const std::string& id,
                                            const std::string& service) = 0;
  [[nodiscard]] virtual base::Error Remove(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Error RenameContainer(const base::Context& ctx, const std::string& oldName,
                                                    const std::string& newName) = 0;
  // Returns once the start job is queued.
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Error StartService(const base::Context& ctx, const std::string& id,
                                                 const std::string& service) = 0;
  [[nodiscard]] virtual base::Error Stop(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Error UpdateEnvStatus(const std::string& id, const std::string& status,
                                                    const std::string& reason) = 0;
};

// What the server built once and shares with the manager.
struct Parts {
  events::Broker* events = nullptr;
  store::Store* store = nullptr;
  storeevents::Service* devEnvService = nullptr;
  asyncjobs::Runner* runner = nullptr;
  // The engine client; made from NORVAK_HOST when unset.
  engineclient::client::ClientPtr client;
  // The program's version: "dev" in a development build, whose starts also write the project
  // they run to "compose-dev.yaml" in the record's working folder.
  std::string version;
};

using Opt = std::function<base::Error(Parts&)>;
Opt WithEvents(events::Broker* b);
Opt WithStore(store::Store* s);
Opt WithDevEnvService(storeevents::Service* s);
Opt WithRunner(asyncjobs::Runner* r);
Opt WithClient(engineclient::client::ClientPtr c);
Opt WithVersion(std::string v);

inline constexpr const char* kDevVersion = "dev";

// The store, status service and runner must be given: a manager without them could not keep
// one job per environment.
base::Result<std::unique_ptr<Manager>> New(std::vector<Opt> opts);

// The locally changed entries below the record's host folder since its clone date, into m.
[[nodiscard]] base::Error countLocalModifiedFiles(const devenvs::DevEnv& env, Metrics& m);

}  // namespace norvak::worktable::manager
