// The manager's implementation, shared by the files that hold its operations.
#pragma once

#include <string>

#include "common/pkg/composeloader/loader.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/manager/manager.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::manager {

logger::ComponentLogger& managerLog();

class manager : public Manager {
 public:
  explicit manager(Parts p) : p_(std::move(p)) {}

  base::Error Configure(const base::Context& ctx, const std::string& id) override;
  base::Result<Summaries> ContainersList(const base::Context& ctx, const std::string& id) override;
  base::Result<devenvs::DevEnv> Create(const base::Context& ctx, const CreateRequest& req) override;
  base::Result<std::vector<devenvs::DevEnv>> List(const base::Context& ctx) override;
  base::Error Logs(const base::Context& ctx, progress::Progress& stream, const std::string& id) override;
  base::Result<std::string> LookupIDByName(const base::Context& ctx, const std::string& name) override;
  base::Result<Metrics> GetMetrics(const base::Context& ctx) override;
  base::Error OpenFolder(const base::Context& ctx, const std::string& id) override;
  base::Error OpenIDE(const base::Context& ctx, const std::string& editor, const std::string& id,
                      const std::string& service) override;
  base::Error Remove(const base::Context& ctx, const std::string& id) override;
  base::Error RenameContainer(const base::Context& ctx, const std::string& oldName, const std::string& newName) override;
  base::Error Start(const base::Context& ctx, const std::string& id) override;
  base::Error StartService(const base::Context& ctx, const std::string& id, const std::string& service) override;
  base::Error Stop(const base::Context& ctx, const std::string& id) override;
  base::Error UpdateEnvStatus(const std::string& id, const std::string& status, const std::string& reason) override;

 private:
  base::Result<devenvs::DevEnv> get(const std::string& id);
  base::Result<Summaries> containers(const base::Context& ctx, const devenvs::DevEnv& env);
  // The volume's main language, empty when none was found; the tool is made present first
  // unless toolReady.
  std::string detectLanguage(const base::Context& ctx, const devenvs::DevEnv& env, progress::Logger& logger,
                             bool toolReady = false);
  void trackAction(const base::Context& ctx, const std::string& action, const base::Error& err);
  base::Error createJob(const base::Context& ctx, progress::Logger& logger, devenvs::DevEnv env,
                        const CreateRequest& req, const urlparser::ParsedURL& parsed);
  base::Error createSteps(const base::Context& ctx, progress::Logger& logger, devenvs::DevEnv& env,
                          const CreateRequest& req, const urlparser::ParsedURL& parsed);
  // hostCopyCurrent: nothing has written the volume since it was copied to the host.
  base::Error prepareComposeStack(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env,
                                  bool hostCopyCurrent = false);
  // The body of the start job; with a service, that one is made ready for an editor.
  base::Error startStep(const base::Context& ctx, progress::Logger& logger, const std::string& service,
                        const devenvs::DevEnv& env);
  base::Error stopSteps(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& id);
  base::Error removeSteps(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& id);
  base::Error removeEngineObjects(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  base::Error removeContainersAndVolumes(const base::Context& ctx, const devenvs::DevEnv& env);
  base::Error afterCreateOpenIDE(const base::Context& ctx, const devenvs::DevEnv& env);
  void setSocketPermissions(const base::Context& ctx, progress::Logger& logger, const std::string& container);

  Parts p_;
};

// Services labelled for the environment, published ports moved off ports in use.
void updateComposeProject(composeloader::Project& project, const devenvs::DevEnv& env);
void checkForPortCollisions(composeloader::Project& project);
// The first free port from published on, not among used; at most 128 further tries.
base::Result<std::string> availablePort(const std::string& published, const std::vector<std::string>& used);
void updateServiceInComposeFile(composeloader::Project& project, const std::string& service,
                                const devenvs::DevEnv& env);
base::Result<composeloader::Project> loadComposeProject(const devenvs::DevEnv& env);

// Where a Compose command's output goes; none: dropped.
using OutputSink = std::function<void(std::string_view)>;
// The engine command line with "compose --project-name <name>", then "--file -" with stdin,
// "--project-directory <folder>" when asked, then args.
[[nodiscard]] base::Error runCompose(const base::Context& ctx, const std::string* stdinText,
                                     const std::vector<std::string>& args, bool withProjectDir,
                                     const devenvs::DevEnv& env, const OutputSink& out);
// Its arguments, as runCompose gives them.
base::Result<std::vector<std::string>> composeArgs(bool withStdin, const std::vector<std::string>& args,
                                                   bool withProjectDir, const devenvs::DevEnv& env);
// A logger's sink.
OutputSink sinkOf(progress::Logger& logger);

// The service's container, as the Compose command names it.
base::Result<std::string> getContainerID(const base::Context& ctx, const devenvs::DevEnv& env,
                                         const std::string& service);

// Whether the record is of the older single-container kinds.
bool isLegacySingle(const devenvs::DevEnv& env);

}  // namespace norvak::worktable::manager
