/*
 * Runs short-lived containers around an environment's code: one-shot git helper commands, cloning
 * into a volume, and copying between the code volume and its host copy. Where an exit matters, the
 * order is create, register the wait, start, then wait, so a quick exit is still seen. Copies
 * either get a container of their own or run inside a sleeping reader container, which is started
 * once, serves several commands and has to be removed by its user. Clean-up calls use a background
 * context, so they still go out after the caller's context has ended.
 */
#include "worktable/pkg/manager/helpers.h"

#include "base/channel.h"
#include "base/process.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"
#include "engineclient/client/hijack.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "worktable/pkg/gitcredentials/gitcredentials.h"
#include "worktable/pkg/norvak/norvak.h"
#include "worktable/pkg/provider/provider.h"

namespace norvak::worktable::manager {

namespace {

namespace ct = engineclient::api::types::container;

logger::ComponentLogger& log() {
  // Made on first use, so it doesn't depend on the order in which static objects are initialised.
  static logger::ComponentLogger l = logger::Component("manager");
  return l;
}

// The first of: the container's exit, the wait's failure, the context's end.
base::Result<int64_t> waitExit(const base::Context& ctx, const engineclient::client::Client::WaitQueues& wait) {
  std::optional<int64_t> status;
  base::Error err;
  base::Select(ctx, {base::SelectCase::Recv<ct::WaitResponse>(*wait.results,
                                                             [&](std::optional<ct::WaitResponse> r) {
                                                               if (r) status = r->StatusCode;
                                                             }),
                     base::SelectCase::Recv<base::Error>(*wait.errors, [&](std::optional<base::Error> e) {
                       err = e.value_or(base::Error::New("the wait ended without an answer"));
                     })});
  // An exit code is an answer, not a failure: a container that ends with 1 returns 1 here, and
  // judging it is left to the caller.
  if (status) return *status;
  if (err) return err;
  return ctx.Err();
}

}  // namespace

base::Error pullImage(const base::Context& ctx, const std::string& image) {
  base::Command pull(ctx, "norvak", {"pull", image});
  // The output is collected for the trace log alone; at other levels it is discarded and just the
  // command's error remains.
  const bool trace = log().logger().IsLevelEnabled(logger::Level::Trace);
  std::string output;
  pull.Stdout = trace ? base::Stdio::Capture(&output) : base::Stdio::Null();
  pull.Stderr = trace ? base::Stdio::Capture(&output) : base::Stdio::Null();
  base::Error err = pull.Run();
  if (trace && !output.empty()) log().WriterLevel(logger::Level::Trace)->Write(output).second.IgnoreError();  // a log line
  return err;
}

// Runs one command in a container of its own and returns its exit code with its standard output;
// its error output goes to the debug log. A non-zero exit code comes back in the result, not as an
// error.
base::Result<GitHelperResult> runGitHelper(const base::Context& ctx, engineclient::client::Client& client,
                                           const devenvs::DevEnv& env, ct::Config config) {
  // The labels in the caller's config are replaced by the environment's.
  config.Labels = devenvs::SliceToLabelMap(env.Labels);
  ct::HostConfig host;
  host.AutoRemove = true;
  host.Init = true;
  // Its commands read and write the source's files alone: without a network the engine has
  // none to set up (the larger part of a start on a busy machine), and the repository's content
  // reaches no one.
  host.NetworkMode = "none";
  host.Mounts = std::vector<engineclient::api::types::mount::Mount>{env.SourceMount()};
  auto created = client.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  // The image is pulled when the engine says something is missing, and the creation is then tried
  // once more. With the image present, this saves a pull on each call.
  if (!created && engineclient::errdefs::IsNotFound(created.error())) {
    if (base::Error err = pullImage(ctx, std::string(devenvs::kGitHelperImage))) return err;
    created = client.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  }
  if (!created) return created.error();
  const std::string id = created->ID;
  // Gone on every way out, also when the context has ended; it may be gone already.
  struct remover {
    engineclient::client::Client& client;
    std::string id;
    ~remover() {
      ct::RemoveOptions opts;
      opts.Force = true;
      client.ContainerRemove(base::Context::Background(), id, opts).IgnoreError();
    }
  } removeAtEnd{client, id};

  // Attached before the start, so that the command's first output isn't lost.
  ct::AttachOptions attach;
  attach.Stream = attach.Stdout = attach.Stderr = true;
  auto attached = client.ContainerAttach(ctx, id, attach);
  if (!attached) return attached.error();
  std::string process = config.Entrypoint && !config.Entrypoint->empty() ? config.Entrypoint->front() : "";
  auto errLog = log()
                    .WithFields({{"env", env.Name}, {"component", "git_helper"}, {"container_id", id},
                                 {"container_process", process}})
                    .WriterLevel(logger::Level::Debug);
  std::string output;
  // Room for one error lets the copier leave its result and finish even when this function returns
  // early and nobody receives.
  base::Channel<base::Error> copyErr(1);
  base::Task copier("git helper output", [&] {
    // Without a terminal the engine sends both streams over one connection in marked frames;
    // StdCopy takes them apart, the first sink getting standard output and the second the error
    // output.
    auto copied = engineclient::stdcopy::StdCopy(
        [&](std::string_view d) -> base::Result<size_t> {
          output.append(d);
          return d.size();
        },
        [&](std::string_view d) -> base::Result<size_t> { return errLog->Write(d).first; },
        [&](char* buf, size_t n) { return attached->Reader.Read(buf, n); });
    if (copied.err) (void)copyErr.TrySend(copied.err);
    // Closing wakes the receiver below also after a clean copy, when no error was sent.
    copyErr.Close();
  });
  struct closer {
    engineclient::client::HijackedResponse& r;
    base::Task& t;
    ~closer() {
      // Closing comes first, since it ends a read the copier may be blocked in; joining first
      // could wait without end. This object is declared after the output, the channel and the
      // task, so it is destroyed before them and the copier can't touch them afterwards.
      r.Close();
      t.Join();
    }
  } closeAtEnd{*attached, copier};

  // Registered before the start, so that a quick exit is not missed.
  auto wait = client.ContainerWait(ctx, id, "next-exit");
  // Looks, without waiting, for a failure that is already known, so that the container isn't
  // started in vain.
  if (auto failed = wait.errors->TryRecv()) return *failed;
  if (base::Error err = client.ContainerStart(ctx, id, {})) return err;
  auto status = waitExit(ctx, wait);
  if (!status) return status.error();
  // The output is whole once the copy has ended.
  if (auto err = copyErr.Recv(); err && *err) return *err;
  return GitHelperResult{*status, output};
}

// Clones through a helper container that has the source mounted. On failure, or without a removal
// task to fill, that container is removed before the return; otherwise a successful clone hands
// the removal to the task and returns sooner.
base::Error Clone(const base::Context& ctx, progress::Logger& logger, const std::string& repoURL,
                  const std::vector<std::string>& labels, const engineclient::api::types::mount::Mount& source,
                  const urlparser::ParsedURL& parsed, base::Task* removal, std::function<bool()> ownershipLeft) {
  log().Infof("Cloning repo %s into volume %s", repoURL, source.Source);
  // The container and the credential helpers work under this context, so it is cancelled on each
  // way out, after the container's removal where there is one.
  auto [cloneCtx, cancel] = base::WithCancel(ctx);
  logger.Write("Preparing to clone inside a volume\n").IgnoreError();  // the log only informs
  auto client = norvak::NewNorvakClient();
  if (!client) {
    cancel();
    return client.error();
  }
  auto prov = provider::New(cloneCtx);
  auto [id, startErr] = prov->StartContainer(cloneCtx, **client, source, labels);
  if (startErr) {
    // A container that exists beside the failure (the WSL start's known hosts) goes too.
    if (!id.empty()) prov->ForceRemoveContainer(base::Context::Background(), **client, id);
    cancel();
    return startErr;
  }
  // The steps sit in a lambda so that a failure in one of them leaves through the shared clean-up
  // below and not past it.
  base::Error err = [&]() -> base::Error {
    auto creds = gitcredentials::GitCredentials::New(cloneCtx, logger, id);
    if (!creds) return creds.error();
    logger.Write("Installing credential helpers... ").IgnoreError();  // the log only informs
    auto installer = (*creds)->Installer(parsed);
    // The credential helpers have to be in the container before the clone, which may need them for
    // a private repository.
    if (base::Error e = installer->Install(cloneCtx)) return e;
    logger.Write("done\n").IgnoreError();  // the log only informs
    auto cloner = (*creds)->Cloner(parsed, gitcredentials::kCodeFolder, installer.get());
    if (ownershipLeft) cloner->LeaveOwnership(std::move(ownershipLeft));
    log().Info("done waiting, cloning");
    if (base::Error e = cloner->Clone(cloneCtx)) return e;
    log().Info("done cloning");
    return {};
  }();
  // The task owns what it needs: the provider moves into a shared pointer, and the client, the id
  // and the cancel function are copied, because this function's locals are gone when it runs. The
  // cancel waits until the container has been removed.
  if (!err && removal) {
    *removal = base::Task("remove clone container",
                          [prov = std::shared_ptr(std::move(prov)), client = *client, id, cancel = cancel] {
                            prov->ForceRemoveContainer(base::Context::Background(), *client, id);
                            cancel();
                          });
    return {};
  }
  prov->ForceRemoveContainer(base::Context::Background(), **client, id);
  cancel();
  return err;
}

namespace {

// The copy's arguments after "cp".
std::vector<std::string> copyArgs(bool toHost) {
  // The "/." at the source's end copies the folder's contents, hidden files included, and not the
  // folder itself. Option -a keeps modes, times and links, and -u leaves a file alone whose copy
  // is as new or newer. Files deleted at the source stay at the destination.
  const std::string code(devenvs::kCodeFolder);
  const std::string src = (toHost ? code : std::string(kHostCopyFolder)) + "/.";
  const std::string dst = (toHost ? std::string(kHostCopyFolder) : code) + "/";
  return {"-au", src, dst};
}

// The copy's container: its command is the caller's.
base::Result<std::string> createCopyContainer(const base::Context& ctx, engineclient::client::Client& client,
                                              const devenvs::DevEnv& env, std::vector<std::string> entrypoint,
                                              std::vector<std::string> cmd) {
  // Resolved before anything is created, so a failure here leaves no container behind.
  auto hostCopy = env.RepositoryWorkingDir();
  if (!hostCopy) return hostCopy.error();
  ct::Config config;
  config.Image = std::string(devenvs::kGitHelperImage);
  config.Entrypoint = engineclient::api::types::strslice::StrSlice(entrypoint.begin(), entrypoint.end());
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  config.Labels = devenvs::SliceToLabelMap(env.Labels);
  ct::HostConfig host;
  host.AutoRemove = true;
  host.NetworkMode = "none";  // a copy between two folders, as the one-shot commands
  host.Binds = std::vector<std::string>{"/var/run/norvak.sock:/var/run/norvak.sock"};
  // Both sides are mounted whichever way the copy goes, so one container can serve both
  // directions.
  engineclient::api::types::mount::Mount bind{"bind", *hostCopy, kHostCopyFolder};
  engineclient::api::types::mount::Mount volume{"volume", env.VolumeName(), std::string(devenvs::kCodeFolder)};
  host.Mounts = std::vector<engineclient::api::types::mount::Mount>{bind, volume};
  // Unlike runGitHelper this doesn't pull a missing image, so the image must be there before the
  // call.
  auto created = client.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  if (!created) return created.error();
  return created->ID;
}

}  // namespace

base::Error syncVolume(const base::Context& ctx, engineclient::client::Client& client, bool toHost,
                       const devenvs::DevEnv& env, const base::Error* pulled) {
  // A caller that has already pulled the image passes the outcome: its failure is returned as it
  // is, its success skips the pull. A null pointer means the pull happens here.
  if (pulled) {
    if (*pulled) return *pulled;
  } else if (base::Error err = pullImage(ctx, std::string(devenvs::kGitHelperImage))) {
    return err;
  }
  auto created = createCopyContainer(ctx, client, env, {"cp"}, copyArgs(toHost));
  if (!created) return created.error();
  auto wait = client.ContainerWait(ctx, *created, "next-exit");
  if (base::Error err = client.ContainerStart(ctx, *created, {})) return err;
  // Whatever the copy's status: a file it could not copy is left as it was.
  auto status = waitExit(ctx, wait);
  // An error here means that the wait itself failed or the context ended.
  return status ? base::Error{} : status.error();
}

base::Result<std::string> startReader(const base::Context& ctx, engineclient::client::Client& client,
                                      const devenvs::DevEnv& env) {
  // The endless sleep keeps the container up for the commands that syncVolumeIn and fileExistsIn
  // run in it. The caller ends it with removeReader.
  auto created = createCopyContainer(ctx, client, env, {"sleep"}, {"infinity"});
  if (!created) return created.error();
  // Removal on exit doesn't help a container that failed to start, so it is removed by hand.
  if (base::Error err = client.ContainerStart(ctx, *created, {})) {
    removeReader(client, *created);
    return err;
  }
  return *created;
}

void removeReader(engineclient::client::Client& client, const std::string& id) {
  ct::RemoveOptions opts;
  // The reader is normally still sleeping, and a running container is removed just by force.
  opts.Force = true;
  client.ContainerRemove(base::Context::Background(), id, opts).IgnoreError();  // it may be gone already
}

base::Error syncVolumeIn(const base::Context& ctx, engineclient::client::ClientPtr client, const std::string& reader,
                         bool toHost, bool giveToUser) {
  std::vector<std::string> cmd{"cp"};
  for (auto& a : copyArgs(toHost)) cmd.push_back(std::move(a));
  if (giveToUser) {
    // One command, each costing the engine a process: the owner first (its failure is the
    // command's), then the copy, whose status says nothing as in its own container. The shell's
    // text holds this program's constants alone.
    std::string script = std::string("chown -R 1000:1000 ") + std::string(devenvs::kCodeFolder) + " || exit 1; cp";
    // The first element is "cp" itself, which the script already holds, so the loop starts at the
    // second.
    for (const auto& a : std::vector<std::string>(cmd.begin() + 1, cmd.end())) script += " " + a;
    cmd = {"sh", "-c", script + "; exit 0"};
  }
  progress::MemoryLogger dropped;  // as the copy's own container's, its output goes nowhere
  auto status = norvak::EngineClient(std::move(client)).ContainerExecStatus(ctx, reader, cmd, {}, "", dropped, "");
  if (!status) return status.error();
  // The status is judged in this case alone; for a plain copy a non-zero code is let through.
  if (giveToUser && *status != 0) return base::Errorf("giving the code to its user: exit code %d", *status);
  // Whatever the copy's status, as in its own container.
  return {};
}

base::Result<bool> fileExistsIn(const base::Context& ctx, engineclient::client::ClientPtr client,
                                const std::string& reader, const std::string& path) {
  progress::MemoryLogger dropped;
  // The test runs as 1000:1000, the owner that syncVolumeIn can give the code to, and in the code
  // folder, so a relative path is looked up from there.
  auto status = norvak::EngineClient(std::move(client))
                    .ContainerExecStatus(ctx, reader, {"test", "-f", path}, {}, "1000:1000", dropped,
                                         std::string(devenvs::kCodeFolder));
  if (!status) return status.error();
  // A non-zero code is the answer "no", which also covers a path that names a folder. An error is
  // returned when the command could not be run and asked.
  return *status == 0;
}

}  // namespace norvak::worktable::manager
