/*
 * Runs the builder as a Kubernetes deployment and talks to it through one of its pods. Bootstrap
 * creates the config maps and the deployment if the deployment is missing, then wait polls until
 * enough replicas are ready. Info derives the driver's state from the same deployment and lists
 * its running pods as nodes. Client builds a build client whose dialer calls Dial, which chooses a
 * pod and opens an exec connection to it. Rm deletes the deployment and the config maps. These
 * steps find their objects by the names in the manifests the driver holds.
 */
#include <cmath>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "buildengine/client/client.h"
#include "buildengine/util/tracing/tracing.h"
#include "buildplugin/driver/kubernetes/driver_internal.h"
#include "buildplugin/driver/kubernetes/execconn/execconn.h"
#include "buildplugin/util/platformutil/platformutil.h"
#include "platform/netconn/conn.h"

namespace norvak::buildplugin::driver::kubernetes {

namespace {

namespace kc = norvak::kubernetes::client;
using base::json::Any;

// Also the delay before the first look at the deployment, because wait sleeps before it asks.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Expects metadata.name to be present and a string; it is applied to the driver's own manifests,
// not to answers from the cluster.
std::string nameOf(const Any& o) { return o["metadata"]["name"].get<std::string>(); }

// Kubernetes leaves readyReplicas out of the status while it is zero, so a missing field counts as
// 0, as does one that is not an integer.
int readyReplicas(const Any& d) {
  const auto& status = d.contains("status") ? d["status"] : Any();
  return status.is_object() && status.contains("readyReplicas") && status["readyReplicas"].is_number_integer()
             ? status["readyReplicas"].get<int>()
             : 0;
}

}  // namespace

std::string kubernetesDriver::deploymentName() const { return nameOf(*deployment); }

base::Error kubernetesDriver::Bootstrap(const base::Context& ctx, const Logger& l) {
  return util::progress::Wrap("[internal] booting craftmill", l, [&](util::progress::SubLogger& sub) -> base::Error {
    const std::string name = deploymentName();
    auto got = client->GetDeployment(ctx, ns, name);
    if (!got.ok()) {
      // Not found is the one error that leads to creation; others stop here. A deployment that
      // already exists is left as it is, its config maps included, and is just waited for.
      if (!kc::IsNotFound(got.error())) return base::Wrap(got.error(), base::Sprintf("error for bootstrap %q", name));
      for (const auto& cm : configMaps) {
        auto made = client->CreateConfigMap(ctx, ns, *cm);
        if (made.ok()) continue;
        // A config map may remain from an earlier attempt that failed before the deployment was
        // made, so an existing one is updated to the current content.
        if (!kc::IsAlreadyExists(made.error())) {
          return base::Wrap(made.error(), base::Sprintf("error while calling configMapClient.Create for %q", nameOf(*cm)));
        }
        if (auto updated = client->UpdateConfigMap(ctx, ns, *cm); !updated.ok()) {
          return base::Wrap(updated.error(), base::Sprintf("error while calling configMapClient.Update for %q", nameOf(*cm)));
        }
      }
      // Comes after the config maps, so the deployment does not appear before all of them are
      // written.
      if (auto made = client->CreateDeployment(ctx, ns, *deployment); !made.ok()) {
        return base::Wrap(made.error(), base::Sprintf("error while calling deploymentClient.Create for %q", name));
      }
    }
    return sub.Wrap(base::Sprintf("waiting for %d pods to be ready, timeout: %s", minReplicas, HumanDuration(timeout)),
                    [&] { return wait(ctx); });
  });
}

// Polls until minReplicas are ready, the context ends or the time-out passes. Failed requests do
// not end the wait; the latest problem is kept and returned at the deadline. With a time-out of
// 250 ms and quick answers it asks at about 100 and 200 ms, sleeps the remaining 50 ms and gives
// up.
base::Error kubernetesDriver::wait(const base::Context& ctx) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error last;
  bool polled = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The sleep is cut to the time left so that it does not run past the deadline. A true result
    // means the context ended, and its cause is returned instead of the last poll's error.
    if (ctx.WaitFor(std::min<base::Duration>(kPollInterval, std::chrono::duration_cast<base::Duration>(deadline - now)))) {
      return ctx.Cause();
    }
    // Checked again after the sleep, so no request is started once the time is up.
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto d = client->GetDeployment(ctx, ns, deploymentName());
    polled = true;
    if (!d.ok()) {
      last = d.error();
      continue;
    }
    const int ready = readyReplicas(*d);
    if (ready >= minReplicas) return {};
    last = base::Errorf("expected %d replicas to be ready, got %d", minReplicas, ready);
  }
  // A time-out shorter than the first poll has nothing to report but itself.
  if (!polled) return base::Errorf("timed out after %s waiting for %d pods to be ready", HumanDuration(timeout), minReplicas);
  return last;
}

base::Result<driver::Info> kubernetesDriver::Info(const base::Context& ctx) {
  auto d = client->GetDeployment(ctx, ns, deploymentName());
  // A failed request of whatever kind reads as Inactive, not just a deployment that is not found.
  if (!d.ok()) return driver::Info{.Status = Status::Inactive};
  // The deployment exists but has no ready replica. One is enough to count as Running, even if
  // minReplicas is higher.
  if (readyReplicas(*d) <= 0) return driver::Info{.Status = Status::Stopped};
  auto pods = podchooser::ListRunningPods(ctx, {client, ns}, *deployment);
  if (!pods.ok()) return pods.error();
  driver::Info info{.Status = Status::Running};
  for (const auto& p : *pods) {
    store::Node n;
    n.Name = p.Name;
    if (auto a = p.Annotations.find(manifest::AnnotationPlatform); a != p.Annotations.end()) {
      auto platforms = util::platformutil::Parse(base::Split(a->second, ","));
      // An annotation such as "linux/amd64,linux/arm64" gives the node two platforms. One that
      // does not parse leaves the list empty, and the node is still reported.
      if (platforms.ok()) n.Platforms = *platforms;
    }
    info.DynamicNodes.push_back(std::move(n));
  }
  return info;
}

// The first two flags are ignored. Without rmDaemon nothing in the cluster is touched.
base::Error kubernetesDriver::Rm(const base::Context& ctx, bool, bool, bool rmDaemon) {
  if (!rmDaemon) return {};
  const std::string name = deploymentName();
  // Objects that are already gone count as deleted, so a removal that stopped halfway can be
  // repeated. Another error ends the removal at once and leaves the remaining objects in place.
  if (auto err = client->DeleteDeployment(ctx, ns, name); err && !kc::IsNotFound(err)) {
    return base::Wrap(err, base::Sprintf("error while calling deploymentClient.Delete for %q", name));
  }
  for (const auto& cm : configMaps) {
    if (auto err = client->DeleteConfigMap(ctx, ns, nameOf(*cm)); err && !kc::IsNotFound(err)) {
      return base::Wrap(err, base::Sprintf("error while calling configMapClient.Delete for %q", nameOf(*cm)));
    }
  }
  return {};
}

base::Result<std::unique_ptr<netconn::Conn>> kubernetesDriver::Dial(const base::Context& ctx) {
  // The value is not used further down; the call makes a configuration that cannot be resolved
  // fail before a pod is chosen.
  auto rest = clientConfig->RESTConfig();
  if (!rest.ok()) return rest.error();
  auto pod = podChooser->ChoosePod(ctx);
  if (!pod.ok()) return pod.error();
  if (pod->Containers.empty()) return base::Errorf("pod %s does not have any container", pod->Name);
  // Connects to the pod's first container. A pod that reports no namespace is taken to be in the
  // driver's own.
  return execconn::ExecConn(ctx, *client, pod->Namespace.empty() ? ns : pod->Namespace, pod->Name, pod->Containers[0],
                            {"mortise", "dial-stdio"});
}

base::Result<BuildClient> kubernetesDriver::Client(const base::Context& ctx,
                                                   const std::vector<buildengine::client::ClientOptPtr>& opts) {
  // The dialer keeps a plain this pointer, so the driver must outlive whatever may still dial. It
  // ignores the context and address it is given and uses the ctx passed to Client, which is why
  // New gets an empty address.
  std::vector<buildengine::client::ClientOptPtr> all{
      buildengine::client::WithContextDialer([this, ctx](const base::Context&, const std::string&) { return Dial(ctx); }),
      buildengine::client::WithTracerDelegate(&buildengine::util::tracing::DefaultExporter())};
  all.insert(all.end(), opts.begin(), opts.end());
  auto c = buildengine::client::New(ctx, "", all);
  if (!c.ok()) return c.error();
  return BuildClient(std::move(*c));
}

std::map<Feature, bool> kubernetesDriver::Features(const base::Context&) {
  return {{OCIExporter, true},   {CacheExport, true},
          {MultiPlatform, true}, {DirectPush, true},
          {NorvakExporter, cfg.NorvakAPI != nullptr}, {NorvakLoad, defaultLoad}};
}

base::Result<std::string> kubernetesDriver::HostGatewayIP(const base::Context&) {
  return base::Error::New("host-gateway is not supported by the kubernetes driver");
}

// Gives a rough, readable length in the largest fitting unit. Seconds and minutes are cut off,
// while hours are rounded to the nearest: 89 minutes is "About an hour" and 90 minutes is "2
// hours".
std::string HumanDuration(base::Duration d) {
  using namespace std::chrono;
  const int64_t s = duration_cast<seconds>(d).count();
  const int64_t m = duration_cast<minutes>(d).count();
  const double hours = duration_cast<duration<double, std::ratio<3600>>>(d).count();
  const int64_t h = static_cast<int64_t>(std::floor(hours + 0.5));
  const int64_t H = duration_cast<std::chrono::hours>(d).count();
  if (s < 1) return "Less than a second";
  if (s == 1) return "1 second";
  if (s < 60) return base::Sprintf("%d seconds", s);
  if (m == 1) return "About a minute";
  if (m < 60) return base::Sprintf("%d minutes", m);
  if (h == 1) return "About an hour";
  // The thresholds lie at two of the next unit, so days to months start at 2: 47 hours stays in
  // hours, 48 gives "2 days", 336 gives "2 weeks" and 1440 gives "2 months".
  if (h < 48) return base::Sprintf("%d hours", h);
  if (h < 24 * 7 * 2) return base::Sprintf("%d days", h / 24);
  if (h < 24 * 30 * 2) return base::Sprintf("%d weeks", h / 24 / 7);
  if (h < 24 * 365 * 2) return base::Sprintf("%d months", h / 24 / 30);
  return base::Sprintf("%d years", H / 24 / 365);
}

}  // namespace norvak::buildplugin::driver::kubernetes
