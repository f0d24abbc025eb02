/*
 * Answers Kubernetes API requests for ConfigMaps, Services, Deployments and pods from in-memory
 * maps, and runs the pods as containers when there is an engine or a node runtime to do it. Handle
 * parses the path, checks the names, then works on the maps under State's mutex. Creating a
 * Deployment records it and its pods first, then releases the mutex while startContainer writes
 * volume folders and starts containers. Readiness has no background watcher: a read of pods or
 * Deployments calls refresh, which probes the pods not yet ready. Pods are held by shared_ptr so
 * that this slow work can go on outside the mutex.
 */
#include "standins/kubenode/workloads.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "base/format.h"
#include "base/json_any.h"
#include "base/json_path.h"
#include "base/strings.h"
#include "base/time.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "standins/kubenode/noderuntime.h"

namespace norvak::standins::kubenode {

namespace {

using base::json::At;
using base::json::TextAt;
using base::json::TextsAt;

namespace fs = std::filesystem;
namespace container = engineclient::api::types::container;
using base::json::Any;

// A body larger than this is no object a client of the stand-in sends.
constexpr size_t kMaxObject = 4 << 20;

// The alphabet has no vowels, so no words come out, and each character is allowed by validName.
// The generator is per thread, so callers need no lock for it.
std::string randomName(size_t n) {
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  // sizeof counts the terminating NUL, hence the minus one: 28 bytes give indexes 0 to 26.
  for (size_t i = 0; i < n; i++) out.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
  return out;
}

// A label selector of equality terms ("a=b", "a==b", "a!=b") and existence terms ("a", "!a").
struct Selector {
  struct Term {
    std::string key, value;
    enum { Equal, NotEqual, Exists, Absent } op;
  };
  std::vector<Term> terms;

  // An empty selector parses to no terms and so matches everything. Set-based terms are refused:
  // "x in (a,b)" is split at its comma, and the first piece, "x in (a", has a space in its key.
  static base::Result<Selector> Parse(const std::string& s) {
    Selector sel;
    if (s.empty()) return sel;
    for (const auto& raw : base::Split(s, ",")) {
      std::string t(base::TrimSpace(raw));
      // An empty piece, as a doubled comma leaves, is an error and not a term that matches
      // everything.
      if (t.empty()) return base::Errorf("unable to parse requirement: %q", s);
      Term term;
      // The order of these tests matters, since each later operator is found inside an earlier
      // one. "a!=b" tested for "=" first would give the key "a!", and "a==b" would give the value
      // "=b".
      if (auto ne = t.find("!="); ne != std::string::npos) {
        term = {t.substr(0, ne), t.substr(ne + 2), Term::NotEqual};
      } else if (auto eq2 = t.find("=="); eq2 != std::string::npos) {
        term = {t.substr(0, eq2), t.substr(eq2 + 2), Term::Equal};
      } else if (auto eq = t.find('='); eq != std::string::npos) {
        term = {t.substr(0, eq), t.substr(eq + 1), Term::Equal};
      } else if (t[0] == '!') {
        term = {t.substr(1), "", Term::Absent};
      } else {
        term = {t, "", Term::Exists};
      }
      // Only the whole term was trimmed, so a space before the operator, as in "a = b", is still
      // in the key and is refused here.
      if (term.key.empty() || term.key.find_first_of(" ()") != std::string::npos) {
        return base::Errorf("unable to parse requirement: %q", s);
      }
      sel.terms.push_back(std::move(term));
    }
    return sel;
  }

  // All terms must hold. A label whose value is not a string counts as absent, and labels that are
  // no object have none at all.
  bool Matches(const Any& labels) const {
    for (const auto& t : terms) {
      const Any* v = labels.is_object() && labels.contains(t.key) ? &labels[t.key] : nullptr;
      const bool has = v && v->is_string();
      switch (t.op) {
        case Term::Equal:
          if (!has || v->get<std::string>() != t.value) return false;
          break;
        // An absent label satisfies "a!=b", as in Kubernetes; only an equal value rules the object
        // out.
        case Term::NotEqual:
          if (has && v->get<std::string>() == t.value) return false;
          break;
        case Term::Exists:
          if (!has) return false;
          break;
        case Term::Absent:
          if (has) return false;
          break;
      }
    }
    return true;
  }
};

Answer json(int code, const Any& body) { return {code, body.dump()}; }

// Object and namespace names as the API takes them (DNS subdomains); they name folders of the
// state folder, so nothing else may pass.
bool validName(const std::string& n) {
  if (n.empty() || n.size() > 253) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return n.front() != '-' && n.front() != '.' && n.back() != '-' && n.back() != '.' && n.find("..") == std::string::npos;
}

// The path's parts after the group version: namespaces/<ns>/<resource>[/<name>[/<sub>]].
struct Target {
  std::string ns, resource, name, sub;
};

// Gives nothing for a path these objects do not serve. "/api/v1/namespaces/default/pods/web/log"
// leaves five parts: the word namespaces, then ns "default", resource "pods", name "web" and sub
// "log". Three parts name a collection, with name and sub empty. Names are not checked here;
// Handle does that.
std::optional<Target> parse(const std::string& path) {
  std::string rest;
  for (const char* prefix : {"/api/v1/", "/apis/apps/v1/"}) {
    if (path.starts_with(prefix)) rest = path.substr(std::strlen(prefix));
  }
  // A path with neither prefix leaves rest empty, which fails the count of parts below.
  auto parts = base::Split(rest, "/");
  if (parts.size() < 3 || parts.size() > 5 || parts[0] != "namespaces" || parts[1].empty()) return std::nullopt;
  Target t{parts[1], parts[2], parts.size() > 3 ? parts[3] : "", parts.size() > 4 ? parts[4] : ""};
  const bool apps = path.starts_with("/apis/apps/v1/");
  // Deployments belong to the apps group and the other resources to the core one, so a resource
  // asked for under the wrong prefix is refused.
  if (apps != (t.resource == "deployments")) return std::nullopt;
  if (t.resource != "deployments" && t.resource != "configmaps" && t.resource != "pods" && t.resource != "services") {
    return std::nullopt;
  }
  return t;
}

// How a resource is named in messages and lists.
struct Kind {
  const char* plural;  // "deployments.apps"
  const char* kind;
  const char* apiVersion;
};
Kind kindOf(const std::string& resource) {
  if (resource == "deployments") return {"deployments.apps", "Deployment", "apps/v1"};
  if (resource == "configmaps") return {"configmaps", "ConfigMap", "v1"};
  if (resource == "services") return {"services", "Service", "v1"};
  // Pods are the fallback. parse lets just four resources through, so no unknown one arrives here
  // from a request.
  return {"pods", "Pod", "v1"};
}

Answer notFound(const std::string& resource, const std::string& name) {
  return StatusAnswer(404, "NotFound", base::Sprintf("%s %q not found", kindOf(resource).plural, name));
}

}  // namespace

// The code goes out twice, as the HTTP status and inside the body, where Kubernetes clients read
// it along with the reason.
Answer StatusAnswer(int code, const std::string& reason, const std::string& message) {
  return json(code, Any{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Any::object()}, {"status", "Failure"},
                        {"message", message}, {"reason", reason}, {"code", code}});
}

// mu guards the maps, the version counter and the pods' status. engine and node are set in the
// constructor, at most one of them; with neither, pods are recorded but stay Pending.
struct Workloads::State {
  std::string engineHost, stateDir, nodeName;
  std::shared_ptr<engineclient::client::Client> engine;
  std::unique_ptr<NodeRuntime> node;
  std::mutex mu;
  // One counter for all objects, raised by each call of meta, so no two stored objects share a
  // resourceVersion.
  int64_t version = 1;
  // By "<namespace>/<name>".
  std::map<std::string, Any> configMaps, deployments, services;
  // A pod may outlive its entry in the map: a probe, a log request or a start in progress holds
  // its own shared_ptr after a DELETE has erased it.
  struct Pod {
    Any object;
    std::string deployment;  // "<namespace>/<name>" of its owner
    std::string containerID;
    std::vector<std::string> probe;  // readiness command; empty: ready once running
    std::shared_ptr<PodProcess> process;  // the container the node runs itself, without an engine
    bool ready = false;
  };
  std::map<std::string, std::shared_ptr<Pod>> pods;

  // Keeps what the client gave, such as name, labels and annotations, and overwrites the fields a
  // server owns. The caller holds mu, as version changes here. In a fresh state the first object's
  // uid ends in 000000000001 and its resourceVersion is "2", because the counter is raised between
  // the two.
  Any meta(const Any& given, const std::string& ns) {
    Any m = given.is_object() ? given : Any::object();
    m["namespace"] = ns;
    m["uid"] = base::Sprintf("%08x-0000-4000-8000-%012x", static_cast<uint32_t>(std::random_device{}()), version);
    m["resourceVersion"] = std::to_string(++version);
    m["creationTimestamp"] = base::FormatRFC3339(base::Now());
    if (!m.contains("generation")) m["generation"] = 1;
    return m;
  }

  // Writes the ConfigMap's files for a pod's volume and gives the folder bound in.
  base::Result<std::string> volumeFolder(const std::string& ns, const std::string& pod, const std::string& volume,
                                         const std::string& configMap) {
    auto cm = configMaps.find(ns + "/" + configMap);
    // The error leaves the pod Pending, and nothing tries the start again, so a ConfigMap has to
    // exist before the Deployment that mounts it is created.
    if (cm == configMaps.end()) return base::Errorf("configmap %q not found", configMap);
    const fs::path dir = fs::path(stateDir) / "pods" / ns / pod / volume;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Errorf("making %s: %s", dir.string(), ec.message());
    const Any& data = At(cm->second, {"data"});
    if (data.is_object()) {
      for (const auto& [file, content] : data.items()) {
        // A key names a file of the folder, never a path out of it.
        if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) {
          return base::Errorf("invalid configmap key %q", file);
        }
        std::ofstream out(dir / file, std::ios::binary);
        // Strings are written as they are; a value of another type is written as its JSON text, so
        // the number 5 becomes the character 5.
        out << (content.is_string() ? content.get<std::string>() : content.dump());
        if (!out) return base::Errorf("writing %s", (dir / file).string());
      }
    }
    return dir.string();
  }

  // Makes and starts the pod's first container; the error says why the pod stays pending.
  base::Error startContainer(Pod& p, const std::string& ns, const std::string& name) {
    if (!engine && !node) return base::Error::New("no container engine on this node");
    const Any& spec = At(p.object, {"spec"});
    // Further containers of the spec are not started. Without any, c is a null value and the
    // lookups below find nothing in it.
    const Any& c = At(spec, {"containers"}).is_array() && !spec["containers"].empty() ? spec["containers"][0] : Any();
    PodContainer pc;
    pc.image = TextAt(c, {"image"});
    pc.command = TextsAt(c, {"command"});
    pc.args = TextsAt(c, {"args"});
    pc.privileged = At(c, {"securityContext", "privileged"}) == true;
    if (At(c, {"env"}).is_array()) {
      for (const auto& e : c["env"]) pc.env.push_back(TextAt(e, {"name"}) + "=" + TextAt(e, {"value"}));
    }
    // Volume name to the folder on the host that stands for it; the mounts below look their
    // sources up here.
    std::map<std::string, std::string> folders;
    if (At(spec, {"volumes"}).is_array()) {
      for (const auto& v : spec["volumes"]) {
        const std::string vname = TextAt(v, {"name"});
        // The volume name becomes a folder below the pod's own, so it has to pass the same check
        // as object names before a path is built from it.
        if (!validName(vname)) return base::Errorf("invalid volume name %q", vname);
        if (std::string cm = TextAt(v, {"configMap", "name"}); !cm.empty()) {
          auto dir = volumeFolder(ns, name, vname, cm);
          if (!dir.ok()) return dir.error();
          // A volume of any kind but configMap and emptyDir gets no entry here. That goes
          // unnoticed until a container mounts it, which then fails with "volume not found".
          folders[vname] = *dir;
        } else if (v.contains("emptyDir")) {
          const fs::path dir = fs::path(stateDir) / "pods" / ns / name / vname;
          std::error_code ec;
          fs::create_directories(dir, ec);
          folders[vname] = dir.string();
        }
      }
    }
    if (At(c, {"volumeMounts"}).is_array()) {
      for (const auto& m : c["volumeMounts"]) {
        auto f = folders.find(TextAt(m, {"name"}));
        if (f == folders.end()) return base::Errorf("volume %q not found", TextAt(m, {"name"}));
        pc.binds.push_back({f->second, TextAt(m, {"mountPath"}), At(m, {"readOnly"}) == true});
      }
    }
    // Kept before the two ways of running part, because probe needs the command for both.
    p.probe = TextsAt(c, {"readinessProbe", "exec", "command"});
    if (!engine) {
      auto started = node->Start(ns, name, pc);
      if (!started.ok()) return started.error();
      p.process = *started;
      // The ID is set for a process of the node too, as refresh and setPodStatus take a non-empty
      // ID as the sign that a container exists.
      p.containerID = p.process->ID();
      return {};
    }
    container::Config cfg;
    cfg.Image = pc.image;
    // A Kubernetes command replaces the image's entrypoint, and args its default arguments. An
    // empty command leaves Entrypoint unset, so the image's own applies.
    if (!pc.command.empty()) cfg.Entrypoint = engineclient::api::types::strslice::StrSlice(pc.command.begin(), pc.command.end());
    if (!pc.args.empty()) cfg.Cmd = engineclient::api::types::strslice::StrSlice(pc.args.begin(), pc.args.end());
    if (!pc.env.empty()) cfg.Env = pc.env;
    // These labels let the containers be found in the engine by pod or namespace, for example with
    // a label filter of its container list.
    cfg.Labels = std::map<std::string, std::string>{{"io.kubernetes.pod.namespace", ns},
                                                    {"io.kubernetes.pod.name", name},
                                                    {"io.kubernetes.container.name", TextAt(c, {"name"})}};
    container::HostConfig hc;
    hc.Privileged = pc.privileged;
    std::vector<std::string> binds;
    // The engine takes a bind as one string, source:target with an optional mode, such as
    // "/state/pods/default/web-1/config:/etc/cfg:ro".
    for (const auto& b : pc.binds) binds.push_back(b.source + ":" + b.target + (b.readOnly ? ":ro" : ""));
    if (!binds.empty()) hc.Binds = binds;
    const auto ctx = base::Context::Background();
    auto created = engine->ContainerCreate(ctx, &cfg, &hc, nullptr, nullptr, "k8s_" + TextAt(c, {"name"}) + "_" + name + "_" + ns);
    if (!created.ok()) return created.error();
    // Stored before the start is tried, so that a container that was created but did not start can
    // still be removed with its pod.
    p.containerID = created->ID;
    return engine->ContainerStart(ctx, p.containerID, {});
  }

  // Whether the readiness command succeeds in the running container.
  bool probe(const Pod& p) {
    if (p.process) return p.process->Running() && (p.probe.empty() || p.process->Exec(p.probe));
    const auto ctx = base::Context::Background();
    auto inspected = engine->ContainerInspect(ctx, p.containerID);
    if (!inspected.ok() || !inspected->ContainerJSONBase || !inspected->ContainerJSONBase->State ||
        !inspected->ContainerJSONBase->State->Running) {
      return false;
    }
    if (p.probe.empty()) return true;
    auto created = engine->ContainerExecCreate(ctx, p.containerID,
                                               {.AttachStderr = true, .AttachStdout = true, .Cmd = p.probe});
    if (!created.ok()) return false;
    auto hr = engine->ContainerExecAttach(ctx, created->ID, {});
    if (!hr.ok()) return false;
    // Reports the whole chunk as written, so that StdCopy goes on to the end of the stream. The
    // output itself does not matter.
    auto discard = [](std::string_view s) -> base::Result<size_t> { return s.size(); };
    auto copied = engineclient::stdcopy::StdCopy(discard, discard, [&](char* buf, size_t n) { return hr->Reader.Read(buf, n); });
    hr->Close();
    if (copied.err) return false;
    auto done = engine->ContainerExecInspect(ctx, created->ID);
    // The stream was read to its end first, because the exit code means something only once the
    // command has finished.
    return done.ok() && !done->Running && done->ExitCode == 0;
  }

  // Rebuilds the whole status from the pod's fields, so ready and containerID must be set before
  // the call, and mu held. An empty waitingReason together with a container ID means Running;
  // anything else is Pending, with the reason and message given for the waiting container.
  void setPodStatus(Pod& p, const std::string& waitingReason, const std::string& message) {
    const bool running = !p.containerID.empty() && waitingReason.empty();
    const std::string now = base::FormatRFC3339(base::Now());
    const Any& containers = At(p.object, {"spec", "containers"});
    const Any first = containers.is_array() && !containers.empty() ? containers[0] : Any::object();
    Any cs{{"name", TextAt(first, {"name"})},
           {"ready", p.ready},
           {"restartCount", 0},
           {"image", TextAt(first, {"image"})},
           {"containerID", p.containerID.empty() ? "" : "norvak://" + p.containerID}};
    cs["state"] = running ? Any{{"running", {{"startedAt", TextAt(p.object, {"metadata", "creationTimestamp"})}}}}
                          : Any{{"waiting", {{"reason", waitingReason}, {"message", message}}}};
    p.object["status"] = Any{{"phase", running ? "Running" : "Pending"},
                             {"conditions", Any::array({Any{{"type", "Ready"}, {"status", p.ready ? "True" : "False"},
                                                            {"lastTransitionTime", now}}})},
                             {"containerStatuses", Any::array({cs})}};
  }

  // Counts the pods anew on each call, so no stored number has to be kept in step as pods become
  // ready. With two pods and one ready it gives replicas 2, readyReplicas 1 and
  // unavailableReplicas 1; the last is left out when it would be 0. The caller holds mu.
  void setDeploymentStatus(Any& d, const std::string& key) {
    int ready = 0, total = 0;
    for (const auto& [k, p] : pods) {
      if (p->deployment != key) continue;
      total++;
      if (p->ready) ready++;
    }
    d["status"] = Any{{"observedGeneration", At(d, {"metadata", "generation"})},
                      {"replicas", total},
                      {"updatedReplicas", total},
                      {"readyReplicas", ready},
                      {"availableReplicas", ready}};
    if (total - ready > 0) d["status"]["unavailableReplicas"] = total - ready;
  }

  // Both callers take the pod out of the map first and call this without mu. A pod whose container
  // was never made is passed over.
  void removeContainer(Pod& p) {
    if (p.process) return p.process->Remove();
    if (!engine || p.containerID.empty()) return;
    engine->ContainerRemove(base::Context::Background(), p.containerID, {.RemoveVolumes = true, .Force = true})
        .IgnoreError();  // a container already gone is what was asked for
  }
};

Workloads::Workloads(std::string engineHost, std::string stateDir, std::string nodeName, NodeRuntimeOptions node)
    : state_(std::make_unique<State>()) {
  state_->engineHost = std::move(engineHost);
  state_->stateDir = std::move(stateDir);
  state_->nodeName = std::move(nodeName);
  if (!state_->engineHost.empty()) {
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(state_->engineHost)});
    // A client that cannot be made is no error here: engine stays null, and each pod started later
    // stays Pending with "no container engine on this node".
    if (c.ok()) state_->engine = *c;
  } else if (!node.images.empty()) {
    state_->node = std::make_unique<NodeRuntime>(std::move(node));
  }
}

// Defined here because State is complete here, which unique_ptr needs in order to delete it.
Workloads::~Workloads() = default;

bool Workloads::Serves(const std::string& path) { return parse(path).has_value(); }

// Empties the maps under the lock, then removes the containers without it, so other requests are
// not held up by the engine. ConfigMaps are kept, as they have no containers.
void Workloads::RemoveAll() {
  std::map<std::string, std::shared_ptr<State::Pod>> pods;
  {
    std::lock_guard g(state_->mu);
    pods.swap(state_->pods);
    state_->deployments.clear();
    state_->services.clear();
  }
  for (const auto& [k, p] : pods) state_->removeContainer(*p);
}

// Must be called without mu, which it locks itself. It collects candidates under mu, probes them
// without it, and takes it again for each result. refreshMu_ is taken before mu and held
// throughout, so a second reader waits for the first one's probes and then sees what they found.
void Workloads::refresh() {
  if (!state_->engine && !state_->node) return;
  std::lock_guard one(refreshMu_);
  std::vector<std::shared_ptr<State::Pod>> waiting;
  {
    std::lock_guard g(state_->mu);
    for (const auto& [k, p] : state_->pods) {
      // A pod once ready is not probed again and stays ready. One without a container has nothing
      // to probe.
      if (!p->ready && !p->containerID.empty()) waiting.push_back(p);
    }
  }
  for (const auto& p : waiting) {
    if (!state_->probe(*p)) continue;
    std::lock_guard g(state_->mu);
    p->ready = true;
    state_->setPodStatus(*p, "", "");
  }
}

// Checks that need no state come first, then logs and refresh, which lock mu themselves and would
// deadlock if called after the lock below. From there on mu is held to the return, except while
// containers are started or removed.
Answer Workloads::Handle(const std::string& method, const std::string& path, const base::Values& query,
                         const std::string& body) {
  auto t = parse(path);
  if (!t) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
  const Kind kind = kindOf(t->resource);
  // Nothing from the path is used as a key or a folder before this check. An empty name is let
  // through, as it addresses the collection.
  if (!validName(t->ns) || (!t->name.empty() && !validName(t->name))) {
    return StatusAnswer(400, "BadRequest", base::Sprintf("invalid name in the path %q", path));
  }
  if (t->resource == "pods" && t->sub == "log" && method == "GET") return logs(t->ns, t->name, query);
  if (!t->sub.empty()) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
  if (method == "GET" && (t->resource == "pods" || t->resource == "deployments")) refresh();
  auto& s = *state_;
  std::unique_lock g(s.mu);
  // For pods this falls through to the deployments, so each branch below deals with pods before it
  // touches table.
  auto& table = t->resource == "configmaps" ? s.configMaps : t->resource == "services" ? s.services : s.deployments;
  const std::string key = t->ns + "/" + t->name;

  if (method == "GET" && t->name.empty()) {
    std::string sel;
    if (auto it = query.find("labelSelector"); it != query.end() && !it->second.empty()) sel = it->second.front();
    auto selector = Selector::Parse(sel);
    if (!selector.ok()) return StatusAnswer(400, "BadRequest", selector.error().Message());
    Any items = Any::array();
    auto add = [&](const Any& o) {
      if (TextAt(o, {"metadata", "namespace"}) == t->ns && selector->Matches(At(o, {"metadata", "labels"}))) items.push_back(o);
    };
    if (t->resource == "pods") {
      for (const auto& [k, p] : s.pods) add(p->object);
    } else {
      for (auto& [k, o] : table) {
        // The status is brought up to date in the stored object before add copies it into the
        // list.
        if (t->resource == "deployments") s.setDeploymentStatus(o, k);
        add(o);
      }
    }
    for (auto& item : items) {
      item["kind"] = kind.kind;
      item["apiVersion"] = kind.apiVersion;
    }
    return json(200, Any{{"kind", std::string(kind.kind) + "List"}, {"apiVersion", kind.apiVersion},
                         {"metadata", {{"resourceVersion", std::to_string(s.version)}}}, {"items", items}});
  }
  if (method == "GET") {
    if (t->resource == "pods") {
      auto p = s.pods.find(key);
      if (p == s.pods.end()) return notFound(t->resource, t->name);
      return json(200, p->second->object);
    }
    auto o = table.find(key);
    if (o == table.end()) return notFound(t->resource, t->name);
    if (t->resource == "deployments") s.setDeploymentStatus(o->second, key);
    return json(200, o->second);
  }
  // Pods come and go with their Deployment, so clients can read them but not write them. Past this
  // point table is the resource's own map.
  if (t->resource == "pods") {
    return StatusAnswer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }

  if (method == "POST" || method == "PUT") {
    if (body.size() > kMaxObject) return StatusAnswer(413, "RequestEntityTooLarge", "the object is too large");
    // Parsing without exceptions: malformed JSON gives a discarded value, which is no object and
    // so ends in the 400 below.
    Any obj = Any::parse(body, nullptr, false);
    if (!obj.is_object()) return StatusAnswer(400, "BadRequest", "the body is not a JSON object");
    const std::string name = TextAt(obj, {"metadata", "name"});
    if (name.empty()) return StatusAnswer(422, "Invalid", base::Sprintf("%s \"\" is invalid: metadata.name: Required value: name is required", kind.kind));
    // A pod's name adds 17 characters to its Deployment's.
    if (!validName(name) || (t->resource == "deployments" && name.size() > 253 - 17)) {
      return StatusAnswer(422, "Invalid", base::Sprintf("%s %q is invalid: metadata.name: Invalid value: %q: a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.'", kind.kind, name, name));
    }
    // A PUT to a collection path ends here as well, since the name in the path is then empty while
    // the object's is not.
    if (method == "PUT" && name != t->name) return StatusAnswer(400, "BadRequest", "the name of the object does not match the name on the URL");
    if (method == "POST" && !t->name.empty()) return StatusAnswer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    const std::string objKey = t->ns + "/" + name;
    // POST only creates and PUT only replaces, so each is refused in the other's case. This comes
    // before meta, so a refused request does not raise the version.
    const bool exists = table.contains(objKey);
    if (method == "POST" && exists) {
      return StatusAnswer(409, "AlreadyExists", base::Sprintf("%s %q already exists", kind.plural, name));
    }
    if (method == "PUT" && !exists) return notFound(t->resource, name);
    obj["kind"] = kind.kind;
    obj["apiVersion"] = kind.apiVersion;
    obj["metadata"] = s.meta(obj["metadata"], t->ns);
    if (t->resource == "configmaps") {
      table[objKey] = obj;
      return json(method == "POST" ? 201 : 200, obj);
    }
    if (t->resource == "services") {
      if (method == "PUT") return StatusAnswer(405, "MethodNotAllowed", "the stand-in does not update Services");
      // An address of the service range; a load balancer's stays pending, as on a cluster
      // without a provider of them.
      obj["spec"]["clusterIP"] = base::Sprintf("10.96.%d.%d", (s.version >> 8) & 0xff, s.version & 0xff);
      obj["status"] = Any{{"loadBalancer", Any::object()}};
      table[objKey] = obj;
      return json(201, obj);
    }
    if (method == "PUT") return StatusAnswer(405, "MethodNotAllowed", "the stand-in does not update Deployments");
    // A Deployment's pods, each its own container.
    const Any& tmpl = At(obj, {"spec", "template"});
    const Any& replicas = At(obj, {"spec", "replicas"});
    // A missing or non-integer count means one replica, the Kubernetes default for a missing one.
    // Zero is allowed and makes a Deployment without pods.
    const int64_t n = replicas.is_number_integer() ? replicas.get<int64_t>() : 1;
    if (n < 0 || n > 16) return StatusAnswer(422, "Invalid", "spec.replicas: the stand-in runs 0 to 16 replicas");
    if (!At(tmpl, {"spec", "containers"}).is_array() || tmpl["spec"]["containers"].empty()) {
      return StatusAnswer(422, "Invalid", base::Sprintf("Deployment.apps %q is invalid: spec.template.spec.containers: Required value", name));
    }
    // Stored only after the checks, so a refused Deployment leaves nothing behind, and before the
    // lock is released, so a second POST of the same name meanwhile gets AlreadyExists.
    table[objKey] = obj;
    // Shared by all pods of this Deployment, like the template hash of a ReplicaSet. With the two
    // hyphens and the five random characters it makes up the 17 added to the name: "web" gives pod
    // names of 20 characters.
    const std::string hash = randomName(10);
    std::vector<std::pair<std::string, std::shared_ptr<State::Pod>>> made;
    for (int64_t i = 0; i < n; i++) {
      auto p = std::make_shared<State::Pod>();
      const std::string podName = name + "-" + hash + "-" + randomName(5);
      // A copy for each pod, so the template's labels and annotations carry over while name, hash
      // and uid are the pod's own.
      Any pm = At(tmpl, {"metadata"}).is_object() ? tmpl["metadata"] : Any::object();
      pm["name"] = podName;
      if (!pm.contains("labels")) pm["labels"] = Any::object();
      pm["labels"]["pod-template-hash"] = hash;
      pm["ownerReferences"] = Any::array({Any{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"},
                                               {"name", name + "-" + hash}, {"controller", true}}});
      p->object = Any{{"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", s.meta(pm, t->ns)}, {"spec", tmpl["spec"]}};
      p->object["spec"]["nodeName"] = s.nodeName;
      // This key, not ownerReferences, ties the pod to its Deployment: the status counts and
      // DELETE go by it.
      p->deployment = objKey;
      s.pods[t->ns + "/" + podName] = p;
      made.emplace_back(podName, p);
    }
    // Containers are made outside the lock: the engine takes its time.
    g.unlock();
    for (auto& [podName, p] : made) {
      // A failed start does not fail the request. The pod stays Pending with the error as its
      // message, where a client reading the pod finds it, and the next pod is still tried.
      base::Error err = s.startContainer(*p, t->ns, podName);
      std::lock_guard again(s.mu);
      s.setPodStatus(*p, err ? "ContainerCreating" : "", err ? err.Message() : "");
    }
    g.lock();
    // Looked up again because a DELETE may have erased the entry while the lock was released.
    auto d = table.find(objKey);
    if (d == table.end()) return StatusAnswer(409, "Conflict", "the Deployment was deleted while it was made");
    s.setDeploymentStatus(d->second, objKey);
    return json(201, d->second);
  }

  if (method == "DELETE") {
    if (t->name.empty()) return StatusAnswer(405, "MethodNotAllowed", "the stand-in deletes objects by name only");
    auto o = table.find(key);
    if (o == table.end()) return notFound(t->resource, t->name);
    // Copied before the erase destroys the object, as the answer below gives its uid.
    Any gone = o->second;
    table.erase(o);
    std::vector<std::shared_ptr<State::Pod>> pods;
    for (auto it = s.pods.begin(); it != s.pods.end();) {
      // Pods are erased from the map under the lock, so no reader sees them any more once their
      // containers begin to go. Deleting a ConfigMap or Service takes no pods with it.
      if (t->resource == "deployments" && it->second->deployment == key) {
        pods.push_back(it->second);
        it = s.pods.erase(it);
      } else {
        ++it;
      }
    }
    g.unlock();
    for (const auto& p : pods) s.removeContainer(*p);
    return json(200, Any{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Any::object()}, {"status", "Success"},
                         {"details", {{"name", t->name}, {"kind", t->resource}, {"uid", TextAt(gone, {"metadata", "uid"})}}}});
  }
  return StatusAnswer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

// The pod's container's output, standard output and errors together, as plain text.
Answer Workloads::logs(const std::string& ns, const std::string& pod, const base::Values& query) {
  std::string id;
  std::shared_ptr<engineclient::client::Client> engine;
  std::shared_ptr<PodProcess> process;
  {
    std::lock_guard g(state_->mu);
    auto p = state_->pods.find(ns + "/" + pod);
    if (p == state_->pods.end()) return notFound("pods", pod);
    id = p->second->containerID;
    engine = state_->engine;
    process = p->second->process;
  }
  if (process) {
    long tail = -1;
    if (auto it = query.find("tailLines"); it != query.end() && !it->second.empty()) tail = std::atol(it->second.front().c_str());
    auto text = process->Logs(tail);
    if (!text.ok()) return StatusAnswer(500, "InternalError", text.error().Message());
    return {200, *text, "text/plain"};
  }
  // Reached for a pod whose container has not been made, whether it is still on its way or its
  // start failed.
  if (id.empty() || !engine) {
    return StatusAnswer(400, "BadRequest", base::Sprintf("container in pod %q is waiting to start: ContainerCreating", pod));
  }
  container::LogsOptions o{.ShowStdout = true, .ShowStderr = true};
  if (auto it = query.find("tailLines"); it != query.end() && !it->second.empty()) o.Tail = it->second.front();
  auto body = engine->ContainerLogs(base::Context::Background(), id, o);
  if (!body.ok()) return StatusAnswer(500, "InternalError", body.error().Message());
  std::string out;
  auto add = [&out](std::string_view chunk) -> base::Result<size_t> {
    // The limit for request bodies, 4 << 20 or 4194304 bytes, serves for logs too. A longer log is
    // not cut: the error stops the copy and the answer is a 500. A client can ask for fewer lines
    // with tailLines.
    if (out.size() + chunk.size() > kMaxObject) return base::Error::New("the log is longer than the stand-in answers");
    out.append(chunk);
    return chunk.size();
  };
  // The same writer takes both streams, which puts standard output and errors into one text in the
  // order the engine sends them.
  auto copied = engineclient::stdcopy::StdCopy(add, add, [&](char* buf, size_t n) { return (*body)->Read(buf, n); });
  (*body)->Close().IgnoreError();  // read to its end or given up
  if (copied.err) return StatusAnswer(500, "InternalError", copied.err.Message());
  return {200, out, "text/plain"};
}

// Looks up where an exec should go and runs nothing itself. A container name, when given, must be
// one of the pod's spec.
base::Result<ExecTarget> Workloads::Exec(const std::string& ns, const std::string& pod, const std::string& container) {
  std::lock_guard g(state_->mu);
  auto p = state_->pods.find(ns + "/" + pod);
  if (p == state_->pods.end()) return base::Errorf("pods %q not found", pod);
  const Any& containers = At(p->second->object, {"spec", "containers"});
  if (!container.empty()) {
    bool found = false;
    for (const auto& c : containers) found = found || TextAt(c, {"name"}) == container;
    if (!found) return base::Errorf("container %s is not valid for pod %s", container, pod);
  }
  // A container the node runs itself has no engine behind it, and an ExecTarget is an engine with
  // a container ID, so there is none to give.
  if (p->second->process) return base::Errorf("unable to upgrade connection: this node does not serve exec into pod %q", pod);
  if (p->second->containerID.empty() || !state_->engine) {
    return base::Errorf("unable to upgrade connection: container not found (%q)", container);
  }
  // The shared pointer keeps the engine's client alive for the caller after mu is released.
  return ExecTarget{state_->engine, p->second->containerID};
}

}  // namespace norvak::standins::kubenode
