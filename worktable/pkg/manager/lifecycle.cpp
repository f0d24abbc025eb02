// Start, stop and removal of environments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/manager/manager_internal.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::manager {

namespace ct = engineclient::api::types::container;

namespace {

// A developer's view of what the start ran; the start goes on without it.
void writeDevCopy(const std::string& path, const std::string& text) {
  // The umask can narrow the mode given here (0644 becomes 0600 under 077), and an existing file
  // keeps its old mode, so fchmod sets it again on the open file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::fchmod(fd, 0644);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    managerLog().Debugf("writing %s: %s", path, std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

// These types are stopped and removed container by container through the engine. Any other value,
// the empty one included, goes through compose.
bool isLegacySingle(const devenvs::DevEnv& env) {
  return env.LegacyType == "single" || env.LegacyType == "localsingle" || env.LegacyType == "image";
}

// Asks compose for the service's container and captures its standard output; standard error is
// dropped, so a failure is known by the command's error alone.
base::Result<std::string> getContainerID(const base::Context& ctx, const devenvs::DevEnv& env,
                                         const std::string& service) {
  auto args = composeArgs(false, {"ps", "-q", service}, false, env);
  if (!args) return args.error();
  base::Command cmd(ctx, "norvak", *args);
  std::string out;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Null();
  if (base::Error err = cmd.Run()) return err;
  const std::string id = std::string(base::TrimSpace(out));
  // A listing that finds nothing can still exit successfully, so empty output is turned into an
  // error here.
  if (id.empty()) return base::Errorf("no container for service %s", service);
  return id;
}

// Waits for the environment's running job before reading the record, so that the start works from
// what that job left. Success means that the start was handed to the runner; the outcome of the
// compose run comes later, inside the job.
base::Error manager::Start(const base::Context& ctx, const std::string& id) {
  p_.runner->Wait(devenvs::ID{id});
  auto env = get(id);
  if (!env) {
    UpdateEnvStatus(id, kStatusError, "could not retrieve dev environment").IgnoreError();  // the read failure is returned
    return env.error();
  }
  analytics::SetDevEnv(ctx, *env);
  // The job can outlive this call, so it captures a copy of the record and not the local result.
  const devenvs::DevEnv record = *env;
  return p_.runner->StartAsync(ctx, record, "start",
                               [this, record](const base::Context& jctx, progress::Logger& logger) {
                                 return startStep(jctx, logger, "", record);
                               });
}

// The common path of Start, StartService and the create job: it loads the project, adapts it in
// memory, and feeds the resulting YAML to compose. An empty service leaves out the per-service
// change; with a service named, the whole project is still brought up.
base::Error manager::startStep(const base::Context& ctx, progress::Logger& logger, const std::string& service,
                               const devenvs::DevEnv& env) {
  // The steps sit in a lambda so that every early return ends in the one trackAction call below.
  base::Error err = [&]() -> base::Error {
    if (base::Error e = UpdateEnvStatus(env.ID.value, kStatusStarting, "starting compose stack")) return e;
    auto project = loadComposeProject(env);
    if (!project) return base::Errorf("loading project: %v", project.error());
    updateComposeProject(*project, env);
    if (!service.empty()) updateServiceInComposeFile(*project, service, env);
    auto yaml = project->MarshalYAML();
    if (!yaml) return yaml.error();
    if (p_.version == kDevVersion) {
      // The folder is required only in the development version, where the YAML is also written out
      // for reading.
      if (env.WorkingDir.empty()) return base::Error::New("DevEnv.WorkingDir not set");
      writeDevCopy(env.WorkingDir + "/compose-dev.yaml", *yaml);
    }
    // The adapted YAML is passed along here, while stop and down pass none. The status becomes
    // running only after this succeeds.
    if (base::Error e = runCompose(ctx, &*yaml, {"up", "-d"}, true, env, sinkOf(logger))) return e;
    return UpdateEnvStatus(env.ID.value, kStatusRunning, "running");
  }();
  trackAction(ctx, "start", err);
  return err;
}

// Returns nothing because a failure here must not undo a start: it is written to the manager's log
// and the user's, and the caller goes on.
void manager::setSocketPermissions(const base::Context& ctx, progress::Logger& logger, const std::string& container) {
  // An empty NO_DESKTOP counts as unset; any other value, even "0", skips the change.
  if (const char* off = std::getenv("NO_DESKTOP"); off && *off) {
    managerLog().Debugf("skipping norvak socket permissions on %s: NO_DESKTOP=%s", "windows", off);
    return;
  }
  norvak::EngineClient engine(p_.client);
  if (base::Error err = engine.ContainerExecWorkdir(ctx, container, {"chown", "root:norvak", "/var/run/norvak.sock"}, {},
                                                    "root", logger, "")) {
    const std::string text = base::Sprintf("Could not change owner for norvak socket in container : %v\n", err);
    managerLog().Warn(text);
    logger.Log("WARNING: " + text).IgnoreError();  // the log is the user's view
  }
  // Mode 660 gives owner and group read and write and others nothing, so membership of the group
  // set above is what admits a user other than root.
  if (base::Error err = engine.ContainerExecWorkdir(ctx, container, {"chmod", "660", "/var/run/norvak.sock"}, {}, "root",
                                                    logger, "")) {
    const std::string text = base::Sprintf("Could not change permission for norvak socket in container : %v\n", err);
    managerLog().Warn(text);
    logger.Log("WARNING: " + text).IgnoreError();  // the log is the user's view
  } else {
    logger.Log("Norvak socket permission set to allow in container norvak").IgnoreError();  // the log is the user's view
  }
}

// Runs within the call and not as a job, so it opens and closes its own log file, where Start's
// step is given a logger by the runner.
base::Error manager::StartService(const base::Context& ctx, const std::string& id, const std::string& service) {
  auto env = get(id);
  if (!env) return env.error();
  auto opened = progress::NewFileLogger(*p_.store, *env);
  if (!opened) return opened.error();
  auto& [logger, close] = *opened;
  if (base::Error err = startStep(ctx, *logger, service, *env)) {
    close().IgnoreError();  // the start's failure is what counts
    return err;
  }
  // The service is already up at this point, so a container that cannot be found costs only the
  // socket permissions and a warning.
  if (auto container = getContainerID(ctx, *env, service)) {
    setSocketPermissions(ctx, *logger, *container);
  } else {
    managerLog().Warnf("Could not determine container ID for %s:%s - skipped setting Norvak socket permissions: %v",
                       env->Name, service, container.error());
  }
  close().IgnoreError();  // what was written has reached the file
  return {};
}

// Waits for the environment's job, then reads the record, so a start in progress is finished
// before it is stopped. Unlike Start, it returns when the stop is done.
base::Error manager::Stop(const base::Context& ctx, const std::string& id) {
  p_.runner->Wait(devenvs::ID{id});
  auto env = get(id);
  if (!env) return env.error();
  analytics::SetDevEnv(ctx, *env);
  base::Error err = stopSteps(ctx, *env, id);
  trackAction(ctx, "stop", err);
  return err;
}

base::Error manager::stopSteps(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& id) {
  if (base::Error err = UpdateEnvStatus(id, kStatusStopping, "stopping")) return err;
  if (isLegacySingle(env)) {
    auto list = containers(ctx, env);
    if (!list) return list.error();
    for (const auto& c : *list) {
      // The first failure ends the loop and is returned, so the exited status is not written for a
      // partial stop.
      if (base::Error err = p_.client->ContainerStop(ctx, c.ID, ct::StopOptions{})) return err;
    }
  } else {
    auto opened = progress::NewFileLogger(*p_.store, env);
    if (!opened) return opened.error();
    auto& [logger, close] = *opened;
    // The error is held until the log is closed, so that the file is closed on both outcomes.
    base::Error err = runCompose(ctx, nullptr, {"stop"}, false, env, sinkOf(*logger));
    close().IgnoreError();  // what was written has reached the file
    if (err) return err;
  }
  return UpdateEnvStatus(id, kStatusExited, "stopped");
}

// Cancels the environment's job where Start and Stop wait for it, since its result is about to be
// thrown away.
base::Error manager::Remove(const base::Context& ctx, const std::string& id) {
  p_.runner->Cancel(devenvs::ID{id});
  auto env = get(id);
  if (!env) return env.error();
  analytics::SetDevEnv(ctx, *env);
  base::Error err = removeSteps(ctx, *env, id);
  trackAction(ctx, "remove", err);
  return err;
}

base::Error manager::removeSteps(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& id) {
  auto opened = progress::NewFileLogger(*p_.store, env);
  if (!opened) return opened.error();
  auto& [logger, close] = *opened;
  base::Error err = [&]() -> base::Error {
    if (base::Error e = UpdateEnvStatus(id, kStatusStopping, "removing")) return e;
    if (base::Error e = removeEngineObjects(ctx, *logger, env)) {
      // A failure to record the error status is only logged; the removal's own failure is the one
      // returned.
      if (base::Error u = UpdateEnvStatus(id, kStatusError, "could not remove dev environment")) {
        managerLog().WithFields({{"id", id}, {"name", env.Name}, {"error", u.Message()}})
            .Error("Encountered error updating status after removal failure");
      }
      return e;
    }
    return UpdateEnvStatus(id, kStatusExited, "removed");
  }();
  // The log file goes with the record's folder: it is closed first.
  close().IgnoreError();  // what was written has reached the file
  // After a failure the record stays in the store, so the environment remains listed and its
  // removal can be asked for again.
  if (err) return err;
  return p_.store->Remove(env);
}

// Containers go first because the engine refuses to remove a volume that a container still uses. A
// container that cannot be removed is an error, while a volume left behind is only a warning.
base::Error manager::removeContainersAndVolumes(const base::Context& ctx, const devenvs::DevEnv& env) {
  auto list = containers(ctx, env);
  if (!list) return list.error();
  ct::RemoveOptions opts;
  // Force removes containers that are still running. RemoveVolumes covers just their anonymous
  // volumes; the named ones are removed below.
  opts.Force = true;
  opts.RemoveVolumes = true;
  for (const auto& c : *list) {
    if (base::Error err = p_.client->ContainerRemove(ctx, c.ID, opts)) return err;
  }
  managerLog().Infof("Removing volumes for devenv %s", env.Name);
  if (base::Error err = p_.client->VolumeRemove(ctx, env.VolumeName(), true)) {
    managerLog().Warnf("ignoring error while removing source volume %s, %v", env.VolumeName(), err);
  }
  if (base::Error err = p_.client->VolumeRemove(ctx, env.IDEVolume(), true)) {
    managerLog().Warnf("ignoring error while removing IDE volume %s, %v", env.IDEVolume(), err);
  }
  return {};
}

// Compose takes the project down, and if that fails the containers and volumes are removed
// directly, found by label. The removals at the end run after either way.
base::Error manager::removeEngineObjects(const base::Context& ctx, progress::Logger& logger,
                                         const devenvs::DevEnv& env) {
  if (isLegacySingle(env)) return removeContainersAndVolumes(ctx, env);
  if (base::Error err = runCompose(ctx, nullptr, {"down", "--remove-orphans", "--volumes"}, false, env, sinkOf(logger))) {
    managerLog().Warnf("can't remove containers with `norvak-compose down` for Dev Env %s, %v", env.Name, err);
    if (base::Error e = removeContainersAndVolumes(ctx, env)) return e;
  }
  p_.client->VolumeRemove(ctx, env.VolumeName(), true).IgnoreError();  // may be gone with the project already
  // Compose names a project's default network after the project: "demo" has "demo_default".
  p_.client->NetworkRemove(ctx, env.Name + "_default").IgnoreError();  // may be gone with the project already
  return {};
}

}  // namespace norvak::worktable::manager
