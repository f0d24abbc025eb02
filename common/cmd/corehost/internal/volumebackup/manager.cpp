/*
 * Clones and empties engine volumes by running a shell command in a helper container that binds
 * them. Both operations lock their volumes, note the action in the progress cache and go through
 * withStopped, which stops the containers using the volume, runs the operation and starts them
 * again unless a failure may have changed the volume. The helper's life is in ExecCommand: create
 * (pulling a missing image), prepare, start, wait, read the logs, commit if asked, remove. Locks
 * and cache are guarded by mutexes, since operations on different volumes may run side by side.
 */
#include <algorithm>
#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/cmd/corehost/internal/volumebackup/log.h"
#include "common/cmd/corehost/internal/volumebackup/manager_internal.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/norvak/norvak.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::corehost::volumebackup {

namespace ct = engineclient::api::types::container;
namespace it = engineclient::api::types::image;
namespace vt = engineclient::api::types::volume;
using engineclient::api::types::filters::Args;

namespace {

// Answers any registry with an empty string and no error, so makeRegistryAuth succeeds and the
// pull goes out without credentials.
class noCredentials final : public Authenticator {
 public:
  base::Result<std::string> GetRegistryAuth(const base::Context&, const std::string&) override {
    return std::string();
  }
};

// Closes the idle connections of an operation's engine client on every way out.
struct closeIdle {
  // Only borrowed: the guard must be declared after the client it names, so that it is destroyed
  // first.
  engineclient::client::Client& cli;
  ~closeIdle() { cli.Close().IgnoreError(); /* nothing is left to release on failure */ }
};

}  // namespace

std::shared_ptr<Authenticator> NoCredentials() { return std::make_shared<noCredentials>(); }

// Returns a copy made under the lock, so the caller can walk it while operations change the cache.
std::map<VolumeName, std::string> ProgressCache::Status() {
  std::unique_lock l(*this);
  return m;
}
// Holds one action per volume, a later one replacing the earlier. CloneVolume and Empty take the
// volume's lock first, so neither overwrites the other's entry.
void setCache(const VolumeName& volume, const std::string& action, ProgressCache& cache) {
  std::unique_lock l(cache);
  cache.m[volume] = action;
}
void cleanCache(const VolumeName& volume, ProgressCache& cache) {
  std::unique_lock l(cache);
  cache.m.erase(volume);
}

// Frees all names under the mutex, then wakes every waiter: they wait for different sets of names,
// and a single one woken might still be blocked by another volume.
volumeLocks::Held::~Held() {
  {
    std::lock_guard l(l_.mu_);
    for (const auto& n : names_) l_.busy_.erase(n);
  }
  l_.cv_.notify_all();
}

// Takes all names at once or waits holding none, so a clone of a to b and one of b to a cannot
// each hold one name and wait for the other. A name given twice does not block itself, since only
// names already held are looked at. The returned Held refers back to this object, which must
// outlive it.
std::unique_ptr<volumeLocks::Held> volumeLocks::Lock(std::vector<VolumeName> names) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] {
    return std::none_of(names.begin(), names.end(), [&](const VolumeName& n) { return busy_.contains(n); });
  });
  busy_.insert(names.begin(), names.end());
  return std::make_unique<Held>(*this, std::move(names));
}

// Parsing fills in what a short name leaves out, so a name equal to its parsed form was complete
// already. "alpine" becomes "docker.io/library/alpine", differs from the input and is refused.
base::Result<engineclient::reference::Reference> ParseFullyQualified(std::string_view s) {
  auto ref = engineclient::reference::ParseNormalizedNamed(s);
  if (!ref.ok()) return ref.error();
  if (ref->String() != s) return base::Errorf("%s: repository name must be canonical", std::string(s));
  return *ref;
}

// Credentials are looked up by the registry's domain alone; the repository plays no part.
base::Result<std::string> makeRegistryAuth(const base::Context& ctx, const engineclient::reference::Reference& ref,
                                           Authenticator& auth) {
  return auth.GetRegistryAuth(ctx, ref.Domain);
}

namespace {

base::Error pullHelper(const std::string& action, const base::Context& ctx, engineclient::client::Client& cli,
                       Authenticator& auth, const std::string& image) {
  auto ref = ParseFullyQualified(image);
  if (!ref.ok()) return ref.error();
  auto creds = makeRegistryAuth(ctx, *ref, auth);
  if (!creds.ok()) return base::Wrap(creds.error(), "getting credentials for registry");
  it::PullOptions opts;
  opts.Platform = "linux/amd64";
  opts.RegistryAuth = *creds;
  auto body = cli.ImagePull(ctx, image, opts);
  if (!body.ok()) {
    // The failure is known only by its text. For the action "clone" the user reads "Unable to
    // clone volume. Check your internet connection and try again."
    if (base::Contains(body.error().Message(), "no such host"))
      return base::Errorf("Unable to %s volume. Check your internet connection and try again.", action);
    return body.error();
  }
  // The engine pulls while its progress is being read, so the body is read to its end before the
  // caller tries the create again.
  auto all = httpclient::ReadAll(**body);
  (*body)->Close().IgnoreError();  // read to its end: nothing is lost with the close
  if (!all.ok()) return all.error();
  std::cout << *all << std::flush;
  return {};
}

// Here err is both input and output: a failed removal of the container becomes the operation's
// error only when there was none before, so the first cause is kept. Trouble with the images is
// only logged.
void cleanupHelper(engineclient::client::Client& cli, const std::string& id, base::Error& err) {
  // The helper goes whatever the operation's context says: it must not outlive the operation.
  const base::Context bg = base::Context::Background();
  ct::RemoveOptions rm;
  // Force also removes a container that still runs, as it may when the context ended during the
  // wait.
  rm.Force = true;
  if (auto e = cli.ContainerRemove(bg, id, rm)) {
    Log().Errorf("removing temporary export container: %s", e);
    if (!err) err = e;
  }
  it::ListOptions list;
  // Both filters must match. An image just committed under a reference has a tag and stays; one
  // that lost its tag to a newer commit goes.
  list.Filters.Add("label", kHelperLabel);
  list.Filters.Add("dangling", "true");
  auto images = cli.ImageList(bg, list);
  if (!images.ok()) Log().Errorf("getting list of dangling images from export: %s", images.error());
  for (const auto& img : images.ok() ? *images : std::vector<it::Summary>{}) {
    it::RemoveOptions ro;
    ro.Force = true;
    ro.PruneChildren = true;
    auto removed = cli.ImageRemove(bg, img.ID, ro);
    if (!removed.ok()) Log().Errorf("removing dangling image created by export: %s", removed.error());
  }
}

// The engine lacks a helper the installation ships: it is loaded from its archive. The create
// that follows asks for it by digest, so an archive holding anything else is never used.
base::Error loadShipped(const base::Context& ctx, engineclient::client::Client& cli, const std::string& image,
                        const std::string& archive) {
  auto have = cli.ImageInspect(ctx, image);
  if (have.ok()) return {};
  // Only "not found" calls for a load. Any other error says nothing about whether the image is
  // there, so it is passed on.
  if (!engineclient::errdefs::IsNotFound(have.error())) return have.error();
  Log().Infof("Loading image %s from %s...", image, archive);
  auto file = OpenFileBody(archive);
  if (!file.ok()) return file.error();
  auto loaded = cli.ImageLoad(ctx, *file);
  if (!loaded.ok()) return loaded.error();
  auto all = httpclient::ReadAll(*loaded->Body);
  loaded->Body->Close().IgnoreError();  // read to its end or failed: either is known
  if (!all.ok()) return all.error();
  // The engine can report a failed load inside the body of an answer that began as a success, so
  // the text that was read is examined too.
  return PushStreamError(*all);
}

}  // namespace

base::Result<std::string> manager::exec(const std::string& action, const base::Context& ctx,
                                        engineclient::client::Client& cli, const std::string& image,
                                        const std::vector<std::string>& binds, const std::vector<std::string>& cmd,
                                        const std::string& commitRef,
                                        const std::function<base::Error(const std::string&)>& prepare,
                                        const std::vector<std::string>& capDrop) {
  // Looked up by the exact image string. An image without an entry goes straight to ExecCommand,
  // which pulls it if the engine lacks it.
  if (auto shipped = options.Shipped.find(image); shipped != options.Shipped.end()) {
    if (auto err = loadShipped(ctx, cli, image, shipped->second)) return base::Wrap(err, "loading helper image");
  }
  return ExecCommand(action, ctx, cli, *regMgr, image, binds, cmd, commitRef, prepare, capDrop);
}

// Returns the ID of the committed image, or an empty string when commitRef is empty and nothing is
// committed. Once the container exists, every path leads through cleanupHelper.
base::Result<std::string> ExecCommand(const std::string& action, const base::Context& ctx,
                                      engineclient::client::Client& cli, Authenticator& auth, const std::string& image,
                                      const std::vector<std::string>& binds, const std::vector<std::string>& cmd,
                                      const std::string& commitRef,
                                      const std::function<base::Error(const std::string&)>& prepare,
                                      const std::vector<std::string>& capDrop) {
  ct::Config config;
  config.Image = image;
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  config.AttachStdout = config.AttachStderr = true;
  // A commit carries the container's labels into the image, which is how cleanupHelper recognises
  // images made here.
  config.Labels = std::map<std::string, std::string>{{std::string(kHelperLabel), "true"}};
  ct::HostConfig host;
  host.Binds = binds;
  if (!capDrop.empty()) host.CapDrop = engineclient::api::types::strslice::StrSlice(capDrop.begin(), capDrop.end());
  auto created = cli.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  // The create is tried first, so an image the engine already has needs no registry. After a pull
  // it is tried once more, and that second answer is final.
  if (!created.ok() && engineclient::errdefs::IsNotFound(created.error())) {
    if (auto err = pullHelper(action, ctx, cli, auth, image)) return err;
    created = cli.ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  }
  if (!created.ok()) return created.error();
  const std::string id = created->ID;
  base::Error err;
  std::string imageID;
  // A return in here leaves only the lambda: each failing step sets err and returns, and the
  // cleanup below still runs.
  [&] {
    // At this point the container has its ID but its command has not begun, so prepare can finish
    // its work before the command sees the volume.
    if (prepare && (err = prepare(id))) return;
    if ((err = cli.ContainerStart(ctx, id, {}))) return;
    // Asked after the start, because a container that was only created also counts as
    // "not-running" and the wait would end at once. One that has already exited is answered
    // immediately.
    auto q = cli.ContainerWait(ctx, id, "not-running");
    int64_t status = 0;
    base::Error waitErr;
    base::Select(ctx, {base::SelectCase::Recv<ct::WaitResponse>(*q.results,
                                                                [&](auto v) {
                                                                  if (!v) return;
                                                                  status = v->StatusCode;
                                                                  Log().Infof("container wait result: %d", status);
                                                                }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) { waitErr = e.value_or(base::Error{}); })});
    // When the context ends the wait, status is still 0 and would read as success, so the
    // context's error takes its place.
    if (ctx.IsDone() && !waitErr) waitErr = ctx.Err();
    if ((err = waitErr)) return;
    // The logs are fetched before the status is judged, because a failing command's output becomes
    // part of the error.
    ct::LogsOptions logs;
    logs.ShowStdout = logs.ShowStderr = true;
    auto body = cli.ContainerLogs(ctx, id, logs);
    if (!body.ok()) {
      err = body.error();
      return;
    }
    auto b = *body;
    auto out = engineclient::stdcopy::Combined([b](char* buf, size_t n) { return b->Read(buf, n); });
    b->Close().IgnoreError();  // the logs were read to their end or the copy failed: either is known
    if (!out.ok()) {
      err = out.error();
      return;
    }
    if (status != 0) {
      err = base::Errorf("container exited with status code %d: %s", status, *out);
      return;
    }
    // Reached only after exit status 0, so a failed command is never committed.
    if (commitRef.empty()) return;
    ct::CommitOptions commit;
    commit.Reference = commitRef;
    // An empty change set, sent as one: an engine may refuse a commit without a body.
    commit.Config = ct::Config{};
    auto committed = cli.ContainerCommit(ctx, id, commit);
    if (!committed.ok()) {
      err = base::Wrap(committed.error(), "Container commit");
      return;
    }
    imageID = committed->ID;
  }();
  // Must come before err is tested, since a failed removal can turn a success into an error.
  cleanupHelper(cli, id, err);
  if (err) return err;
  return imageID;
}

namespace {

// The engine lists names with a leading slash: "/web" gives "web". A container without names gives
// an empty string.
std::string firstName(const ct::Summary& c) {
  if (!c.Names || c.Names->empty()) return "";
  const std::string& n = c.Names->front();
  return n.starts_with("/") ? n.substr(1) : n;
}

// One listing per status: an engine that knows no "restarting" state refuses a filter that
// names it, and must not hide the running containers with it.
std::vector<std::string> getContainersForVolume(const base::Context& ctx, engineclient::client::Client& cli,
                                                const VolumeName& volume, const std::vector<std::string>& statuses) {
  std::vector<std::string> names;
  for (const auto& status : statuses) {
    ct::ListOptions opts;
    opts.All = true;
    opts.Filters.Add("volume", volume);
    opts.Filters.Add("status", status);
    auto listed = cli.ContainerList(ctx, opts);
    if (!listed.ok()) {
      auto err = base::Errorf("listing %s containers using volume %s: %w", status, volume, listed.error());
      Log().Errorf("%v", err);
      bugsnag::FYI(err);
      continue;
    }
    // A container can change status between two listings and turn up in both, so a name already
    // present is not added again.
    for (const auto& c : *listed)
      if (std::find(names.begin(), names.end(), firstName(c)) == names.end()) names.push_back(firstName(c));
  }
  return names;
}

}  // namespace

// Returns the names it stopped itself, which withStopped later hands to startContainersByName.
// Containers being removed are waited for but not returned, as there will be nothing left to
// start.
base::Result<std::vector<std::string>> stopRunningContainersAttachedToVolume(const base::Context& ctx,
                                                                             engineclient::client::Client& cli,
                                                                             const VolumeName& volume) {
  const auto running = getContainersForVolume(ctx, cli, volume, {"running", "restarting"});
  const auto removing = getContainersForVolume(ctx, cli, volume, {"removing"});
  // Guards stopped, which the group's tasks fill at the same time. After group.Wait() it is read
  // without the lock.
  std::mutex mu;
  std::vector<std::string> stopped;
  base::ErrGroup group(ctx);
  for (const auto& name : running) {
    group.Go([&, name]() -> base::Error {
      ct::ListOptions opts;
      opts.Filters.Add("name", name);
      auto listed = cli.ContainerList(group.context(), opts);
      if (!listed.ok()) return listed.error();
      // The engine's name filter matches parts of names: only the container of exactly this
      // name is the one that uses the volume.
      size_t exact = 0;
      for (const auto& c : *listed) exact += firstName(c) == name;
      // The listing leaves All unset and so shows running containers only: a container that
      // stopped in the meantime counts 0, is not recorded as stopped, and is therefore not started
      // afterwards.
      if (exact != 1) {
        Log().Infof("container %s is not running, no need to stop it", name);
        return {};
      }
      Log().Infof("stopping container %s...", name);
      ct::StopOptions stop;
      // Seconds the engine gives the container to end by itself before it is killed.
      stop.Timeout = 10;
      if (auto err = cli.ContainerStop(group.context(), name, stop)) return err;
      Log().Infof("container %s stopped", name);
      std::lock_guard l(mu);
      stopped.push_back(name);
      return {};
    });
  }
  for (const auto& name : removing) {
    group.Go([&, name]() -> base::Error {
      Log().Infof("container %s is being removed, waiting for removal to complete", name);
      auto q = cli.ContainerWait(ctx, name, "removed");
      base::Select(ctx, {base::SelectCase::Recv<ct::WaitResponse>(*q.results),
                         base::SelectCase::Recv<base::Error>(*q.errors)});
      Log().Infof("container %s removed successfully", name);
      return {};
    });
  }
  base::Error err = group.Wait();
  // The tasks finish in no fixed order; sorting makes the list, and the error message withStopped
  // builds from it, the same each time.
  std::sort(stopped.begin(), stopped.end());
  if (err) return err;
  return stopped;
}

// Starts the containers side by side and returns once the whole group is done; with an empty list
// there is nothing to start.
base::Error startContainersByName(const base::Context& ctx, engineclient::client::Client& cli,
                                  const std::vector<std::string>& names) {
  base::ErrGroup group(ctx);
  for (const auto& name : names) {
    group.Go([&, name]() -> base::Error {
      Log().Infof("starting container %s...", name);
      if (auto err = cli.ContainerStart(group.context(), name, {})) return err;
      Log().Infof("container %s started", name);
      return {};
    });
  }
  return group.Wait();
}

// Keeps three answers apart: true, false when the engine does not know the name, and an error for
// any other failure, so that an engine that cannot answer is not taken for a missing volume.
base::Result<bool> checkVolumeExists(const base::Context& ctx, engineclient::client::Client& cli,
                                     const VolumeName& volume) {
  // The engine's name filter matches parts of names: only an inspection names one volume.
  auto found = cli.VolumeInspect(ctx, volume);
  if (found.ok()) return true;
  if (engineclient::errdefs::IsNotFound(found.error())) return false;
  return found.error();
}

// The name is later joined into binds such as "data:/from". A ":" in it would shift the fields and
// a leading "/" would name a host path, so both are refused here. "a_b" passes; "_a" and an empty
// name do not.
base::Error CheckVolumeName(std::string_view name) {
  constexpr size_t kMaxName = 255;
  auto allowed = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (!first && (c == '_' || c == '.' || c == '-'));
  };
  bool ok = !name.empty() && name.size() <= kMaxName;
  // With ok in the condition, the loop ends at the first bad character and does not start when the
  // length is already wrong.
  for (size_t i = 0; ok && i < name.size(); ++i) ok = allowed(name[i], i == 0);
  if (ok) return {};
  // The quoted name is cut to 2 * 255 = 510 characters, so an overlong one does not swamp the
  // message.
  return base::Errorf("invalid volume name %q: a volume name is at most %d characters of [a-zA-Z0-9_.-] and begins "
                      "with a letter or a digit",
                      std::string(name.substr(0, 2 * kMaxName)), kMaxName);
}

manager::manager(std::shared_ptr<Authenticator> r, std::shared_ptr<ExportLogManager> e, Options o)
    : regMgr(std::move(r)), exportLogManager(std::move(e)), options(std::move(o)) {}

// Success, or a failure that op marks as unchanged, starts the stopped containers again. After any
// other failure they stay stopped and the error names them, so that no program runs on a
// half-changed volume. The prefixes tell the caller which phase failed.
base::Error manager::withStopped(const base::Context& ctx, const VolumeName& volume, const char* stopPrefix,
                                 const char* restartPrefix,
                                 const std::function<Outcome(engineclient::client::Client& cli)>& op) {
  if (auto err = CheckVolumeName(volume)) return err;
  auto cli = options.NewEngineClient();
  if (!cli.ok()) return cli.error();
  closeIdle closing{**cli};
  // Nothing is stopped and no helper runs for a name the engine does not know: a helper's bind
  // of it would make a new volume rather than act on the user's.
  auto exists = checkVolumeExists(ctx, **cli, volume);
  if (!exists.ok()) return base::Wrap(exists.error(), stopPrefix);
  if (!*exists) return base::Errorf("no such volume: %s", volume);
  auto stopped = stopRunningContainersAttachedToVolume(ctx, **cli, volume);
  if (!stopped.ok()) return base::Wrap(stopped.error(), stopPrefix);
  Outcome out = op(**cli);
  if (out.err && !out.unchanged) {
    if (stopped->empty()) return out.err;
    return base::Errorf("%w (the containers %s that use the volume stay stopped: the volume may be partly changed)",
                        out.err, base::Join(*stopped, ", "));
  }
  if (auto err = startContainersByName(ctx, **cli, *stopped)) {
    Log().Errorf("%s: %v", restartPrefix, err);
    bugsnag::FYI(err);
    // The operation's own error outranks a failed restart, which is then only logged and reported.
    return out.err ? out.err : base::Wrap(err, restartPrefix);
  }
  return out.err;
}

// Only dest is checked here; withStopped checks source. A bad dest is refused before waiting for
// any lock.
base::Error manager::CloneVolume(const base::Context& ctx, const VolumeName& source, const VolumeName& dest) {
  if (auto err = CheckVolumeName(dest)) return err;
  // Both names are held, so no other operation under these locks can touch dest between the check
  // for it and the end of the copy.
  auto held = locks->Lock({source, dest});
  setCache(source, "clone", *progressCache);
  // Clears the cache entry on every return. It is declared after held and so destroyed before it:
  // the entry goes while the lock is still held, and cannot be one that a waiting operation has
  // just set.
  struct clean {
    manager& m;
    const VolumeName& v;
    ~clean() { cleanCache(v, *m.progressCache); }
  } cleaning{*this, source};
  {
    // Looked up before any container is stopped. The engine answers a create for an existing name
    // with the volume that is there, and the copy would then mix into it. The block closes this
    // client before withStopped opens its own.
    auto cli = options.NewEngineClient();
    if (!cli.ok()) return cli.error();
    closeIdle closing{**cli};
    auto existing = (*cli)->VolumeInspect(ctx, dest);
    if (existing.ok() && !existing->Name.empty())
      return base::Errorf("destination volume %q already exists", existing->Name);
  }
  return withStopped(ctx, source, "Volume Clone: Stop running containers", "Volume Clone: Restart containers",
                     [&](engineclient::client::Client& cli) -> Outcome {
                       auto src = cli.VolumeInspect(ctx, source);
                       if (!src.ok()) return {base::Wrap(src.error(), "Volume Clone: Volume inspect"), true};
                       vt::CreateOptions create;
                       create.Name = dest;
                       // The clone takes over the source's labels; a source without a label map
                       // gives an empty one.
                       create.Labels = src->Labels.value_or(vt::StringMap{});
                       auto made = cli.VolumeCreate(ctx, create);
                       if (!made.ok()) return {base::Wrap(made.error(), "Volume Clone: Volume create"), true};
                       // For source "data" and dest "copy" the binds are "data:/from" and
                       // "copy:/to". Copying "." rather than "*" takes hidden files along, and -a
                       // keeps owners, modes, times and links.
                       auto ran = exec("clone", ctx, cli, options.CopyHelperImage, {source + ":/from", dest + ":/to"},
                                       {"/bin/sh", "-c", "cd /from ; cp -av . /to"}, "");
                       // The source is only read: its containers may run again whatever happened.
                       return {ran.ok() ? base::Error{} : base::Wrap(ran.error(), "Volume Clone: Clone"), true};
                     });
}

// Deletes what the volume holds but keeps the volume itself, with its name and labels. Lock and
// cache entry are released in the same order as in CloneVolume.
base::Error manager::Empty(const base::Context& ctx, const VolumeName& volume) {
  auto held = locks->Lock({volume});
  setCache(volume, "empty", *progressCache);
  struct clean {
    manager& m;
    const VolumeName& v;
    ~clean() { cleanCache(v, *m.progressCache); }
  } cleaning{*this, volume};
  return withStopped(ctx, volume, "Volume Empty: Stop running containers", "Volume Empty: Restart containers",
                     [&](engineclient::client::Client& cli) -> Outcome {
                       // The shell's "*" skips hidden names, so two more patterns take them:
                       // ".[!.]*" matches ".git" and "..?*" matches "..a", while neither matches
                       // "." or "..". A pattern that matches nothing is passed on as it stands,
                       // and -f ignores the missing name.
                       auto ran = exec("empty", ctx, cli, options.CopyHelperImage, {volume + ":/volstow-volume"},
                                       {"/bin/sh", "-c",
                                        "rm -rf /volstow-volume/..?* /volstow-volume/.[!.]* /volstow-volume/*"},
                                       "");
                       // Marked as not unchanged: a helper that failed may have deleted some of
                       // the files already, so withStopped leaves the containers stopped.
                       return {ran.ok() ? base::Error{} : base::Wrap(ran.error(), "Volume Empty: Empty"), false};
                     });
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Authenticator> regMgr, std::shared_ptr<ExportLogManager> exportLog,
                                    Options options) {
  return std::make_shared<manager>(std::move(regMgr), std::move(exportLog), std::move(options));
}

}  // namespace norvak::corehost::volumebackup
