/*
 * Turns typed calls into requests to the backend over an ipc client. Most methods name a verb, a
 * path and perhaps a body and pass them to Call, which sets a time limit and lets Do pick the
 * matching ipc method; those with an answer go through Fetch and return a Result. Query builds the
 * escaped part after the "?". Event readers are opened on first use, cached under one mutex and
 * dropped by Reset or when the context given at construction ends. QuitApp and ToggleFeature
 * combine several steps.
 */
#include "common/pkg/backend/client.h"

#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "base/url.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::backend {

// The list is a local static: it is built on the first call and lives until the program ends, so
// the returned reference stays valid. NewClientForPath installs it on each client it makes.
const std::vector<std::string>& DefaultLogFilter() {
  static const std::vector<std::string> paths = {"/ping",  "/app/settings",     "/app/settings/flat",
                                                 "/app/settings/grouped", "/usage", "/volume-contents"};
  return paths;
}

// ---- Query ----

Query& Query::Always(std::string_view key, std::string_view value) {
  // Puts a separator before every pair but the first. Always("volume", "a") followed by
  // Always("image", "b") gives "volume=a&image=b".
  if (!query_.empty()) query_ += '&';
  // Key and value are both escaped, so an "&" or "=" inside a value can't start another pair.
  query_ += base::QueryEscape(key);
  query_ += '=';
  query_ += base::QueryEscape(value);
  return *this;
}

Query& Query::Always(std::string_view key, bool value) {
  // The explicit string_view is needed. A const char* converts to bool more readily than to
  // string_view, so without it this overload would call itself without end. Callers that pass a
  // string literal as the value need the same care.
  return Always(key, std::string_view(value ? "true" : "false"));
}

// Leaves the query untouched for an empty value, so the key is absent and not sent as "key=". Use
// Always where the backend has to see the key.
Query& Query::IfSet(std::string_view key, std::string_view value) {
  return value.empty() ? *this : Always(key, value);
}

// Sends "key=true" or nothing at all; a false is expressed by the missing key. Always(key, false)
// would send "key=false".
Query& Query::IfSet(std::string_view key, bool value) { return value ? Always(key, value) : *this; }

std::string Query::Apply(std::string_view path) const {
  // Without pairs the path comes back without a trailing "?". The path itself isn't escaped here
  // and shouldn't already contain a "?".
  if (query_.empty()) return std::string(path);
  return std::string(path) + "?" + query_;
}

// ---- construction ----

namespace {
// Only QuitApp writes to it.
const logger::ComponentLogger& log() {
  // Built on first use, so it doesn't depend on the order in which static objects of other files
  // are initialised.
  static const logger::ComponentLogger l = logger::Component("backend");
  return l;
}
}  // namespace

// Starts with three empty reader slots and a new mutex. The mutex sits behind a shared_ptr so that
// a copy of Readers, as IgnoringClose makes, locks the same one.
Client::Client(std::unique_ptr<ipc::Client> client)
    : Client(std::move(client), std::make_shared<Readers>(Readers{std::make_shared<std::mutex>(), {}, {}, {}})) {}

// Takes over an existing set of readers in place of empty slots; IgnoringClose uses it to pass on
// its copy.
Client::Client(std::unique_ptr<ipc::Client> client, std::shared_ptr<Readers> readers)
    : client_(std::move(client)), readers_(std::move(readers)) {}

std::unique_ptr<Client> NewClientForPath(const std::string& component, const std::string& server_path,
                                         const std::vector<ipc::Option>& options) {
  auto ipc_client = ipc::NewClient(component, server_path, std::string(kServerName), options);
  // Set before the client is handed out, so that the filter is in place for its first request.
  // Client::LogFilter can pass another list later.
  ipc_client->LogFilter(DefaultLogFilter());
  return std::make_unique<Client>(std::move(ipc_client));
}

std::unique_ptr<Client> NewClient(const std::string& component) {
  return NewClientForPath(component, paths::HostServiceSockets().Backend());
}

// Ties the cached readers to `ctx`: when it ends, they are closed and their slots emptied. The
// callback holds the shared Readers and not the Client, so it doesn't matter which of the two goes
// first. The requests themselves aren't bound to `ctx`; each takes its own context.
std::unique_ptr<Client> NewClientWithContextPath(const base::Context& ctx, const std::string& component,
                                                 const std::string& server_path) {
  auto client = NewClientForPath(component, server_path);
  // Never withdrawn: the readers are reset even when the client is gone by then.
  base::AfterFuncOfContext(ctx, [readers = client->readers_] { Client::ResetReaders(*readers); });
  return client;
}

std::unique_ptr<Client> NewClientWithContext(const base::Context& ctx, const std::string& component) {
  return NewClientWithContextPath(ctx, component, paths::HostServiceSockets().Backend());
}

void Client::LogFilter(const std::vector<std::string>& paths) { client_->LogFilter(paths); }

const std::string& Client::ServerPath() const { return client_->ServerPath(); }

std::unique_ptr<Client> Client::IgnoringClose() const {
  // Held while the slots are copied, since another thread may be filling or resetting them.
  std::lock_guard lock(*readers_->m);
  // Copies the slots, not the readers behind them. Both clients start with the readers opened so
  // far, but one opened afterwards lands just in the client that opened it. The mutex is shared by
  // both.
  auto readers = std::make_shared<Readers>(*readers_);
  return std::unique_ptr<Client>(new Client(client_->IgnoringClose(), std::move(readers)));
}

// ---- event readers ----

void Client::ResetReaders(Readers& readers) {
  // Held while closing too, so a thread asking for a reader waits until the slots are empty and
  // then opens a new one instead of getting one that is being closed.
  std::lock_guard lock(*readers.m);
  // Goes through the slots by member pointer. A further reader added to Readers has to be added to
  // this list, or Reset would leave it open.
  for (auto field : {&Readers::pauseState, &Readers::proxyControlCommands, &Readers::engineState}) {
    // Skips slots that were never filled, which makes a second reset in a row do nothing.
    if (auto& reader = readers.*field) {
      reader->Close().IgnoreError();  // a reader that fails to close is dropped all the same
      // An empty slot is what makes CachedReader open a new stream on the next request.
      reader.reset();
    }
  }
}

void Client::Reset() { ResetReaders(*readers_); }

Client::Reader Client::CachedReader(const base::Context& ctx, Reader Readers::*field, const std::string& path) {
  // Stays locked while the reader is opened, so two threads asking at once get the same reader and
  // not one each. Requests for the other streams wait as well, as there is one mutex for all
  // three.
  std::lock_guard lock(*readers_->m);
  auto& reader = (*readers_).*field;
  // Uses `ctx` and `path` just when the slot is empty. A later caller gets the cached reader,
  // opened with the first caller's context. If opening yields nothing, the slot stays empty and
  // the next call tries again.
  if (!reader) reader = client_->GetEventsReader(ctx, path);
  return reader;
}

// Callers share one reader per stream, so closing it affects the others that hold it. Reset makes
// the next call open a new one.
Client::Reader Client::GetEngineStateReader(const base::Context& ctx) {
  return CachedReader(ctx, &Readers::engineState, "/engine/state");
}
Client::Reader Client::GetPauseStateReader(const base::Context& ctx) {
  return CachedReader(ctx, &Readers::pauseState, "/pause/state");
}
Client::Reader Client::ProxyControlCommands(const base::Context& ctx) {
  return CachedReader(ctx, &Readers::proxyControlCommands, "/proxy-control");
}

// ---- composite methods ----

base::Error Client::QuitApp(const base::Context& ctx, const processes::ProcessSource& source) {
  // One deadline for the whole shutdown: the request, the delay and the wait for the processes all
  // have to fit into it.
  auto [limited, cancel] = base::WithTimeout(ctx, kDefaultTimeout);
  // Written by the second task and read after group.Wait(), which has joined both tasks by then,
  // so it needs no lock.
  bool finished = false;
  base::Error err;
  {
    base::ErrGroup group(limited);
    const base::Context& gctx = group.context();
    group.Go([this, &gctx] {
      // A failed request is logged and not returned. An error from this task could end the group's
      // context and with it the check for remaining processes, which matters most when the request
      // didn't get through.
      if (auto err = QuitNorvakDesktop(gctx)) log().Warnf("error ignored while sending quit request: %v", err);
      return base::Error();
    });
    group.Go([&gctx, &source, &finished] {
      // Gives the backend time to quit by itself before the processes are checked. If the context
      // ends during the delay, the task returns its error and `finished` stays false.
      if (gctx.WaitFor(kQuitWaitDelay)) return gctx.Err();
      if (auto err = processes::EnsureNorvakFinished(gctx, source)) return err;
      // Set just after the check has succeeded, so each earlier return leaves it false.
      finished = true;
      return base::Error();
    });
    // Has to come before the block ends: the tasks hold references to the group's context,
    // `source` and `finished`.
    err = group.Wait();
  }
  cancel();
  // A confirmed finish counts as success, whatever error the group reports. Without it the caller
  // gets the group's error, for instance that of the expired deadline.
  return finished ? base::Error() : err;
}

// Reads the features, changes one and writes it back, then returns the Enabled value from before.
// Takes two requests, each with its own error return.
base::Result<bool> Client::ToggleFeature(const base::Context& ctx, const features::FeatureName& name,
                                         bool enabled) {
  auto all = GetFeatures(ctx);
  if (!all.ok()) return all.error();
  auto it = all->find(name);
  // An unknown name is an error, so a misspelt one can't add a feature to the backend.
  if (it == all->end()) return base::Errorf("feature %s does not exist", name);
  // Works on a copy of the whole feature, so its other fields go back as they were read.
  features::Feature feature = it->second;
  const bool previous = feature.Enabled;
  feature.Enabled = enabled;
  // Sends a map with this one entry and not the full set. It is sent even when nothing changes:
  // setting an enabled feature to true posts it again and returns true.
  auto updated = UpdateFeatures(ctx, {{name, feature}});
  if (!updated.ok()) return updated.error();
  return previous;
}

// ---- one call ----

base::Error Client::Do(const base::Context& ctx, Verb verb, const std::string& path, const ipc::Payload& body,
                       const ipc::ResultRef& result) {
  // Not every argument is used by each verb: GET ignores the body, DELETE ignores the result. A
  // method that expects an answer from DELETE would therefore get nothing filled in.
  switch (verb) {
    case Verb::GET:
      return client_->GETWithContext(ctx, path, result);
    case Verb::POST:
      return client_->POSTWithContext(ctx, path, body, result);
    case Verb::PUT:
      return client_->PUTWithContext(ctx, path, body, result);
    case Verb::DELETE:
      return client_->DELETEWithContext(ctx, path, body);
  }
  // Reached just with a number that matches none of the cases, such as one cast to Verb. The
  // switch has no default, which lets the compiler warn when a new verb isn't handled.
  return base::Errorf("unknown verb %d", static_cast<int>(verb));
}

base::Error Client::Call(const base::Context& ctx, base::Duration timeout, Verb verb, const std::string& path,
                         const ipc::Payload& body, const ipc::ResultRef& result) {
  // Whichever ends first applies, the caller's context or the timeout. With 5 seconds left in
  // `ctx` and a timeout of 60, the call gets 5.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  auto err = Do(limited, verb, path, body, result);
  // Releases the timer as soon as the request is done. There is no return between the two lines,
  // so it runs after failures as well.
  cancel();
  return err;
}

base::Error Client::Ping(const base::Context& ctx) { return Call(ctx, Verb::GET, "/ping"); }

// ---- application, settings and installation ----

base::Result<std::string> Client::GetUserId(const base::Context& ctx) {
  return Fetch<std::string>(ctx, Verb::GET, "/uuid");
}
// The temporary client from IgnoringClose lives until the end of the full expression, so it
// outlasts the call made on it.
base::Error Client::QuitNorvakDesktop(const base::Context& ctx) {
  // The backend may close the connection while it quits.
  return IgnoringClose()->Call(ctx, Verb::POST, "/app/quit");
}
// The message is the body itself, not a field of an object. UnlockDirectories sends the container
// id the same way.
base::Error Client::ReportFatalError(const base::Context& ctx, const std::string& message) {
  return Call(ctx, Verb::POST, "/app/fatal", message);
}
base::Error Client::ResetNorvakDesktop(const base::Context& ctx) { return Call(ctx, Verb::POST, "/app/reset"); }
base::Error Client::UninstallNorvakDesktop(const base::Context& ctx) {
  // The backend may close the connection while it uninstalls.
  return IgnoringClose()->Call(ctx, Verb::POST, "/app/uninstall");
}
base::Error Client::CancelInstall(const base::Context& ctx) { return Call(ctx, Verb::POST, "/install/cancel"); }
base::Error Client::RepairInstall(const base::Context& ctx) { return Call(ctx, Verb::POST, "/install/repair"); }
base::Error Client::SetUserOnboarded(const base::Context& ctx) { return Call(ctx, Verb::POST, "/install/onboard"); }
base::Error Client::UnlockDirectories(const base::Context& ctx, const std::string& containerId) {
  return Call(ctx, Verb::POST, "/locks/unlock-directories", containerId);
}
base::Result<base::Time> Client::GetCurrentTime(const base::Context& ctx) {
  return Fetch<base::Time>(ctx, Verb::GET, "/time");
}
base::Error Client::RepublishVersions(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/versions/republish");
}

// ---- command-line integration ----

base::Result<clicompletion::Status> Client::GetCliCompletionsStatus(const base::Context& ctx) {
  return Fetch<clicompletion::Status>(ctx, Verb::GET, "/clicompletion/status");
}
base::Error Client::InstallCliCompletions(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/clicompletion/install");
}

// ---- engine, pause and events ----

base::Error Client::DeleteDaemonConfiguration(const base::Context& ctx) {
  return Call(ctx, Verb::DELETE, "/engine/daemon.json");
}
base::Error Client::DeleteWindowsDaemonConfiguration(const base::Context& ctx) {
  return Call(ctx, Verb::DELETE, "/engine/windows/daemon.json");
}
base::Result<JSONObject> Client::GetDaemonConfiguration(const base::Context& ctx) {
  return Fetch<JSONObject>(ctx, Verb::GET, "/engine/daemon.json");
}
base::Result<JSONObject> Client::GetWindowsDaemonConfiguration(const base::Context& ctx) {
  return Fetch<JSONObject>(ctx, Verb::GET, "/engine/windows/daemon.json");
}
// A DELETE on the engine's disk and thus destructive: nothing at this level asks for confirmation.
base::Error Client::ResetDisk(const base::Context& ctx) { return Call(ctx, Verb::DELETE, "/engine/disk"); }
// Posts a whole configuration, while UpdateDaemonConfiguration posts just the changes to "/update"
// under the same path. Both return the object the backend answers with, which needn't equal the
// one sent.
base::Result<JSONObject> Client::SetDaemonConfiguration(const base::Context& ctx, const JSONObject& config) {
  return Fetch<JSONObject>(ctx, Verb::POST, "/engine/daemon.json", config);
}
base::Result<JSONObject> Client::SetWindowsDaemonConfiguration(const base::Context& ctx, const JSONObject& config) {
  return Fetch<JSONObject>(ctx, Verb::POST, "/engine/windows/daemon.json", config);
}
base::Error Client::StartEngine(const base::Context& ctx) { return Call(ctx, Verb::POST, "/engine/start"); }
base::Error Client::StopEngine(const base::Context& ctx) { return Call(ctx, Verb::POST, "/engine/stop"); }
base::Result<JSONObject> Client::UpdateDaemonConfiguration(const base::Context& ctx, const JSONObject& changes) {
  return Fetch<JSONObject>(ctx, Verb::POST, "/engine/daemon.json/update", changes);
}
base::Result<JSONObject> Client::UpdateWindowsDaemonConfiguration(const base::Context& ctx,
                                                                  const JSONObject& changes) {
  return Fetch<JSONObject>(ctx, Verb::POST, "/engine/windows/daemon.json/update", changes);
}
base::Result<std::vector<events::Event>> Client::GetEvents(const base::Context& ctx) {
  return Fetch<std::vector<events::Event>>(ctx, Verb::GET, "/events");
}
// Posts to the path that GetEvents reads.
base::Error Client::PushEvent(const base::Context& ctx, const events::Event& event) {
  return Call(ctx, Verb::POST, "/events", event);
}
base::Error Client::PauseEngine(const base::Context& ctx) { return Call(ctx, Verb::POST, "/pause"); }
base::Error Client::UnpauseEngine(const base::Context& ctx) { return Call(ctx, Verb::POST, "/unpause"); }

// ---- resource saver ----

base::Result<int64_t> Client::MakeBusy(const base::Context& ctx) {
  return Fetch<int64_t>(ctx, Verb::POST, "/idle/make-busy");
}

// ---- WSL ----

base::Result<std::vector<std::string>> Client::WSL2Distros() {
  return Fetch<std::vector<std::string>>(base::Context::Background(), kWSLListTimeout, Verb::GET, "/wsl/distros");
}
base::Result<std::vector<std::string>> Client::WSL2IntegratedDistros() {
  return Fetch<std::vector<std::string>>(base::Context::Background(), kWSLListTimeout, Verb::GET,
                                         "/wsl/distros/integrated");
}
base::Result<std::vector<std::string>> Client::GetWslDistros(const base::Context& ctx) {
  return Fetch<std::vector<std::string>>(ctx, Verb::GET, "/wsl/distros");
}
base::Result<std::vector<std::string>> Client::GetWslIntegratedDistros(const base::Context& ctx) {
  return Fetch<std::vector<std::string>>(ctx, Verb::GET, "/wsl/distros/integrated");
}

// ---- Kubernetes ----

base::Error Client::PullKubernetesImages(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/kubernetes/pull");
}
base::Error Client::ResetKubernetes(const base::Context& ctx) { return Call(ctx, Verb::POST, "/kubernetes/reset"); }
base::Error Client::StartKubernetes(const base::Context& ctx) { return Call(ctx, Verb::POST, "/kubernetes/start"); }
base::Error Client::StopKubernetes(const base::Context& ctx) { return Call(ctx, Verb::POST, "/kubernetes/stop"); }

// ---- registry sign-in ----

base::Error Client::DismissLoginError(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/registry/state/reset");
}
base::Result<std::string> Client::GetAccessToken(const base::Context& ctx) {
  return Fetch<std::string>(ctx, Verb::GET, "/registry/token");
}
base::Result<bool> Client::IsLoggedIn(const base::Context& ctx) {
  return Fetch<bool>(ctx, Verb::GET, "/registry/is-logged-in");
}
base::Error Client::LogOut(const base::Context& ctx) { return Call(ctx, Verb::POST, "/registry/logout"); }
base::Error Client::NotifyCredentialsStoreUpdated(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/registry/credstore-updated");
}
base::Error Client::OpenBrowserForSignup(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/registry/open-signup");
}

// ---- secrets service ----

base::Error Client::DeleteJfsPolicy(const base::Context& ctx, const std::string& name) {
  // The name is put into the path as given. Escaping is done by Query alone, so names used in
  // paths have to be valid path segments already.
  return Call(ctx, Verb::DELETE, base::Sprintf("/policies/%v", name));
}
base::Error Client::DeleteJfsSecret(const base::Context& ctx, const std::string& name) {
  return Call(ctx, Verb::DELETE, base::Sprintf("/secrets/%v", name));
}
base::Result<secrets::Policy> Client::GetJfsPolicy(const base::Context& ctx, const std::string& name) {
  return Fetch<secrets::Policy>(ctx, Verb::GET, base::Sprintf("/policies/%v", name));
}
base::Result<secrets::StoredSecret> Client::GetJfsSecret(const base::Context& ctx, const std::string& name) {
  return Fetch<secrets::StoredSecret>(ctx, Verb::GET, base::Sprintf("/secrets/%v", name));
}
base::Result<std::vector<secrets::Policy>> Client::ListJfsPolicies(const base::Context& ctx) {
  return Fetch<std::vector<secrets::Policy>>(ctx, Verb::GET, "/policies");
}
base::Result<std::vector<secrets::StoredSecret>> Client::ListJfsSecrets(const base::Context& ctx) {
  return Fetch<std::vector<secrets::StoredSecret>>(ctx, Verb::GET, "/secrets");
}
// There is no name argument: what the policy is called has to be in the body, while get and delete
// take the name in the path.
base::Error Client::SetJfsPolicy(const base::Context& ctx, const secrets::Policy& policy) {
  return Call(ctx, Verb::POST, "/policies", policy);
}
// Takes a Secret, whereas reading gives a StoredSecret: what goes in and what comes back are
// different types.
base::Error Client::SetJfsSecret(const base::Context& ctx, const secrets::Secret& secret) {
  return Call(ctx, Verb::POST, "/secrets", secret);
}

// ---- views of the user interface ----

base::Error Client::CloneNorvakProject(const base::Context& ctx, const std::string& repo) {
  // The repository goes into the query and not the path because it may contain "/" or "&", which
  // escaping keeps inside the one value.
  return Call(ctx, Verb::POST, Query().Always("repo", repo).Apply("/dashboard/norvak-project/clone"));
}
base::Error Client::OpenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                              const std::string& ref) {
  // The order of the segments matters: builder "b", node "n" and ref "r" give
  // "/dashboard/build/b/n/r". An empty argument leaves an empty segment.
  return Call(ctx, Verb::POST, base::Sprintf("/dashboard/build/%v/%v/%v", builder, node, ref));
}
base::Error Client::OpenBuildCloud(const base::Context& ctx, const std::string& account, const std::string& builder) {
  return Call(ctx, Verb::POST, base::Sprintf("/dashboard/build-cloud/%v/%v", account, builder));
}
base::Error Client::OpenBuildHistory(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/dashboard/build/history");
}
base::Error Client::OpenComposeConfiguration(const base::Context& ctx, const std::string& project) {
  return Call(ctx, Verb::POST, base::Sprintf("/dashboard/norvak-compose/%v", project));
}
base::Error Client::OpenComposeConfigurationPage(const base::Context& ctx, const std::string& project,
                                                 const std::string& page) {
  return Call(ctx, Verb::POST, base::Sprintf("/dashboard/norvak-compose/%v/%v", project, page));
}
base::Error Client::OpenDashboard(const base::Context& ctx) { return Call(ctx, Verb::POST, "/dashboard/open"); }
base::Error Client::OpenDevCloud(const base::Context& ctx, bool createEngine) {
  // Uses Always, so a false is sent as "createEngine=false" and not left out, unlike the flags of
  // OpenNorvakHub and OpenNorvakProject.
  return Call(ctx, Verb::POST, Query().Always("createEngine", createEngine).Apply("/dashboard/dev-cloud"));
}
base::Error Client::OpenNorvakHub(const base::Context& ctx, const std::string& entityName,
                                  const std::string& entityType, const std::string& digest, const std::string& tag,
                                  bool autoRun) {
  Query q;
  // Just the entity name is mandatory. With name "app", tag "v2" and the rest empty or false the
  // path is "/dashboard/norvak-hub?entityName=app&tag=v2".
  q.Always("entityName", entityName).IfSet("entityType", entityType).IfSet("digest", digest).IfSet("tag", tag);
  q.IfSet("autoRun", autoRun);
  return Call(ctx, Verb::POST, q.Apply("/dashboard/norvak-hub"));
}
base::Error Client::OpenNorvakProject(const base::Context& ctx, const std::string& projectId,
                                      const std::string& editRunCommandId, bool createRunCommand) {
  Query q;
  // Both keys are optional. For project "p1" with neither, the path has no "?"; with
  // createRunCommand set it ends in "/open/p1?createRunCommand=true".
  q.IfSet("editRunCommandId", editRunCommandId).IfSet("createRunCommand", createRunCommand);
  return Call(ctx, Verb::POST, q.Apply(base::Sprintf("/dashboard/norvak-project/open/%v", projectId)));
}
base::Error Client::OpenProject(const base::Context& ctx, const std::string& project) {
  return Call(ctx, Verb::POST, base::Sprintf("/dashboard/apps/%v", project));
}

// ---- volumes ----

base::Error Client::CloneVolume(const base::Context& ctx, const std::string& volume, const std::string& destVolume) {
  Query q;
  // The source is "volume" and the target "destVolume". Both are strings, so the compiler won't
  // notice swapped arguments.
  q.Always("volume", volume).Always("destVolume", destVolume);
  return Call(ctx, Verb::POST, q.Apply("/volume/clone"));
}
base::Error Client::EmptyVolume(const base::Context& ctx, const std::string& volume) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/empty"));
}
base::Error Client::ExportVolumeToFile(const base::Context& ctx, const std::string& volume, const std::string& path,
                                       const std::string& fileName) {
  Query q;
  // All three keys are sent, so an empty file name arrives as "fileName=" and is left for the
  // backend to judge.
  q.Always("volume", volume).Always("path", path).Always("fileName", fileName);
  return Call(ctx, Verb::POST, q.Apply("/volume/export/file"));
}
base::Error Client::ExportVolumeToImage(const base::Context& ctx, const std::string& volume,
                                        const std::string& image) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Always("image", image).Apply("/volume/export/image"));
}
base::Error Client::ImportVolumeFromFile(const base::Context& ctx, const std::string& volume,
                                         const std::string& source) {
  // An empty source drops the key, so the backend can tell "no source given" from a real one. The
  // export methods send their target even when it is empty.
  return Call(ctx, Verb::POST, Query().Always("volume", volume).IfSet("source", source).Apply("/volume/import/file"));
}
base::Error Client::ImportVolumeFromImage(const base::Context& ctx, const std::string& volume,
                                          const std::string& source) {
  return Call(ctx, Verb::POST,
              Query().Always("volume", volume).IfSet("source", source).Apply("/volume/import/image"));
}
base::Error Client::RemoveVolumeBackup(const base::Context& ctx, const std::string& volumeName) {
  // The volume is part of the path here, not a query value as in the methods above, so it isn't
  // escaped.
  return Call(ctx, Verb::DELETE, base::Sprintf("/volume/%v/backup", volumeName));
}

// ---- file sharing ----

base::Result<bool> Client::MustPromptApproval(const base::Context& ctx) {
  return Fetch<bool>(ctx, Verb::GET, "/filesharing/must-prompt-approval");
}
base::Error Client::DeleteSyncwrightFileShare(const base::Context& ctx, const std::string& fileShareID) {
  return Call(ctx, Verb::DELETE, base::Sprintf("/syncwright/file-shares/%v", fileShareID));
}

// ---- ports, network and HTTP proxy ----

base::Error Client::GetCapturedPackets(const base::Context& ctx, const ipc::Writer& sink) {
  // Call is bypassed because the answer goes to `sink` as raw bytes and isn't decoded, so the time
  // limit is set up here by hand. It covers the whole transfer, which a large capture has to fit
  // into.
  auto [limited, cancel] = base::WithTimeout(ctx, kDefaultTimeout);
  auto err = client_->GETRaw(limited, "/network/capture", sink);
  cancel();
  return err;
}
base::Error Client::GetSocketForwarderState(const base::Context& ctx, const ipc::Writer& sink) {
  auto [limited, cancel] = base::WithTimeout(ctx, kDefaultTimeout);
  // Same pattern as GetCapturedPackets: raw output to the sink, limited by the default timeout,
  // with the timer released before returning.
  auto err = client_->GETRaw(limited, "/socketforwarder/debug", sink);
  cancel();
  return err;
}
base::Error Client::StartPacketCapture(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/network/capture/start");
}
base::Error Client::StopPacketCapture(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/network/capture/stop");
}
// Start and stop share one path and differ in the verb, POST here and DELETE in
// StopLocalhostHttpProxy.
base::Result<std::string> Client::StartLocalhostHttpProxy(const base::Context& ctx) {
  return Fetch<std::string>(ctx, Verb::POST, "/http-proxy/localhost");
}
base::Error Client::StopLocalhostHttpProxy(const base::Context& ctx) {
  return Call(ctx, Verb::DELETE, "/http-proxy/localhost");
}
base::Result<std::string> Client::UrlForNorvakCom(const base::Context& ctx) {
  return Fetch<std::string>(ctx, Verb::GET, "/http-proxy/norvak-url");
}
base::Error Client::Expose(const base::Context& ctx, const ports::PortForward& forward) {
  return Call(ctx, Verb::PUT, "/forwards/expose", forward);
}
// Volatile forwards have their own path for exposing and are dropped together by FlushVolatile,
// which takes no forward.
base::Error Client::ExposeVolatile(const base::Context& ctx, const ports::PortForward& forward) {
  return Call(ctx, Verb::PUT, "/forwards/expose-volatile", forward);
}
base::Error Client::FlushVolatile(const base::Context& ctx) {
  return Call(ctx, Verb::DELETE, "/forwards/flush-volatile");
}
base::Result<std::vector<ports::PortForward>> Client::ListExposed(const base::Context& ctx) {
  return Fetch<std::vector<ports::PortForward>>(ctx, Verb::GET, "/forwards/list");
}
base::Error Client::Unexpose(const base::Context& ctx, const ports::PortForward& forward) {
  // The one DELETE in this file with a body: the forward is identified by its content and not by a
  // name in the path.
  return Call(ctx, Verb::DELETE, "/forwards/unexpose", forward);
}
base::Error Client::UnlockProxy(const base::Context& ctx) { return Call(ctx, Verb::POST, "/proxy/unlock"); }

// ---- diagnostics and test support ----

base::Error Client::StartProfile(const std::string& file) {
  // Uses the background context, so the time limit of the call is all that ends it early. The file
  // name is sent as the body for the backend to use.
  return Call(base::Context::Background(), Verb::POST, "/profiling/start", file);
}
base::Error Client::StopProfile() { return Call(base::Context::Background(), Verb::POST, "/profiling/stop"); }
base::Result<std::string> Client::GetTaskStacks(const base::Context& ctx) {
  // The path comes from the ipc package, where the other paths are written out here; the constant
  // has to become a std::string for Fetch.
  return Fetch<std::string>(ctx, Verb::GET, std::string(ipc::kStacksPath));
}
base::Error Client::CancelDiagnostics(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/diagnostics/cancel");
}
base::Error Client::PrepareTestCleanup(const base::Context& ctx) { return Call(ctx, Verb::POST, "/tests/cleanup"); }

// ---- updates and modules ----

base::Error Client::RefreshModules(const base::Context& ctx) { return Call(ctx, Verb::POST, "/modules/refresh"); }
base::Error Client::ResetAllModules(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/modules/reset-updates");
}
base::Error Client::UpdateAllModules(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/modules/apply-updates");
}
base::Error Client::ApplyUpdate(const base::Context& ctx) { return Call(ctx, Verb::POST, "/update/apply"); }
base::Result<update::State> Client::CheckUpdate(const base::Context& ctx, const update::Options& options) {
  // A POST although it returns a state, since the options travel in the body and Do ignores the
  // body of a GET.
  return Fetch<update::State>(ctx, Verb::POST, "/update/check", options);
}
base::Error Client::DownloadUpdate(const base::Context& ctx) { return Call(ctx, Verb::POST, "/update/download"); }
base::Result<update::Highlights> Client::GetUpdateHighlights(const base::Context& ctx, const std::string& version) {
  return Fetch<update::Highlights>(ctx, Verb::GET, base::Sprintf("/update/highlights/%v", version));
}
base::Result<update::State> Client::GetUpdateState(const base::Context& ctx) {
  return Fetch<update::State>(ctx, Verb::GET, "/update");
}
base::Result<update::State> Client::ResetUpdate(const base::Context& ctx) {
  return Fetch<update::State>(ctx, Verb::POST, "/update/reset");
}

// ---- usage analytics ----

base::Result<int64_t> Client::IncreaseOOMKills(const base::Context& ctx) {
  return Fetch<int64_t>(ctx, Verb::POST, "/analytics/track/oom-kills");
}
base::Error Client::SendCliUsage(const base::Context& ctx) { return Call(ctx, Verb::POST, "/usage/send-cli"); }
base::Error Client::SendNorvakCliUsage(const base::Context& ctx) {
  return Call(ctx, Verb::POST, "/usage/send-norvak-cli");
}
base::Error Client::SendUsage(const base::Context& ctx) { return Call(ctx, Verb::POST, "/usage/send"); }
base::Result<features::Features> Client::GetFeatures(const base::Context& ctx) {
  return Fetch<features::Features>(ctx, Verb::GET, "/features");
}
base::Result<features::Features> Client::UpdateFeatures(const base::Context& ctx,
                                                         const features::Features& changes) {
  // Returns the features from the backend's answer. ToggleFeature relies on being able to send a
  // map with just the entry that changes.
  return Fetch<features::Features>(ctx, Verb::POST, "/features", changes);
}

// ---- remote engines and cloud ----

base::Error Client::CloudDisconnect(const base::Context& ctx) { return Call(ctx, Verb::POST, "/cloud/disconnect"); }
base::Error Client::DeleteCloudEngine(const base::Context& ctx, const std::string& name) {
  return Call(ctx, Verb::DELETE, base::Sprintf("/cadenza/engines/%v", name));
}
base::Error Client::DeleteCloudEngineShare(const base::Context& ctx, const std::string& name,
                                           const std::string& port) {
  // A share has no id of its own in this call: engine name and port together identify it. Engine
  // "e1" and port "8080" give "/cadenza/engines/e1/shares/8080".
  return Call(ctx, Verb::DELETE, base::Sprintf("/cadenza/engines/%v/shares/%v", name, port));
}
base::Error Client::DeleteFileSync(const base::Context& ctx, const std::string& syncPath, const std::string& engineId,
                                   const std::string& engineName) {
  Query q;
  // Either engine field narrows the request when set. Sync path "s1" with just the engine name
  // "e1" gives "/cadenza/file-syncs/s1?engineName=e1"; with neither, no query is sent.
  q.IfSet("engineId", engineId).IfSet("engineName", engineName);
  return Call(ctx, Verb::DELETE, q.Apply(base::Sprintf("/cadenza/file-syncs/%v", syncPath)));
}
base::Error Client::ResumeCloudEngine(const base::Context& ctx, const std::string& name) {
  return Call(ctx, Verb::POST, base::Sprintf("/cadenza/engines/%v/resume", name));
}
base::Error Client::SuspendCloudEngine(const base::Context& ctx, const std::string& name) {
  return Call(ctx, Verb::POST, base::Sprintf("/cadenza/engines/%v/suspend", name));
}

// ---- containers and images ----

base::Result<std::string> Client::GetImageDigestFromRepo(const base::Context& ctx, const std::string& image) {
  // An image reference can contain "/" and ":", so it is sent as an escaped query value and not as
  // a path segment.
  return Fetch<std::string>(ctx, Verb::GET, Query().Always("image", image).Apply("/images/repo-digest"));
}

}  // namespace norvak::backend
