/*
 * Turns a Compose project into Kubernetes files by running translume and, for a deployment, stops
 * the Compose project and applies the files with kubectl. Convert and deploy share
 * runTranslumeConvert, which has translume write to the project's bridge folder; kubeCtlApply
 * reads an overlay below that folder, so the conversion has to come first. Deployments hold a lock
 * and run one at a time, while plain conversions do not take it.
 */
#include "common/cmd/corehost/internal/handlers/translume/translume.h"

#include "base/format.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/cmd/corehost/internal/handlers/compose/compose.h"
#include "common/cmd/corehost/internal/handlers/shellquote.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::translume {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("translume");
  return log;
}

// Bounds one translume run; the limit is not handed on to the stop and apply steps of a
// deployment.
constexpr base::Duration kConvertTimeout = std::chrono::seconds(60);

// Only the values taken from the project go through quote. For a.yml and b.yml the result is the
// subcommand, --output, the folder, then -f a.yml -f b.yml: 3 + 2 * 2 = 7 arguments.
std::vector<std::string> buildArgs(const std::string& subcommand, const std::function<std::string(std::string)>& quote,
                                   const Project& project) {
  std::vector<std::string> args = {subcommand, "--output", quote(project.ProjectDirectory + "/bridge")};
  for (const std::string& f : project.Files) {
    args.push_back("-f");
    args.push_back(quote(f));
  }
  return args;
}

}  // namespace

base::Result<Call> buildTranslumeCall(const settings& s, const std::string& subcommand, const Project& project,
                                      const std::function<base::Result<std::string>()>& binResources) {
  // The folder is looked up before the form is chosen, so a failed lookup ends the call for the
  // WSL form too.
  auto folder = binResources ? binResources() : paths::InstallPaths().BinResourcesPath();
  if (!folder.ok()) return folder.error();
  if (project.WslDistro.empty() || !s.WslEngineEnabled) {
    // Each value is an argument of its own here, with no shell to strip quotes, so quoting would
    // make them part of the file name.
    return Call{*folder + "/translume.exe", buildArgs(subcommand, [](std::string v) { return v; }, project)};
  }
  // sh -c takes the command as one string, so each project value is quoted to keep spaces and $
  // literal. The && keeps translume from running in the wrong folder when cd fails.
  std::string line = "cd " + ShellQuote(project.ProjectDirectory) + " && translume";
  for (const std::string& a :
       buildArgs(subcommand, [](std::string v) { return ShellQuote(v); }, project)) {
    line += " " + a;
  }
  return Call{"wsl", {"-d", project.WslDistro, "-e", "sh", "-c", line}};
}

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<features::Query> featureQuery) {
  return std::make_shared<Handler>(component::NewSettings<settings>(factory), std::move(featureQuery));
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto withProject = [this](base::Error (Handler::*op)(const base::Context&, const Project&)) {
    // op is captured by value because the route runs long after withProject has returned.
    return WithBody<Project>(
        [this, op](ipc::Session& s, const Project& project) { return (this->*op)(s.RequestContext(), project); });
  };
  return {
      {Method::GET, "/translume/config",
       [this](ipc::Session& s) { return s.JsonResponse(GetTranslumeConfig(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/translume/convert", withProject(&Handler::TranslumeConvert), {AllowHost}},
      {Method::POST, "/translume/deploy", withProject(&Handler::TranslumeDeploy), {AllowHost}},
  };
}

Config Handler::GetTranslumeConfig(const base::Context& ctx) {
  settings s = settings_->Get();
  // The two fields are independent: the first follows the feature flag alone, the second the
  // settings alone. An unset TranslumeEnabled counts as off.
  return Config{featureQuery->IsEnabled(ctx, "Translume"),
                s.AllowExperimentalFeatures && s.TranslumeEnabled.value_or(false)};
}

base::Error Handler::TranslumeConvert(const base::Context& ctx, const Project& project) {
  return runTranslumeConvert(ctx, settings_->Get(), project);
}

base::Error Handler::runTranslumeConvert(const base::Context& ctx, const settings& s, const Project& project) {
  auto [limited, cancel] = base::WithTimeout(ctx, kConvertTimeout);
  auto call = buildTranslumeCall(s, "convert", project, binResources);
  if (!call.ok()) {
    cancel();
    return call.error();
  }
  Log().Infof("binary [%s] and args [%v]\n", call->program, call->args);
  base::Command cmd(limited, call->program, call->args);
  cmd.Dir = project.ProjectDirectory;
  auto [output, err] = cmd.CombinedOutput();
  cancel();
  if (err) return base::Errorf("translume failed %s - %w\n", output, err);
  Log().Infof("Result from convert translume %s\n", output);
  return {};
}

base::Error Handler::TranslumeDeploy(const base::Context& ctx, const Project& project) {
  // Held through all three steps: two deployments of one project use the same bridge folder, and
  // one could otherwise apply files that the other is still writing.
  std::lock_guard lock(deployLock);
  // One copy serves the whole deployment, so a change of WslEngineEnabled midway cannot make the
  // conversion and the stop disagree about the engine.
  const settings s = settings_->Get();
  // A failed conversion returns before anything is stopped, which leaves the Compose project as it
  // was.
  if (base::Error err = runTranslumeConvert(ctx, s, project)) return err;
  const compose::Project composeProject{project.EnvFile, project.Files, project.ProjectDirectory, project.ProjectName,
                                        project.WslDistro};
  if (base::Error err = compose::ExecComposeCommand(ctx, s.WslEngineEnabled, {"stop"}, composeProject, norvakBinary)) {
    return err;
  }
  return kubeCtlApply(project);
}

base::Error Handler::kubeCtlApply(const Project& project) {
  auto kubectl = kubectlBinary ? kubectlBinary() : base::LookPath("kubectl");
  if (!kubectl.ok()) return kubectl.error();
  std::vector<std::string> args = {"--context", "norvak-desktop"};
  // With no project name the option is left out, and kubectl uses the namespace of the context.
  if (!project.ProjectName.empty()) {
    args.push_back("--namespace");
    args.push_back(project.ProjectName);
  }
  // Lies below the folder that buildArgs passes as --output, so the two paths have to change
  // together.
  const std::string kustomization = project.ProjectDirectory + "/bridge/overlays/desktop";
  args.insert(args.end(), {"apply", "-k", kustomization, "--force", "--server-side=false"});
  base::Command cmd(*kubectl, args);
  cmd.Path = *kubectl;
  cmd.Dir = project.ProjectDirectory;
  auto [output, err] = cmd.CombinedOutput();
  if (err) {
    std::string line = *kubectl;
    for (const auto& a : args) line += " " + a;
    return base::Errorf("kubectl %s: %w. %s", line, err, output);
  }
  return {};
}

}  // namespace norvak::corehost::handlers::translume
