/*
 * Plays a Kubernetes API server over TLS. The event loop accepts connections and hands each to a
 * pool job, which does the handshake and picks one of two HTTP servers by whether the client
 * certificate was verified; both lead to the same Serve, with a different authenticated flag.
 * Serve routes by path to built-in objects, node registration, exec or the workload store. Node
 * and lease state is shared under Impl's mutex, while APIServer's own mutex covers the connection
 * list and the closed flag.
 */
#include "standins/kubenode/apiserver.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/conn.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/atomicwriter.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/http.h"
#include "standins/kubenode/podexec.h"
#include "standins/kubenode/protobuf.h"
#include "standins/kubenode/registration.h"
#include "standins/kubenode/workloads.h"

namespace norvak::standins::kubenode {

namespace {

using base::json::Any;

// The integer division drops what is finer than a microsecond: 1,234,567 ns becomes 1,234,000 ns.
// Lease times in Kubernetes have that precision.
std::string microTime(base::Time t) { return base::FormatRFC3339Nano(base::FromUnixNano(base::UnixNano(t) / 1000 * 1000)); }

// The error body Kubernetes clients read. Its code repeats the HTTP status, so callers give the
// same number here and to the reply.
Any status(int code, const std::string& reason, const std::string& message) {
  return Any{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Any::object()}, {"status", "Failure"},
             {"message", message}, {"reason", reason}, {"code", code}};
}

// One entry of a discovery list. Clients build request paths from it, so namespaced decides
// whether they put a namespace in the path.
Any resource(const char* name, const char* kind, bool namespaced,
             std::initializer_list<const char*> verbs = {"get", "list"}) {
  Any v = Any::array();
  for (const char* verb : verbs) v.push_back(verb);
  return Any{{"name", name}, {"singularName", ""}, {"namespaced", namespaced}, {"kind", kind}, {"verbs", v}};
}

// The largest request body read: objects, never bulk data.
constexpr size_t kMaxBody = 4 << 20;
// A Node or a Lease a kubelet sends is a few hundred bytes.
constexpr size_t kMaxRegistrationBody = 64 << 10;

// The trailing slash belongs to the prefix: what follows it is taken as the node name without
// further trimming.
constexpr const char* kLeasePrefix = "/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases/";
constexpr const char* kClusterInfo = "/api/v1/namespaces/kube-public/configmaps/cluster-info";

}  // namespace

// Holds the state that requests work on. The handlers of both HTTP servers keep a shared_ptr to
// it, so it lives as long as the last of them.
class APIServer::Impl {
 public:
  APIServerOptions options;
  // Set when Start made the state folder itself. Close deletes the folder in that case alone, so a
  // folder given by the caller stays.
  bool ownStateDir = false;
  std::unique_ptr<Workloads> workloads;
  ExecCounts execs;
  // The creation time that metadata gives its objects, and the point from which age counts.
  base::Time started = base::Now();
  std::string caPEM;
  // Guards leased, renewed, registered and open. The options and caPEM are read without it,
  // because Start fills them in before the first connection is accepted and they stay unchanged
  // afterwards.
  std::mutex mu;
  // False until the first RenewLease. Until then a GET of the own node's lease is a 404, and the
  // table file shows the current time in place of the renewal.
  bool leased = false;
  base::Time renewed;
  // The nodes that registered here, by name: their role ("" for none) and last renewal.
  struct Registered {
    std::string role;
    base::Time renewed;
  };
  // Being a std::map, it gives lists and the table file in name order. Entries are not removed, so
  // a node that stops renewing stays listed and turns NotReady.
  std::map<std::string, Registered> registered;
  // Held while the table file is written, so that an older table never replaces a newer one.
  std::mutex fileMu;
  // A descriptor of our own on each served connection's socket: Close shuts them down
  // while the server owns the connections, and no number of theirs is reused meanwhile.
  std::set<int> open;

  // The resourceVersion is fixed at "1", so a client cannot tell from it that an object changed.
  // Leave ns empty for objects that belong to no namespace, such as nodes.
  Any metadata(const std::string& name, const std::string& ns = "") const {
    Any m{{"name", name}, {"resourceVersion", "1"}, {"creationTimestamp", base::FormatRFC3339(started)}};
    if (!ns.empty()) m["namespace"] = ns;
    return m;
  }

  // This server's own node, always Ready: its kubelet is this process.
  Any node() const { return node(options.nodeName, "control-plane", true, base::Now()); }

  // The role goes into the label's key, not its value: "worker" becomes
  // "node-role.kubernetes.io/worker" with an empty value, which is where kubectl finds a node's
  // roles. A silent node has the Ready status "Unknown" rather than "False", as Kubernetes reports
  // a kubelet it no longer hears from.
  Any node(const std::string& name, const std::string& role, bool ready, base::Time heartbeat) const {
    Any meta = metadata(name);
    meta["labels"] = Any{{"kubernetes.io/hostname", name}, {"kubernetes.io/os", "linux"}};
    if (!role.empty()) meta["labels"]["node-role.kubernetes.io/" + role] = "";
    return Any{{"kind", "Node"},
               {"apiVersion", "v1"},
               {"metadata", meta},
               {"status",
                {{"conditions", Any::array({Any{{"type", "Ready"},
                                                {"status", ready ? "True" : "Unknown"},
                                                {"lastHeartbeatTime", base::FormatRFC3339(heartbeat)},
                                                {"lastTransitionTime", base::FormatRFC3339(started)},
                                                {"reason", ready ? "KubeletReady" : "NodeStatusUnknown"},
                                                {"message", ready ? "kubelet is posting ready status" : "Kubelet stopped posting node status."}}})},
                 {"nodeInfo", {{"kubeletVersion", "v1.32.2"}, {"operatingSystem", "linux"}, {"architecture", "amd64"}}}}}};
  }

  // The limit is inclusive: with readyFor at 40 s, a node renewed exactly 40 s ago is still ready.
  bool fresh(base::Time renewed) const { return base::Now() - renewed <= options.readyFor; }

  // Every node this server knows, its own first, as the list and the table rows show them.
  struct Listed {
    Any object;
    std::vector<std::string> cells;
  };
  // The cells follow the column order Name, Status, Roles, Age, Version that get hands to table.
  // The name has to stay first, since get also finds a single node by comparing cells[0].
  std::vector<Listed> nodes() {
    std::vector<Listed> out{{node(), {options.nodeName, "Ready", "control-plane", age(), "v1.32.2"}}};
    std::lock_guard g(mu);
    for (const auto& [name, n] : registered) {
      const bool ready = fresh(n.renewed);
      out.push_back({node(name, n.role, ready, n.renewed), {name, ready ? "Ready" : "NotReady", n.role.empty() ? "<none>" : n.role, age(), "v1.32.2"}});
    }
    return out;
  }

  // A node's lease bears the node's name, so one argument serves as both object name and holder.
  // The duration is information for the reader; readiness here is judged by options.readyFor.
  Any lease(const std::string& name, base::Time renewTime) const {
    return Any{{"kind", "Lease"},
               {"apiVersion", "coordination.k8s.io/v1"},
               {"metadata", metadata(name, "kube-node-lease")},
               {"spec", {{"holderIdentity", name}, {"leaseDurationSeconds", 40}, {"renewTime", microTime(renewTime)}}}};
  }

  // Writes the node table for the node's own kubectl, whole, then moves it into place.
  void writeTable() {
    // An empty path switches the table file off.
    if (options.nodesFile.empty()) return;
    auto seconds = [](base::Time t) { return std::to_string(base::UnixNano(t) / 1000000000); };
    std::string text;
    {
      // The text is put together under mu and written after mu is released, so that requests
      // needing node state do not wait for the disk.
      std::lock_guard g(mu);
      text = options.nodeName + " control-plane " + seconds(leased ? renewed : base::Now()) + "\n";
      for (const auto& [name, n] : registered) text += name + " " + (n.role.empty() ? "<none>" : n.role) + " " + seconds(n.renewed) + "\n";
    }
    std::lock_guard f(fileMu);
    // A table that cannot be written now is written again at the next renewal.
    platform::atomicwriter::WriteRunFile(options.nodesFile, text, 0644).IgnoreError();
  }

  // A kubelet's registration: its Node object, named as a node may be. A name this server
  // already knows is refused, as the API server refuses creating an object twice.
  std::pair<int, Any> registerNode(const std::string& body) {
    const Registration parsed = ParseRegistration(body);
    // A refusal of 0 means the body was accepted. Any other value is used directly as the HTTP
    // status, with the reason "BadRequest" for 400 and "Invalid" for the rest.
    if (parsed.refusal != 0) {
      return {parsed.refusal, status(parsed.refusal, parsed.refusal == 400 ? "BadRequest" : "Invalid", parsed.why)};
    }
    const std::string& name = parsed.name;
    const std::string& role = parsed.role;
    const base::Time now = base::Now();
    {
      std::lock_guard g(mu);
      // The check and the insertion share one lock, so of two nodes sending the same name at once
      // one gets the 409. The own node is not in the map and has to be compared separately.
      if (name == options.nodeName || registered.contains(name)) {
        return {409, status(409, "AlreadyExists", base::Sprintf("nodes %q already exists", name))};
      }
      registered[name] = {role, now};
    }
    // writeTable locks mu itself and std::mutex is not recursive, so the block above has to end
    // before this call.
    writeTable();
    return {201, node(name, role, true, now)};
  }

  // A kubelet's renewal of its node's lease. A node this server does not know is told so, and
  // its kubelet registers it here.
  std::pair<int, Any> renewNodeLease(const std::string& name) {
    // Copied out under the lock, so that the answer can be built after the lock is gone.
    base::Time at;
    {
      std::lock_guard g(mu);
      auto it = registered.find(name);
      if (it == registered.end()) return {404, status(404, "NotFound", base::Sprintf("leases.coordination.k8s.io %q not found", name))};
      const base::Time now = base::Now();
      // The stored time moves forward even if the clock stood still or went back: with 10.000005 s
      // stored and a clock at 10.000003 s, it becomes 10.000006 s. One microsecond is the smallest
      // step that microTime keeps.
      it->second.renewed = now > it->second.renewed ? now : it->second.renewed + std::chrono::microseconds(1);
      at = it->second.renewed;
    }
    writeTable();
    return {200, lease(name, at)};
  }

  // The ConfigMap a joining node reads before it trusts anything: the cluster's authority and
  // the address it was reached at. The node checks the authority against its pin.
  Any clusterInfo(const proxy::Request& r) const {
    const std::string kubeconfig = "apiVersion: v1\nkind: Config\nclusters:\n- name: \"\"\n  cluster:\n    certificate-authority-data: " +
                                   base::Base64Encode(caPEM) + "\n    server: https://" + r.Host + "\ncontexts: null\ncurrent-context: \"\"\n"
                                   "preferences: {}\nusers: null\n";
    return Any{{"kind", "ConfigMap"}, {"apiVersion", "v1"}, {"metadata", metadata("cluster-info", "kube-public")},
               {"data", {{"kubeconfig", kubeconfig}}}};
  }

  // Node registration and lease renewal, for the administrator and the bootstrap token alike.
  static bool registration(const proxy::Request& r) {
    // Creating a node needs the exact path, a renewal any name under the lease prefix. A GET of
    // the same paths does not match and is answered by get.
    return (r.Method == "POST" && r.Path == "/api/v1/nodes") || (r.Method == "PUT" && r.Path.starts_with(kLeasePrefix));
  }

  // Expects that registration(r) was true: a request that is not a POST is then a PUT under the
  // lease prefix, so cutting the prefix off stays within the path.
  void serveRegistration(proxy::ResponseWriter& w, proxy::Request& r) {
    // The limit is 65,536 bytes. A renewal's body is read but not interpreted; the time recorded
    // is this server's clock.
    auto body = httpclient::ReadAtMost(*r.Body, kMaxRegistrationBody);
    if (!body.ok()) return reply(w, 413, status(413, "RequestEntityTooLarge", "the request body is too large").dump());
    auto [code, answer] = r.Method == "POST" ? registerNode(*body) : renewNodeLease(r.Path.substr(std::strlen(kLeasePrefix)));
    reply(w, code, answer.dump());
  }

  Any storageClass() const {
    Any meta = metadata("hostpath");
    // This annotation marks the class as the cluster's default, used for volume claims that name
    // none. The table row in get says the same with "(default)".
    meta["annotations"] = Any{{"storageclass.kubernetes.io/is-default-class", "true"}};
    return Any{{"kind", "StorageClass"},         {"apiVersion", "storage.k8s.io/v1"},
               {"metadata", meta},               {"provisioner", "norvak.io/hostpath"},
               {"reclaimPolicy", "Delete"},      {"volumeBindingMode", "Immediate"}};
  }

  // A server-side table, as kubectl asks for: its rows carry the objects' metadata.
  static Any table(const std::vector<std::string>& columns, const std::vector<std::pair<Any, std::vector<std::string>>>& rows) {
    // Clients match cells to columns by position, so each row needs its cells in the order of
    // columns. The format "name" marks the column that identifies the object.
    Any defs = Any::array();
    for (const auto& c : columns) {
      defs.push_back(Any{{"name", c}, {"type", "string"}, {"format", c == "Name" ? "name" : ""}, {"description", ""},
                         {"priority", 0}});
    }
    Any out = Any::array();
    for (const auto& [object, cells] : rows) {
      out.push_back(Any{{"cells", cells},
                        {"object", {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"},
                                    {"metadata", object["metadata"]}}}});
    }
    return Any{{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", {{"resourceVersion", "1"}}},
               {"columnDefinitions", defs}, {"rows", out}};
  }

  // Seconds are shown below two minutes, whole minutes from there on: 119 s gives "119s", 120 s
  // gives "2m", and 179 s still gives "2m" because the division drops the rest.
  std::string age() const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - started).count();
    return s < 120 ? base::Sprintf("%ds", s) : base::Sprintf("%dm", s / 60);
  }

  // The answer to a GET: its status and body.
  std::pair<int, Any> get(const std::string& path, bool asTable) {
    const std::string leasePrefix = kLeasePrefix;
    if (path == "/version") {
      return {200, Any{{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.2"}, {"platform", "linux/amd64"}}};
    }
    if (path == "/api") return {200, Any{{"kind", "APIVersions"}, {"versions", Any::array({"v1"})}}};
    // Part of discovery: a client reads the groups here and then asks each one for its resources.
    // A group added to this list also needs a branch for its "/apis/<group>/v1" path below.
    if (path == "/apis") {
      Any groups = Any::array();
      for (const char* g : {"apps", "coordination.k8s.io", "storage.k8s.io"}) {
        Any v{{"groupVersion", std::string(g) + "/v1"}, {"version", "v1"}};
        groups.push_back(Any{{"name", g}, {"versions", Any::array({v})}, {"preferredVersion", v}});
      }
      return {200, Any{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}};
    }
    auto resources = [](const char* gv, Any list) {
      return std::pair<int, Any>{200, Any{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv},
                                          {"resources", std::move(list)}}};
    };
    if (path == "/api/v1") {
      return resources("v1", Any::array({resource("nodes", "Node", false), resource("namespaces", "Namespace", false),
                                         resource("configmaps", "ConfigMap", true, {"create", "delete", "get", "list", "update"}),
                                         resource("services", "Service", true, {"create", "delete", "get", "list"}),
                                         resource("pods", "Pod", true), resource("pods/exec", "PodExecOptions", true, {"create", "get"}),
                                         resource("pods/log", "Pod", true, {"get"})}));
    }
    if (path == "/apis/apps/v1") {
      return resources("apps/v1", Any::array({resource("deployments", "Deployment", true, {"create", "delete", "get", "list"})}));
    }
    if (path == "/apis/coordination.k8s.io/v1") {
      return resources("coordination.k8s.io/v1", Any::array({resource("leases", "Lease", true)}));
    }
    if (path == "/apis/storage.k8s.io/v1") {
      return resources("storage.k8s.io/v1", Any::array({resource("storageclasses", "StorageClass", false)}));
    }
    if (path == "/api/v1/nodes") {
      std::vector<std::pair<Any, std::vector<std::string>>> rows;
      Any items = Any::array();
      for (auto& n : nodes()) {
        items.push_back(n.object);
        // The object is copied into items before it is moved into the row. In the other order the
        // list would receive an emptied object.
        rows.push_back({std::move(n.object), std::move(n.cells)});
      }
      if (asTable) return {200, table({"Name", "Status", "Roles", "Age", "Version"}, rows)};
      return {200, Any{{"kind", "NodeList"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}}}, {"items", items}}};
    }
    if (path.starts_with("/api/v1/nodes/")) {
      const std::string name = path.substr(std::strlen("/api/v1/nodes/"));
      // A single node is looked up in the same list as the collection, so both show the same
      // readiness.
      for (auto& n : nodes()) {
        if (n.cells[0] != name) continue;
        if (asTable) return {200, table({"Name", "Status", "Roles", "Age", "Version"}, {{std::move(n.object), std::move(n.cells)}})};
        return {200, std::move(n.object)};
      }
      return {404, status(404, "NotFound", base::Sprintf("nodes %q not found", name))};
    }
    // The namespaces every cluster starts with; objects may name any other.
    static const std::vector<std::string> kNamespaces = {"default", "kube-node-lease", "kube-public", "kube-system"};
    // Built on request from the name alone; no namespace object is stored.
    auto ns = [&](const std::string& name) {
      return Any{{"kind", "Namespace"}, {"apiVersion", "v1"}, {"metadata", metadata(name)},
                 {"spec", {{"finalizers", Any::array({"kubernetes"})}}}, {"status", {{"phase", "Active"}}}};
    };
    if (path == "/api/v1/namespaces") {
      std::vector<std::pair<Any, std::vector<std::string>>> rows;
      Any items = Any::array();
      for (const auto& n : kNamespaces) {
        items.push_back(ns(n));
        rows.push_back({items.back(), {n, "Active", age()}});
      }
      if (asTable) return {200, table({"Name", "Status", "Age"}, rows)};
      return {200, Any{{"kind", "NamespaceList"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}}}, {"items", items}}};
    }
    // Four slashes mean one segment after the prefix: "/api/v1/namespaces/default" has four and
    // matches, "/api/v1/namespaces/default/pods" has five and does not.
    if (path.starts_with("/api/v1/namespaces/") && std::count(path.begin(), path.end(), '/') == 4) {
      const std::string name = path.substr(std::strlen("/api/v1/namespaces/"));
      if (std::find(kNamespaces.begin(), kNamespaces.end(), name) != kNamespaces.end()) return {200, ns(name)};
      return {404, status(404, "NotFound", base::Sprintf("namespaces %q not found", name))};
    }
    if (path == "/apis/storage.k8s.io/v1/storageclasses") {
      Any c = storageClass();
      if (asTable) return {200, table({"Name", "Provisioner", "Age"}, {{c, {"hostpath (default)", "norvak.io/hostpath", age()}}})};
      return {200, Any{{"kind", "StorageClassList"}, {"apiVersion", "storage.k8s.io/v1"},
                       {"metadata", {{"resourceVersion", "1"}}}, {"items", Any::array({c})}}};
    }
    if (path.starts_with(leasePrefix)) {
      const std::string name = path.substr(leasePrefix.size());
      // Held until the lease is built, since the iterator and the renewal times belong to state
      // that other connections change.
      std::lock_guard g(mu);
      if (name == options.nodeName && leased) return {200, lease(name, renewed)};
      if (auto it = registered.find(name); it != registered.end()) return {200, lease(name, it->second.renewed)};
      return {404, status(404, "NotFound", base::Sprintf("leases.coordination.k8s.io %q not found", name))};
    }
    return {404, status(404, "NotFound", "the server could not find the requested resource")};
  }

  // A list of workloads as the table kubectl prints: name, then what a user looks for.
  Any workloadTable(const Any& list) const {
    // The kind selects the cells in the loop and the headings after it, so a change to one needs
    // the same change to the other. The caller makes sure that list has items.
    const std::string kind = list.value("kind", "");
    std::vector<std::pair<Any, std::vector<std::string>>> rows;
    for (const auto& item : list["items"]) {
      const std::string name = item["metadata"].value("name", "");
      if (kind == "PodList") {
        const Any& st = item["status"];
        // Readiness is the status of the first condition. The presence and emptiness checks come
        // before element 0 is read, and a pod without conditions shows "0/1".
        const bool ready = st.contains("conditions") && !st["conditions"].empty() && st["conditions"][0].value("status", "") == "True";
        rows.push_back({item, {name, ready ? "1/1" : "0/1", st.value("phase", ""), age()}});
      } else if (kind == "ServiceList") {
        const Any& sp = item["spec"];
        std::string ports;
        for (const auto& port : sp.value("ports", Any::array())) {
          // Ports are joined by commas, with TCP where no protocol is given: port 80 without one
          // and port 53 with UDP become "80/TCP,53/UDP".
          ports += (ports.empty() ? "" : ",") + std::to_string(port.value("port", 0)) + "/" + port.value("protocol", "TCP");
        }
        const std::string type = sp.value("type", "ClusterIP");
        rows.push_back({item, {name, type, sp.value("clusterIP", ""), type == "LoadBalancer" ? "<pending>" : "<none>", ports, age()}});
      } else if (kind == "DeploymentList") {
        const Any& st = item["status"];
        // Missing counts are taken as 0, so a deployment with three replicas and no readyReplicas
        // shows "0/3".
        rows.push_back({item, {name, base::Sprintf("%d/%d", st.value("readyReplicas", 0), st.value("replicas", 0)), age()}});
      } else {
        rows.push_back({item, {name, age()}});
      }
    }
    if (kind == "PodList") return table({"Name", "Ready", "Status", "Age"}, rows);
    if (kind == "DeploymentList") return table({"Name", "Ready", "Age"}, rows);
    if (kind == "ServiceList") return table({"Name", "Type", "Cluster-IP", "External-IP", "Port(s)", "Age"}, rows);
    return table({"Name", "Age"}, rows);
  }

  static void reply(proxy::ResponseWriter& w, int code, const std::string& text, const std::string& type = "application/json") {
    // The headers have to be complete before WriteHeader sends them. The length is that of the
    // whole text, which goes out in one write.
    w.header().Set("Content-Type", type);
    w.header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(code);
    w.Write(text.data(), text.size()).IgnoreError();  // a client gone has nothing to read
  }

  // Whether the request carries the token of a bearer user.
  bool bearerUser(const proxy::Request& r) const {
    const std::string auth = r.Header.Get("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    // Seven is the length of "Bearer " with its space, so "Bearer abc" is looked up as "abc".
    return options.bearerTokens.contains(auth.substr(7));
  }

  // Whether the request carries the cluster's bootstrap token, compared in constant time.
  bool bootstrapUser(const proxy::Request& r) const {
    const std::string auth = r.Header.Get("Authorization");
    // Without the check for an empty configured token, a header of just "Bearer " would match,
    // since both lengths would be 0.
    if (options.bootstrapToken.empty() || !auth.starts_with("Bearer ")) return false;
    const std::string given = auth.substr(7);
    // The sizes have to be equal first, because CRYPTO_memcmp reads the same number of bytes from
    // both buffers.
    return given.size() == options.bootstrapToken.size() &&
           CRYPTO_memcmp(given.data(), options.bootstrapToken.data(), given.size()) == 0;
  }

  // The order of the checks is the access policy. Health is open to every caller, cluster-info
  // comes next for callers without a certificate, a bootstrap token opens node registration and
  // lease renewal, and whoever is left without a certificate or bearer token gets 401. Below that
  // point certificate and bearer users are treated alike.
  void Serve(proxy::ResponseWriter& w, proxy::Request& r, bool authenticated) {
    if (r.Method == "GET" && (r.Path == "/healthz" || r.Path == "/livez" || r.Path == "/readyz")) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("Content-Length", "2");
      w.WriteHeader(200);
      w.Write("ok", 2).IgnoreError();  // a client gone has nothing to read
      return;
    }
    if (!authenticated && options.anonymousHealth && r.Method == "GET" && r.Path == kClusterInfo) {
      return reply(w, 200, clusterInfo(r).dump());
    }
    if (!authenticated && bootstrapUser(r)) {
      if (registration(r)) return serveRegistration(w, r);
      // The part before the dot is the token's id, and the message names the user by it:
      // "id1.rest" gives "system:bootstrap:id1", which keeps the secret half out of the answer.
      const std::string user = "system:bootstrap:" + options.bootstrapToken.substr(0, options.bootstrapToken.find('.'));
      return reply(w, 403, status(403, "Forbidden", base::Sprintf("forbidden: User %q cannot %s path %q", user, base::ToLower(r.Method), r.Path)).dump());
    }
    if (!authenticated && !bearerUser(r)) return reply(w, 401, status(401, "Unauthorized", "Unauthorized").dump());
    if (registration(r)) return serveRegistration(w, r);
    // kubectl asks for tables in the Accept header, as in
    // "application/json;as=Table;v=v1;g=meta.k8s.io".
    const bool asTable = base::Contains(r.Header.Get("Accept"), "as=Table");
    const std::string podsPrefix = "/api/v1/namespaces/";
    if (r.Path.starts_with(podsPrefix) && r.Path.ends_with("/exec")) {
      // For "/api/v1/namespaces/default/pods/web/exec" the parts are default, pods, web and exec,
      // so the namespace is part 0 and the pod part 2. A path of another shape that ends in
      // "/exec" goes on to the routes below.
      auto parts = base::Split(r.Path.substr(podsPrefix.size()), "/");
      // Both methods are needed: clients open an exec stream with POST over SPDY and with GET over
      // WebSocket.
      if (parts.size() == 4 && parts[1] == "pods" && (r.Method == "POST" || r.Method == "GET")) {
        return ServeExec(*workloads, execs, w, r, parts[0], parts[2]);
      }
    }
    if (Workloads::Serves(r.Path)) {
      // Objects are read as JSON only; a client that sent another encoding is told so.
      const std::string type = r.Header.Get("Content-Type");
      const bool binary = type.starts_with(kProtobufType);
      // Only writes are judged by their content type, and a write without one is taken as JSON.
      if ((r.Method == "POST" || r.Method == "PUT") && !type.empty() && !type.starts_with("application/json") && !binary) {
        return reply(w, 415, status(415, "UnsupportedMediaType", "the body of the request was in an unknown format - accepted media types include: application/json, application/vnd.kubernetes.protobuf").dump());
      }
      // At most 4,194,304 bytes. The limit applies to the body as sent, before any decoding.
      auto body = httpclient::ReadAtMost(*r.Body, kMaxBody);
      if (!body.ok()) return reply(w, 413, status(413, "RequestEntityTooLarge", "the request body is too large").dump());
      // kubectl's typed commands send the binary encoding; the objects are kept as JSON.
      if (binary && (r.Method == "POST" || r.Method == "PUT")) {
        auto decoded = ProtobufToJSON(*body);
        if (!decoded.ok()) return reply(w, 400, status(400, "BadRequest", decoded.error().Message()).dump());
        *body = *decoded;
      }
      auto query = base::ParseQuery(r.RawQuery);
      if (!query.ok()) return reply(w, 400, status(400, "BadRequest", query.error().Message()).dump());
      Answer a = workloads->Handle(r.Method, r.Path, *query, *body);
      // The store's answer is turned into a table afterwards, and only if it has items. A single
      // object or an error keeps the form the store gave it.
      if (asTable && r.Method == "GET" && a.code == 200) {
        Any list = Any::parse(a.body, nullptr, false);
        if (list.is_object() && list.contains("items")) a.body = workloadTable(list).dump();
      }
      return reply(w, a.code, a.body, a.contentType);
    }
    // The paths that reach this point are read-only, so other methods get 405 even where the path
    // does not exist.
    auto [code, body] = r.Method == "GET" ? get(r.Path, asTable)
                                          : std::pair<int, Any>{405, status(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")};
    reply(w, code, body.dump());
  }
};

// Loads the credentials, opens the listener, sets up the state and the two HTTP servers, and
// begins to accept connections as its last step.
base::Result<std::unique_ptr<APIServer>> APIServer::Start(APIServerOptions options) {
  auto pair = httpclient::LoadX509KeyPair(options.pkiDir + "/apiserver.crt", options.pkiDir + "/apiserver.key");
  if (!pair.ok()) return base::Errorf("loading the server certificate: %w", pair.error());
  // The authority has two uses: client certificates are verified against it, and clusterInfo hands
  // it to joining nodes.
  auto ca = base::ReadFile(options.pkiDir + "/ca.crt");
  if (!ca.ok()) return base::Errorf("loading the cluster CA: %w", ca.error());
  std::unique_ptr<APIServer> s(new APIServer());
  s->tls_ = std::make_shared<httpclient::TLSConfig>();
  s->tls_->Certificates.push_back(*pair);
  s->tls_->ClientCAs = std::make_shared<httpclient::CertPool>();
  if (!s->tls_->ClientCAs->AppendCertsFromPEM(*ca)) return base::Error::New("no certificate in the cluster CA");
  // A client certificate is required unless a way in without one is switched on. With any of the
  // three, the handshake also lets clients without a certificate through, and Serve decides what
  // they may do.
  s->tls_->ClientCertOptional = options.anonymousHealth || !options.bearerTokens.empty() || !options.bootstrapToken.empty();
  auto l = platform::ListenTCP(options.address);
  if (!l.ok()) return l.error();
  s->listener_ = std::move(*l);
  s->impl_ = std::make_shared<Impl>();
  if (options.stateDir.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/kubenode-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return base::Errorf("making the state folder: %s", std::strerror(errno));
    options.stateDir = dir;
    s->impl_->ownStateDir = true;
  }
  s->impl_->caPEM = *ca;
  // Workloads is built before the next statement, which moves the options away. The state folder
  // chosen above is in them by then.
  s->impl_->workloads = std::make_unique<Workloads>(options.engineHost, options.stateDir, options.nodeName, options.nodeRuntime);
  s->impl_->options = std::move(options);
  auto impl = s->impl_;
  // The two servers differ in the last argument alone: true for connections with a verified client
  // certificate, false for the others.
  s->http_ = std::make_unique<proxy::Server>([impl](proxy::ResponseWriter& w, proxy::Request& r) { impl->Serve(w, r, true); });
  s->anonymous_ = std::make_unique<proxy::Server>([impl](proxy::ResponseWriter& w, proxy::Request& r) { impl->Serve(w, r, false); });
  APIServer* self = s.get();
  // Set up last, because accept may run as soon as the watch exists and uses the listener, the TLS
  // configuration and both HTTP servers.
  s->watch_ = base::EventLoop::Process().WatchFd("kube-apiserver accept", s->listener_->Fd(), base::kLoopReadable,
                                                 [self](uint32_t) { self->accept(); });
  return s;
}

void APIServer::accept() {
  // One readable event can stand for several waiting connections, so the loop goes on until none
  // is left or an accept fails.
  for (;;) {
    auto got = listener_->TryAcceptSocket();
    if (!got || !got->ok()) return;
    std::unique_ptr<netconn::FdConn> raw = std::move(**got);
    // Held from the closed check until the job is in conns_. Close sets the flag and takes the
    // list under the same mutex, so a connection is either refused here or found there.
    std::lock_guard g(mu_);
    if (closed_) return;
    // Each connection's handshake and requests run on the pool, not on the loop.
    conns_.remove_if([](const Served& c) { return c.done->load(); });
    // Shared by the list entry and the job. The job sets it when it ends, and a later accept drops
    // the entries that have it set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({done, base::PoolJob("kube-apiserver conn", [this, done, raw = std::shared_ptr<netconn::FdConn>(std::move(raw))] {
      // The destructor sets the flag on every way out of the job, the early return after a failed
      // handshake included.
      struct Done {
        std::shared_ptr<std::atomic<bool>> d;
        ~Done() { d->store(true); }
      } mark{done};
      // Taken before Release gives the descriptor to the new connection, which is built with this
      // address.
      const netconn::Addr remote = raw->RemoteAddr();
      auto plain = httpclient::NewSocketConn(platform::NewConn(raw->Release(), remote.Network(), remote.String()));
      auto tls = httpclient::ServerHandshake(base::Context::Background(), std::move(plain), *tls_);
      if (!tls.ok()) return;
      // A shutdown acts on the socket behind the descriptor, so calling it on this copy also ends
      // the connection that ServeOne is reading.
      const int cut = ::dup(httpclient::PollFd(**tls));
      if (cut >= 0) {
        std::lock_guard g(impl_->mu);
        impl_->open.insert(cut);
      }
      (httpclient::PeerCertificateVerified(**tls) ? http_ : anonymous_)->ServeOne(std::move(*tls));
      if (cut < 0) return;
      std::lock_guard g(impl_->mu);
      // Erased and closed under one lock, so Close cannot come upon a number that is already
      // closed and in use for something else.
      impl_->open.erase(cut);
      ::close(cut);
    })});
  }
}

// Stands for the kubelet of the server's own node. The first call makes its lease visible to GET,
// later calls move the renewal time. The node object does not depend on it and is reported Ready
// regardless.
void APIServer::RenewLease() {
  {
    std::lock_guard g(impl_->mu);
    impl_->leased = true;
    base::Time now = base::Now();
    // A renewal always moves the time on, also within one clock tick.
    impl_->renewed = now > impl_->renewed ? now : impl_->renewed + std::chrono::microseconds(1);
  }
  impl_->writeTable();
}

// The steps go from the outside in: no new connections, then the open sockets are shut down so
// that blocked reads return, then the jobs are let go, and after them the HTTP servers and the
// stored workloads. A second call returns at the closed flag, so the destructor may follow an
// explicit Close.
void APIServer::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The watch ends before the listener is closed, so the event loop is not left polling a closed
  // descriptor.
  watch_.Reset();
  listener_->Close().IgnoreError();
  {
    std::lock_guard g(impl_->mu);
    // The sockets are shut down but not closed, since each job closes its own copy when it
    // finishes.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<Served> jobs;
  {
    std::lock_guard g(mu_);
    // The list is swapped out and cleared without the mutex, so that accept, which also takes it,
    // is not held up while the jobs are destroyed.
    jobs.swap(conns_);
  }
  jobs.clear();
  http_->Close();
  anonymous_->Close();
  impl_->workloads->RemoveAll();
  if (impl_->ownStateDir) {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error, which matters because the destructor calls Close.
    std::error_code ec;
    std::filesystem::remove_all(impl_->options.stateDir, ec);
  }
}

// The reference points into impl_, so it must not be used after the server object is gone.
const ExecCounts& APIServer::Execs() const { return impl_->execs; }

APIServer::~APIServer() { Close(); }

}  // namespace norvak::standins::kubenode
