/*
 * Loads an environment's Compose project, adapts it in memory and runs Compose commands on it. The
 * adapting functions edit the project's YAML nodes in place: labels and free ports for the
 * services, and for one chosen service an idle container with the source and an IDE volume
 * mounted. The result is serialised and fed to the command on standard input, so the user's files
 * stay unchanged. Loading therefore comes first, then the edits, then the serialising. The build
 * step here takes the project as loaded, after bringing the code to the host if needed.
 */
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <thread>

#include "base/atoi.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/conn.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/manager/manager_internal.h"

namespace norvak::worktable::manager {

namespace fs = std::filesystem;

base::Result<composeloader::Project> loadComposeProject(const devenvs::DevEnv& env) {
  auto files = env.ComposeFiles();
  if (!files) return files.error();
  // The environment's name becomes the project's name, so a name Compose can't take is refused
  // before the files are loaded.
  if (base::Error err = composeloader::CheckProjectName(env.Name)) return err;
  auto folder = env.ProjectPathHost();
  if (!folder) return folder.error();
  std::vector<composeloader::ProjectOption> ops{composeloader::WithName(env.Name)};
  // The working directory is handed over as an absolute path, so a relative folder is settled
  // against this process's current folder here. An empty folder sets no such option.
  if (!folder->empty()) {
    std::error_code ec;
    const auto abs = fs::absolute(*folder, ec);
    if (ec) return base::Errorf("%s: %s", *folder, ec.message());
    ops.push_back(composeloader::WithWorkingDirectory(abs.string()));
  }
  auto options = composeloader::NewProjectOptions(*files, ops);
  if (!options) return options.error();
  return composeloader::ProjectFromOptions(*options);
}

void updateComposeProject(composeloader::Project& project, const devenvs::DevEnv& env) {
  const auto labels = devenvs::SliceToLabelMap(env.Labels);
  for (auto entry : project.Services()) {
    // A YAML::Node refers to shared data, so writing through this copy changes the project itself.
    YAML::Node service = entry.second;
    YAML::Node l = service["labels"];
    // Labels written as a list of "key=value" become a map, so keys can be set.
    if (l && l.IsSequence()) {
      YAML::Node asMap(YAML::NodeType::Map);
      for (const auto& item : l) {
        const std::string text = item.as<std::string>("");
        const size_t eq = text.find('=');
        // The split is at the first '=': "a=b=c" gives key "a" with value "b=c", and a bare "a"
        // gets an empty value.
        asMap[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
      }
      service["labels"] = asMap;
    }
    service["labels"][kComposeLabel] = "true";
    service["labels"][kNameLabel] = env.Name;
    if (service["build"]) service["labels"][kComposeBuildLabel] = "true";
    // The environment's own labels go in last, so on an equal key they replace the service's label
    // and also those set just above.
    for (const auto& [k, v] : labels) service["labels"][k] = v;
  }
  checkForPortCollisions(project);
}

namespace {

// Tries the port by listening on it and closing again at once, so that the service can take it
// itself.
bool listenable(const std::string& port) {
  auto l = platform::ListenTCP(":" + port);
  if (!l) return false;
  (*l)->Close().IgnoreError();  // only the test of the port mattered
  return true;
}

bool isFree(const std::string& port, const std::vector<std::string>& used) {
  // The used list is needed beside the listening test: ports given to earlier services of this
  // project aren't bound yet, so the machine would still report them as free.
  return std::find(used.begin(), used.end(), port) == used.end() && listenable(port);
}

}  // namespace

// Counts upwards from the published port until one is free: with 8080 taken the answer is 8081, if
// that is free. Text that isn't a number fails once it has to be counted up.
base::Result<std::string> availablePort(const std::string& published, const std::vector<std::string>& used) {
  std::string candidate = published;
  for (int tries = 0;; ++tries) {
    if (isFree(candidate, used)) return candidate;
    // The published port and the 128 after it are tried, 129 candidates in all.
    if (tries == 128) break;
    auto n = base::Atoi<int64_t>(candidate);
    if (!n) return n.error();
    // Ports end at 65535, so a taken 65535 has no successor and ends the search.
    if (*n + 1 >= 65536) break;
    candidate = std::to_string(*n + 1);
  }
  return base::Error::New("available ports exhausted");
}

void checkForPortCollisions(composeloader::Project& project) {
  std::vector<std::string> used;
  for (auto entry : project.Services()) {
    YAML::Node ports = entry.second["ports"];
    if (!ports || !ports.IsSequence()) continue;
    for (auto port : ports) {
      // Entries in the short text form are passed over; the edit below needs a map with a
      // "published" key.
      if (!port.IsMap()) continue;
      const std::string published = composeloader::ScalarOf(port, "published");
      std::string answer;
      // Two services that both publish 8080 end up on different ports: the first keeps it if it is
      // free, the second moves to 8081 or beyond. Without an answer the entry keeps its published
      // value.
      if (auto got = availablePort(published, used)) {
        answer = *got;
        if (answer != published) port["published"] = answer;
      }
      used.push_back(answer);
    }
  }
}

void updateServiceInComposeFile(composeloader::Project& project, const std::string& service,
                                const devenvs::DevEnv& env) {
  const std::string ideVolume = "vsCodeServerVolume-" + env.Name + "-" + service;
  YAML::Node volumes = project.Model["volumes"];
  // Without a host folder the code lives in a volume that exists already. Marking it external
  // makes Compose use that volume under its exact name instead of creating one.
  if (env.HostDir.empty() && !volumes[env.VolumeName()]) {
    YAML::Node v;
    v["name"] = env.VolumeName();
    v["external"] = true;
    project.Model["volumes"][env.VolumeName()] = v;
  }
  if (!project.Model["volumes"][ideVolume]) {
    YAML::Node v;
    // An explicit name keeps Compose from putting the project's name in front.
    v["name"] = ideVolume;
    project.Model["volumes"][ideVolume] = v;
  }
  YAML::Node s = project.Services()[service];
  // An unknown service ends the work here, with the volume declarations above already made.
  if (!s) return;
  s["init"] = true;
  // The service's own program is replaced by an endless sleep, so the container stays up for the
  // editor whatever the image would run. As it just idles, SIGKILL can stop it without a grace
  // period.
  s["entrypoint"] = std::vector<std::string>{"sleep"};
  s["command"] = std::vector<std::string>{"infinity"};
  s["stop_signal"] = "SIGKILL";
  s["labels"][kContainerLabel] = "true";
  const auto source = env.SourceMount();
  // Keeps a second call from adding the same mount twice. Sources are compared in the map form of
  // a volume entry; entries in short text form don't count.
  auto mounts = [&](const std::string& src) {
    for (const auto& v : s["volumes"]) {
      if (v.IsMap() && composeloader::ScalarOf(v, "source") == src) return true;
    }
    return false;
  };
  if (!mounts(source.Source)) {
    YAML::Node v;
    v["type"] = source.Type == "volume" ? "volume" : "bind";
    v["source"] = source.Source;
    v["target"] = source.Target;
    s["volumes"].push_back(v);
  }
  if (!mounts(ideVolume)) {
    YAML::Node v;
    v["type"] = "volume";
    v["source"] = ideVolume;
    v["target"] = "/home/vscode";
    s["volumes"].push_back(v);
  }
}

base::Result<std::vector<std::string>> composeArgs(bool withStdin, const std::vector<std::string>& args,
                                                   bool withProjectDir, const devenvs::DevEnv& env) {
  // Compose wants its general options before the subcommand. For an environment "demo" with
  // project text and {"build"} the result is: compose --project-name demo --file -
  // --project-directory FOLDER build.
  std::vector<std::string> all{"compose", "--project-name", env.Name};
  if (withStdin) all.insert(all.end(), {"--file", "-"});
  if (withProjectDir) {
    auto folder = env.ProjectPathHost();
    if (!folder) return folder.error();
    all.insert(all.end(), {"--project-directory", *folder});
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

OutputSink sinkOf(progress::Logger& logger) {
  // The sink holds a reference, so the logger has to outlive it.
  return [&logger](std::string_view bytes) { logger.Write(bytes).IgnoreError(); };  // the log is the user's view
}

base::Error runCompose(const base::Context& ctx, const std::string* stdinText, const std::vector<std::string>& args,
                       bool withProjectDir, const devenvs::DevEnv& env, const OutputSink& out) {
  auto all = composeArgs(stdinText != nullptr, args, withProjectDir, env);
  if (!all) return all.error();
  managerLog().WithFields({{"devenv", env.Name}, {"source", env.Source}})
      .Infof("Running compose %s: norvak %s", args.empty() ? "" : args.front(), base::Join(*all, " "));
  base::Command cmd(ctx, "norvak", *all);
  // Both streams share one buffer, and the sink gets the whole text once, after the command has
  // ended.
  std::string output;
  cmd.Stdout = base::Stdio::Capture(&output);
  cmd.Stderr = base::Stdio::Capture(&output);
  std::shared_ptr<base::PipeFile> in;
  if (stdinText) {
    auto pipe = cmd.StdinPipe();
    if (!pipe) return pipe.error();
    in = *pipe;
  }
  if (base::Error err = cmd.Start()) return err;
  std::thread feeder;
  if (in) {
    // The text is written from a thread of its own, so that a project larger than the pipe's
    // buffer can't hold up this function before it reaches Wait. The thread uses the caller's
    // string by pointer, which holds because it is joined before the return.
    feeder = std::thread([in, stdinText] {
      in->Write(*stdinText).IgnoreError();  // a command that stops reading fails on its own
      in->Close().IgnoreError();            // the end of the project text
    });
  }
  base::Error err = cmd.Wait();
  if (feeder.joinable()) feeder.join();
  // The output is handed on before the error is returned, so a failed command's messages reach the
  // user too.
  if (out && !output.empty()) out(output);
  return err;
}

base::Error manager::prepareComposeStack(const base::Context& ctx, progress::Logger& logger,
                                         const devenvs::DevEnv& env, bool hostCopyCurrent) {
  if (base::Error err = UpdateEnvStatus(env.ID.value, kStatusStarting, "building compose stack")) return err;
  // The project is loaded from the host's folder, so the volume's code is copied there first
  // unless the caller says the host copy is current.
  if (!hostCopyCurrent) {
    if (base::Error err = syncVolume(ctx, *p_.client, true, env)) return err;
  }
  auto project = loadComposeProject(env);
  if (!project) return base::Errorf("loading project: %v", project.error());
  if (auto event = analytics::CurrentEvent(ctx)) {
    (*event)->NumberOfServices = static_cast<int64_t>(project->ServiceNames().size());
  }
  auto yaml = project->MarshalYAML();
  if (!yaml) return yaml.error();
  // A project without a build section has nothing to build: the command would only start and
  // read it.
  bool builds = false;
  for (const auto& service : project->Services()) builds = builds || bool(service.second["build"]);
  if (!builds) return {};
  return runCompose(ctx, &*yaml, {"build"}, true, env, sinkOf(logger));
}

}  // namespace norvak::worktable::manager
