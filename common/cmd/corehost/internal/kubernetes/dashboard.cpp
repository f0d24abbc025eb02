// The dashboard helper: the system's own image does the cluster-side work; corehost only runs it
// as containers of the user's engine, with the user's kubeconfig folder mounted read-only: a
// one-shot container for "install" and "uninstall", and a long-running one that serves the
// dashboard on a published port and says on a health URL whether it is ready.
#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/httpclient/fdbody.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"
#include "engineclient/nat/nat.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::kubernetes {

namespace {

namespace fs = std::filesystem;
namespace ct = engineclient::api::types::container;
using engineclient::client::Client;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

// The fixed name is how later calls find the long-running container again, since no container ID
// is kept between them.
constexpr const char* kHelperContainer = "norvak-desktop-kubernetes-dashboard-helper";
constexpr const char* kInstallerContainer = "norvak-desktop-kubernetes-dashboard-helper-installer";
// The port inside the container; the host side is chosen by the engine and read back by
// getHelperPort.
constexpr const char* kHelperPort = "22190";
// The most unterminated text eachLine keeps between two reads.
constexpr size_t kMaxLine = 64 * 1024;

// The publisher is optional: without one the event is dropped and the operation goes on.
void post(manager& m, const std::string& status, const std::string& content) {
  if (m.publishKubernetesDashboardEvent) {
    m.publishKubernetesDashboardEvent(ipc::ipcstream::NewEvent("kubernetesdashboard", status, content));
  }
}

// Calls each for every line of body (lines longer than kMaxLine are cut into pieces).
base::Error eachLine(httpclient::Body body, const std::function<void(std::string_view)>& each) {
  // Carries an unfinished line from one read to the next: reads of "ab\nc" and "d\n" yield "ab"
  // and "cd".
  std::string pending;
  char buf[16 * 1024];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n.ok() && !base::Is(n.error(), base::ErrEOF)) return n.error();
    // Other read errors have returned above, so a failed read here can only be the end of the
    // body.
    if (!n.ok() || *n == 0) break;
    pending.append(buf, *n);
    // With a newline, the text before it is passed on and the newline dropped. Without one, a
    // piece is cut once the buffer exceeds kMaxLine, and nothing is dropped: 70000 bytes give a
    // piece of 65536 and leave 4464 pending.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos || pending.size() > kMaxLine;) {
      const size_t end = nl == std::string::npos ? kMaxLine : nl;
      // The view points into pending, which the next statement changes, so the callback must not
      // keep it after returning.
      each(std::string_view(pending).substr(0, end));
      pending.erase(0, nl == std::string::npos ? end : end + 1);
    }
  }
  // The last line may end without a newline and would otherwise be lost.
  if (!pending.empty()) each(pending);
  return {};
}

ct::Config helperConfig(const std::string& image) {
  ct::Config config;
  config.Image = image;
  config.Labels = std::map<std::string, std::string>{{"io.kubernetes.pod.namespace", "kube-system"}};
  return config;
}

// If the path cannot be converted to its drive form, the folder is bound under the name it was
// given. The ":ro" suffix keeps the helper from changing the user's kubeconfig.
ct::HostConfig helperHostConfig(const std::string& kubeconfigDir) {
  // The engine binds a host folder by the name the host's drives give it, as any client names it.
  auto onDrive = platform::winfs::WindowsPath(kubeconfigDir);
  ct::HostConfig host;
  host.Binds = std::vector<std::string>{base::Sprintf("%s:/root/.kube:ro", onDrive.ok() ? *onDrive : kubeconfigDir)};
  return host;
}

// The mount takes a folder, so the file name is cut off: a globalFile of "/home/u/.kube/config"
// gives "/home/u/.kube".
std::string kubeconfigDir(const manager& m) { return fs::path(m.options.kubeconfig.globalFile).parent_path().string(); }

// An unset factory is turned into an error of the same form as a failed connection, so callers
// have one case to handle.
base::Result<std::shared_ptr<Client>> engineClient(const manager& m) {
  auto c = m.options.newEngineClient ? m.options.newEngineClient()
                                     : base::Result<std::shared_ptr<Client>>(base::Error::New("no engine client"));
  if (!c.ok()) return base::Errorf("cannot connect to norvak client %w", c.error());
  return c;
}

}  // namespace

// An image the installation ships is loaded from its archive and tagged as the image it stands
// for only when the engine holds it under the digest the build recorded, so a replaced archive
// never becomes that image.
base::Error loadShippedImage(const base::Context& ctx, Client& client, const ShippedImage& shipped,
                              const std::string& image) {
  // An image already held under the pinned digest skips the archive altogether and only needs the
  // tag.
  if (!client.ImageInspect(ctx, shipped.pinned).ok()) {
    // Streamed: a node image is hundreds of megabytes.
    auto archive = httpclient::OpenFileBody(shipped.archive);
    if (!archive.ok()) return archive.error();
    auto loaded = client.ImageLoad(ctx, *archive);
    if (!loaded.ok()) return loaded.error();
    // The reply is read in full before the image is inspected again, so the check does not run
    // while the engine is still answering.
    auto out = httpclient::ReadAll(*loaded->Body);
    loaded->Body->Close().IgnoreError();  // read to its end, or its failure is returned here
    if (!out.ok()) return out.error();
    // This check, not the success of the load, decides: an archive can load without error and
    // still hold another image. Returning here keeps the tag from being applied.
    if (!client.ImageInspect(ctx, shipped.pinned).ok()) {
      return base::Errorf("%s does not hold the image %s", shipped.archive, shipped.pinned);
    }
  }
  return client.ImageTag(ctx, shipped.pinned, image);
}

std::string dashboardHelperImage(const std::string& repository) {
  return repository + "/desktop-kubernetes-dashboard-helper:v1.2";
}

// Copies the last 100 log lines of both output streams, with timestamps, into the application's
// own log. Following is not requested, so the read also ends for a container that is still
// running, as it may be when RunDashboard calls this.
base::Error logContainerLogs(const base::Context& ctx, Client& client, const std::string& container) {
  ct::LogsOptions o;
  o.ShowStdout = o.ShowStderr = o.Timestamps = true;
  o.Tail = "100";
  auto body = client.ContainerLogs(ctx, container, o);
  if (!body.ok()) return body.error();
  auto b = *body;
  // The two streams arrive interleaved in frames, which have to be unpacked before the text can be
  // split into lines.
  auto out = engineclient::stdcopy::Combined([b](char* buf, size_t n) { return b->Read(buf, n); });
  b->Close().IgnoreError();  // read to its end, or the copy's failure is returned below
  if (!out.ok()) return out.error();
  for (const auto& line : base::Split(*out, "\n")) {
    if (!line.empty()) Log().Infof("dashboard: (%s)-->%s", container, line);
  }
  return {};
}

// Runs one helper command to its end: create, start, wait, copy the logs, remove, and only then
// judge the exit code. With that order a command that fails still leaves its output in the log and
// its container is removed before the error is returned.
base::Error runHelperCustomCommand(manager& m, const base::Context& ctx, Client& client, const std::string& image,
                                   const std::string& command) {
  auto config = helperConfig(image);
  engineclient::api::types::strslice::StrSlice cmd;
  cmd.push_back(command);
  config.Cmd = cmd;
  auto host = helperHostConfig(kubeconfigDir(m));
  auto created = client.ContainerCreate(ctx, &config, &host, nullptr, nullptr, kInstallerContainer);
  if (!created.ok()) return base::Errorf("helper container create: %w", created.error());
  const std::string id = created->ID;
  if (auto err = client.ContainerStart(ctx, id, {})) return base::Errorf("helper container run: %w", err);
  auto q = client.ContainerWait(ctx, id, "not-running");
  // Stays at -1 if the wait delivers no response, so a missing answer counts as a failure and not
  // as exit code 0.
  int64_t status = -1;
  base::Error waitErr;
  // Waits for the first of three things: the container's exit, an error from the wait, or the end
  // of the context. An error channel that yields nothing leaves waitErr empty.
  base::Select(ctx, {base::SelectCase::Recv<ct::WaitResponse>(*q.results,
                                                              [&](auto v) {
                                                                if (v) status = v->StatusCode;
                                                              }),
                     base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) { waitErr = e.value_or(base::Error{}); })});
  // When the context ends the wait, neither handler need have run. Without this line a cancelled
  // run would go on to the logs and be reported as exit code -1.
  if (ctx.IsDone() && !waitErr) waitErr = ctx.Err();
  if (waitErr) return base::Errorf("helper container wait: %w", waitErr);
  if (auto err = logContainerLogs(ctx, client, id)) return base::Errorf("helper container get logs: %w", err);
  if (auto err = client.ContainerRemove(ctx, id, {})) {
    return base::Errorf("dashboard helper installer failed to remove container %w", err);
  }
  if (status != 0) return base::Errorf("helper installer failed with exit code %d", status);
  return {};
}

// Only creates the container and returns its ID; RunDashboard starts it afterwards.
base::Result<std::string> createHelperContainer(const base::Context& ctx, Client& client, const std::string& image,
                                                const std::string& kubeconfigFolder) {
  auto config = helperConfig(image);
  auto port = engineclient::nat::NewPort("tcp", kHelperPort);
  if (!port.ok()) return port.error();
  config.ExposedPorts.insert(*port);
  auto host = helperHostConfig(kubeconfigFolder);
  host.PortBindings = engineclient::nat::PortMap{{*port, {{"127.0.0.1", "0"}}}};
  auto created = client.ContainerCreate(ctx, &config, &host, nullptr, nullptr, kHelperContainer);
  if (!created.ok()) return created.error();
  return created->ID;
}

// Finds the host port the engine assigned. RunDashboard calls it after the container has been
// started or unpaused, and a missing or empty mapping is an error, not an empty port.
base::Result<std::string> getHelperPort(const base::Context& ctx, Client& client) {
  auto inspect = client.ContainerInspect(ctx, kHelperContainer);
  if (!inspect.ok()) return inspect.error();
  auto port = engineclient::nat::NewPort("tcp", kHelperPort);
  if (!port.ok()) return port.error();
  const auto& ports = inspect->NetworkSettings ? inspect->NetworkSettings->Ports : std::nullopt;
  // The default iterator is a mere placeholder for absent ports; the next line tests ports first
  // and so never compares it.
  auto it = ports ? ports->find(*port) : engineclient::nat::PortMap::const_iterator{};
  if (!ports || it == ports->end()) return base::Error::New("no port mappings");
  if (it->second.empty()) return base::Error::New("empty port mappings");
  return it->second.front().HostPort;
}

// Gives an empty status when no reply arrives, as while the helper is still starting, so that the
// caller keeps polling instead of failing.
std::string getHealthcheckStatus(const std::string& url) {
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", url);
  if (!req.ok()) return "";
  auto resp = httpclient::Client{}.Do(*req);
  if (!resp.ok()) return "";
  auto body = httpclient::ReadAll(*(*resp)->Body);
  (*resp)->Body->Close().IgnoreError();  // read whole, or what it held does not matter
  // An unreadable body is treated as empty, so with code 503 the status becomes
  // "bad-response-503".
  return healthStatusOf((*resp)->StatusCode, body.ok() ? *body : std::string());
}

// Code 200 means "ready" whatever the body holds. For other codes the body must be a JSON object
// with only string values: 503 with {"status":"starting"} gives "starting", 503 with {"status":1}
// gives "bad-response-503", and 503 with {} gives an empty status.
std::string healthStatusOf(int code, std::string_view body) {
  if (code == 200) return "ready";
  // With exceptions turned off, malformed JSON yields a value that is not an object and is caught
  // by the next test.
  auto parsed = base::json::Any::parse(body, nullptr, false);
  if (!parsed.is_object()) return base::Sprintf("bad-response-%d", code);
  // Checking each value also ensures that a "status" read below is a string.
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return base::Sprintf("bad-response-%d", code);
  }
  return parsed.value("status", std::string());
}

// Polls once straight away, then once per tick until the helper is ready or the deadline passes. A
// helper that is ready on the first poll causes no event; otherwise each polled status is posted,
// the final "ready" included.
bool waitForHealthcheck(manager& m, const base::Context& ctx, const std::string& url, base::Duration deadline,
                        base::Duration tick) {
  std::string status = getHealthcheckStatus(url);
  if (status == "ready") return true;
  post(m, "dashboardOpening", status);
  auto [waitCtx, cancel] = base::WithTimeout(ctx, deadline);
  for (;;) {
    // True means the deadline passed or the caller's context ended; false means one tick went by
    // and it is time to poll again.
    if (waitCtx.WaitFor(tick)) {
      cancel();
      return false;
    }
    status = getHealthcheckStatus(url);
    post(m, "dashboardOpening", status);
    if (status == "ready") {
      cancel();
      return true;
    }
  }
}

// Obtains the helper image, then runs its "install" command. A failed pull, load or install is
// reported through an event and the log while the returned error stays empty. Only a missing
// client or a break in the pull output is returned, so callers cannot take an empty error as proof
// of installation.
base::Error manager::installKubernetesDashboard(const base::Context& ctx) {
  auto client = engineClient(*this);
  if (!client.ok()) return client.error();
  const std::string image = dashboardHelperImage(imagesRepository());
  // The shipped archive stands only for the image of the default repository. With another
  // repository configured, or no archive, the image is pulled.
  if (options.dashboardHelper.archive.empty() || image != dashboardHelperImage(kDefaultRepository)) {
    Log().Infof("dashboard: pulling helper image %s", image);
    auto pull = (*client)->ImagePull(ctx, image, {});
    post(*this, "dashboardInstalling", "Pulling helper image");
    if (!pull.ok()) {
      post(*this, "dashboardInstallFailed", base::Sprintf("Failed to pull helper image: %s", pull.error().Message()));
      Log().Errorf("dashboard: install failed - pull helper image %v", pull.error());
      return {};
    }
    // A pull runs for as long as its output is streamed, so reading to the end is also what makes
    // the image available to the installer below.
    base::Error read = eachLine(*pull, [](std::string_view line) { Log().Infof("dashboard: (helper+pull)-->%s", line); });
    (*pull)->Close().IgnoreError();  // read to its end, or its failure is returned below
    if (read) return base::Errorf("pull helper image output %w", read);
  } else {
    Log().Infof("dashboard: loading helper image %s from %s", image, options.dashboardHelper.archive);
    post(*this, "dashboardInstalling", "Pulling helper image");
    if (auto err = loadShippedImage(ctx, **client, options.dashboardHelper, image)) {
      post(*this, "dashboardInstallFailed", base::Sprintf("Failed to pull helper image: %s", err.Message()));
      Log().Errorf("dashboard: install failed - load helper image %v", err);
      return {};
    }
  }
  Log().Infof("dashboard: running installation");
  post(*this, "dashboardInstalling", "Installing Kubernetes Dashboard components");
  if (auto err = runHelperCustomCommand(*this, ctx, **client, image, "install")) {
    post(*this, "dashboardInstallFailed", base::Sprintf("Install failed: %s", err.Message()));
    Log().Errorf("dashboard: install failed: %v", err);
    return {};
  }
  Log().Infof("dashboard: installation complete");
  post(*this, "dashboardInstalled", "Kubernetes Dashboard has been installed");
  return {};
}

// The helper image does the removal itself, so without it there is nothing to run, and the call
// ends without an error or an event.
base::Error manager::uninstallKubernetesDashboard(const base::Context& ctx) {
  auto client = engineClient(*this);
  if (!client.ok()) return client.error();
  const std::string image = dashboardHelperImage(imagesRepository());
  if (!(*client)->ImageInspect(ctx, image).ok()) {
    Log().Warnf("dashboard: uninstallation skipped because the helper image does not exist");
    return {};
  }
  Log().Infof("dashboard: running uninstallation");
  post(*this, "dashboardUninstalling", "Uninstalling Kubernetes Dashboard");
  // On failure the helper container and image are left in place, so the command can be run again.
  if (auto err = runHelperCustomCommand(*this, ctx, **client, image, "uninstall")) {
    post(*this, "dashboardUninstallFailed", base::Sprintf("Uninstall failed: %s", err.Message()));
    Log().Errorf("dashboard: uninstall failed: %v", err);
    return {};
  }
  post(*this, "dashboardUninstalling", "Removing helper container");
  ct::RemoveOptions force;
  force.Force = true;
  // The container goes before the image it was created from. A failure is only a warning, because
  // the container does not exist if the dashboard was never opened.
  if (auto err = (*client)->ContainerRemove(ctx, kHelperContainer, force)) {
    Log().Warnf("dashboard: uninstall container remove: %v", err);
  }
  post(*this, "dashboardUninstalling", "Removing helper image");
  engineclient::api::types::image::RemoveOptions forceImage;
  forceImage.Force = true;
  if (auto removed = (*client)->ImageRemove(ctx, image, forceImage); !removed.ok()) {
    post(*this, "dashboardUninstallFailed",
         base::Sprintf("Uninstall failed: helper image remove: %s", removed.error().Message()));
    Log().Errorf("dashboard: uninstall image remove: %v", removed.error());
  }
  Log().Infof("dashboard: uninstallation complete");
  post(*this, "dashboardUninstalled", "Kubernetes Dashboard has been uninstalled");
  return {};
}

// Brings the one long-lived helper container to a running state from whatever state it is in,
// waits until it is healthy and returns its URL. A missing image is an ordinary result,
// "dashboardNotInstalled", not an error.
base::Result<RunDashboardResult> manager::RunDashboard(const base::Context& ctx) {
  auto client = engineClient(*this);
  if (!client.ok()) return client.error();
  Client& c = **client;
  const std::string image = dashboardHelperImage(imagesRepository());
  if (!c.ImageInspect(ctx, image).ok()) return RunDashboardResult{"dashboardNotInstalled", ""};
  auto inspect = c.ContainerInspect(ctx, kHelperContainer);
  // A failed inspect is taken to mean that the container does not exist yet. The new one is
  // inspected again so that the state below belongs to it.
  if (!inspect.ok()) {
    auto id = createHelperContainer(ctx, c, image, kubeconfigDir(*this));
    if (!id.ok()) return base::Errorf("create helper container %w", id.error());
    Log().Infof("dashboard: helper container created: %s", *id);
    inspect = c.ContainerInspect(ctx, *id);
    if (!inspect.ok()) return base::Errorf("inspect newly created helper container %w", inspect.error());
  }
  // An answer without a state is replaced by a default one, so the tests below need no null
  // checks.
  const ct::State st = inspect->ContainerJSONBase && inspect->ContainerJSONBase->State
                           ? *inspect->ContainerJSONBase->State
                           : ct::State{};
  // Paused is tested before Running because a paused container can also count as running, and
  // would then be left paused.
  if (st.Paused) {
    if (auto err = c.ContainerUnpause(ctx, kHelperContainer)) return base::Errorf("unpause helper container %w", err);
    Log().Infof("dashboard: helper container unpaused");
  } else if (st.Restarting) {
    return base::Error::New("helper container is restarting");
  } else if (!st.Running) {
    if (auto err = c.ContainerStart(ctx, kHelperContainer, {})) return base::Errorf("start helper container %w", err);
    Log().Infof("dashboard: helper container started");
  }
  // The same host port serves both addresses: if the engine chose 49153, the health check and the
  // returned dashboard URL both use 49153.
  auto port = getHelperPort(ctx, c);
  if (!port.ok()) return base::Errorf("get helper port %w", port.error());
  const std::string health = base::Sprintf("http://localhost:%s/dashboard-helper/healthcheck", *port);
  if (waitForHealthcheck(*this, ctx, health, options.dashboardHealthDeadline, std::chrono::seconds(1))) {
    Log().Infof("dashboard: helper container is healthy");
    return RunDashboardResult{"dashboardAvailable", base::Sprintf("http://localhost:%s", *port)};
  }
  // The logs are copied to help explain the failure; the container itself is left in place, and a
  // later call will find it by name.
  if (auto err = logContainerLogs(ctx, c, kHelperContainer)) {
    Log().Errorf("dashboard: helper container failed to get logs %v", err);
  }
  return base::Error::New("helper container failed healthcheck");
}

}  // namespace norvak::corehost::kubernetes
