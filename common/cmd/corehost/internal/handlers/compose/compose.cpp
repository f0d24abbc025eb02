/*
 * A bulk request becomes one task per project, and each task builds and runs one compose command.
 * The action is checked and turned into arguments once, before any task exists. Only failures are
 * recorded, so an empty list means that every project succeeded. The tasks share the result list,
 * which a mutex guards.
 */
#include "common/cmd/corehost/internal/handlers/compose/compose.h"

#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/cmd/corehost/internal/handlers/internal/containersactions/containersactions.h"
#include "common/cmd/corehost/internal/handlers/shellquote.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::compose {
namespace {

constexpr base::Duration kComposeTimeout = std::chrono::seconds(300);

}  // namespace

ComposeCommand MakeComposeCommand(const std::string& norvakBinary, bool wslEngineEnabled,
                                  const std::vector<std::string>& args, const Project& project) {
  // Both a distribution and the WSL engine are needed for the shell route. The direct command
  // takes its arguments as separate items, so nothing is quoted, and it does not use the project's
  // folder.
  if (project.WslDistro.empty() || !wslEngineEnabled) {
    std::vector<std::string> all = {"compose", "--project-name", project.ProjectName};
    all.insert(all.end(), args.begin(), args.end());
    return {norvakBinary, all};
  }
  // Folder /p and name n give: cd '/p' && norvak compose --project-name 'n' start. The && keeps
  // compose from running in the wrong folder when cd fails.
  std::string line = "cd " + ShellQuote(project.ProjectDirectory) + " && norvak compose --project-name " +
                     ShellQuote(project.ProjectName);
  // These words reach the shell unquoted, so callers must pass only words that it reads literally.
  for (const std::string& a : args) line += " " + a;
  return {"wsl", {"-d", project.WslDistro, "-e", "sh", "-c", line}};
}

base::Error ExecComposeCommand(const base::Context& ctx, bool wslEngineEnabled, const std::vector<std::string>& args,
                               const Project& project,
                               const std::function<base::Result<std::string>()>& norvakBinary) {
  // The limit starts inside each project's run, so projects do not share one 300 s budget.
  auto [limited, cancel] = base::WithTimeout(ctx, kComposeTimeout);
  // The destructor calls cancel on every way out, including the early return for a missing binary.
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } released{cancel};
  // The path is resolved before the route is chosen, so a failed lookup fails a WSL project too.
  auto binary = norvakBinary ? norvakBinary() : paths::InstallPaths().NorvakBinary();
  if (!binary.ok()) return binary.error();
  ComposeCommand run = MakeComposeCommand(*binary, wslEngineEnabled, args, project);
  base::Command cmd(limited, run.program, run.args);
  auto [output, err] = cmd.CombinedOutput();
  if (err) return base::Errorf("compose %v %s. %s", args, err.Message(), output);
  return {};
}

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory) {
  return std::make_shared<Handler>(component::NewSettings<Settings>(factory));
}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::POST, "/compose/bulk/:action",
           WithBody<std::vector<Project>>([this](ipc::Session& s, const std::vector<Project>& projects) {
             return ComposeBulkAction(s.RequestContext(), s.Param("action"), projects,
                                      [&s](base::Error e) { return s.BadRequest(e); });
           }),
           {AllowHost}}};
}

base::Result<std::vector<Result>> Handler::ComposeBulkAction(const base::Context& ctx, const std::string& action,
                                                            const std::vector<Project>& projects,
                                                            const std::function<base::Error(base::Error)>& badRequest) {
  // This check also guards the shell line, where the action goes in unquoted.
  if (!containersactions::ValidAction(action)) return badRequest(base::Errorf("invalid action %q", action));
  const std::vector<std::string> args =
      action == "remove" ? std::vector<std::string>{"down", "--remove-orphans"} : std::vector<std::string>{action};
  // Read once, so that all projects of a request use the same engine setting.
  const bool wslEngineEnabled = settings->Get().WslEngineEnabled;
  std::vector<Result> results;
  std::mutex m;
  std::vector<std::function<void()>> tasks;
  for (const Project& project : projects) {
    // The project is copied, but everything else is held by reference, so RunBulkAction must not
    // return before the tasks are done.
    tasks.push_back([&, project] {
      base::Error err = ExecComposeCommand(ctx, wslEngineEnabled, args, project, norvakBinary);
      if (!err) return;
      auto f = containersactions::TaskFailure(err);
      // The lock is taken after the command has ended, so a slow project does not hold up the
      // others.
      std::lock_guard lock(m);
      results.push_back({f.Code, project.ProjectName, f.Message});
    });
  }
  containersactions::RunBulkAction(tasks);
  return results;
}

}  // namespace norvak::corehost::handlers::compose
