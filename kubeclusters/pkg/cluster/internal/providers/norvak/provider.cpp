/*
 * Finds, inspects and deletes cluster nodes by running the engine's program and reading what it
 * prints. Clusters aren't recorded here: they are found anew on each call from the labels on the
 * containers. The Provider's methods build the arguments, and the free functions they lean on
 * mostly take the program's name, so they aren't bound to one engine. The parsing functions work
 * on text alone and run nothing. The one answer that is kept is the engine's information, stored
 * after the first success.
 */
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ports/ports.h"
#include "kubeclusters/pkg/cluster/internal/logs/logs.h"
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/internal/sets/sets.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Standard CSV records of one text (quoted fields, doubled quotes inside them).
base::Result<std::vector<std::string>> csvFields(const std::string& text) {
  // A newline ends a field just as a comma does, so all records land in one flat list. Empty text
  // gives a single empty field.
  std::vector<std::string> fields;
  std::string cur;
  size_t i = 0;
  bool quotedField = false;
  // The loop runs one step past the last character so that the end of the text closes the last
  // field: for "a,b" the comma at 1 stores a, and i == 3 stores b.
  while (i <= text.size()) {
    if (i == text.size() || text[i] == ',' || text[i] == '\n') {
      fields.push_back(cur);
      cur.clear();
      quotedField = false;
      ++i;
      continue;
    }
    // A quote opens a quoted field only as its first character; commas and newlines inside are
    // then kept as text.
    if (text[i] == '"' && cur.empty() && !quotedField) {
      quotedField = true;
      ++i;
      for (;;) {
        if (i >= text.size()) return errors::New("extraneous or missing \" in quoted-field");
        if (text[i] == '"') {
          // A doubled quote stands for one quote and doesn't end the field: "a""b" is read as a"b.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cur += text[i++];
      }
      // After the closing quote only a separator or the end may follow, so "a"b is refused.
      if (i < text.size() && text[i] != ',' && text[i] != '\n') return errors::New("extraneous or missing \" in quoted-field");
      continue;
    }
    if (text[i] == '"') return errors::New("bare \" in non-quoted-field");
    cur += text[i++];
  }
  return fields;
}

class Provider : public providers::Provider {
 public:
  explicit Provider(log::Logger& logger) : logger_(logger) {}

  std::string String() const override { return "norvak"; }

  // Each node container prints its cluster's name, so a cluster of three nodes appears three
  // times; the set reduces that to one.
  base::Result<std::vector<std::string>> ListClusters() override {
    auto cmd = exec::Command(kProgram, {"ps", "-a", "--filter", std::string("label=") + kClusterLabelKey, "--filter",
                                        std::string("label=") + kNamespaceLabel, "--format",
                                        base::Sprintf(R"({{.Label "%s"}})", kClusterLabelKey)});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to list clusters");
    return pkg::internal::sets::String(lines.begin(), lines.end()).List();
  }

  // With -a stopped containers are listed too, so a cluster that isn't running can still be found
  // and deleted.
  base::Result<nodes::Nodes> ListNodes(const std::string& cluster) override {
    auto cmd = exec::Command(kProgram, {"ps", "-a", "--filter", base::Sprintf("label=%s=%s", kClusterLabelKey, cluster), "--filter",
                                        std::string("label=") + kNamespaceLabel, "--format", "{{.Names}}"});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to list nodes");
    nodes::Nodes out;
    for (const auto& l : lines) out.push_back(NewNode(l));
    return out;
  }

  base::Error DeleteNodes(const nodes::Nodes& ns) override {
    // The engine's rm fails when it is given no names, so deleting nothing has to succeed here.
    if (ns.empty()) return {};
    // -f also removes running containers, and -v takes their anonymous volumes along.
    std::vector<std::string> args{"rm", "-f", "-v"};
    for (const auto& n : ns) args.push_back(n->String());
    if (auto err = exec::Command(kProgram, args)->Run()) return errors::Wrap(err, "failed to delete nodes");
    return {};
  }

  base::Result<std::string> GetAPIServerEndpoint(const std::string& cluster) override {
    auto node = EndpointNode(*this, cluster, "failed to get api server endpoint");
    if (!node.ok()) return node.error();
    return APIServerEndpointOf(kProgram, (*node)->String());
  }

  // Uses the node's name as the host, which serves callers on the cluster's own network; the other
  // endpoint method gives the address published on the host.
  base::Result<std::string> GetAPIServerInternalEndpoint(const std::string& cluster) override {
    auto node = EndpointNode(*this, cluster, "failed to get api server endpoint");
    if (!node.ok()) return node.error();
    return InternalEndpoint((*node)->String());
  }

  base::Result<ProviderInfo> Info() override {
    // Only a success is stored, so after a failure the next call asks the engine again.
    if (info_) return *info_;
    auto info = EngineInfo(base::Context::Background());
    if (!info.ok()) return info.error();
    info_ = *info;
    return *info;
  }

  base::Error Provision(const base::Context& ctx, pkg::internal::cli::Status& status,
                        const pkg::internal::apis::config::Cluster& cfg) override {
    return norvak::Provision(ctx, logger_, status, cfg);
  }

  base::Error CollectLogs(const std::string& dir, const nodes::Nodes& ns) override {
    return CollectProviderLogs(logger_, kProgram, "norvak-info.txt", dir, ns);
  }

 private:
  // Borrowed: the logger must outlive the provider.
  log::Logger& logger_;
  std::optional<ProviderInfo> info_;
};

}  // namespace

std::unique_ptr<providers::Provider> NewProvider(log::Logger& logger) { return std::make_unique<Provider>(logger); }

bool IsAvailable() { return AnswersVersion(kProgram, "Norvak version"); }

// A program that is missing, fails, or prints more than one line counts as not available. The
// prefix tells the expected engine from another program installed under the same name.
bool AnswersVersion(const std::string& program, const std::string& prefix) {
  auto cmd = exec::Command(program, {"-v"});
  auto [lines, err] = exec::OutputLines(*cmd);
  return !err && lines.size() == 1 && lines[0].starts_with(prefix);
}

// Unlike Provider::ListClusters this doesn't filter on kNamespaceLabel, so the cluster label alone
// decides what is listed.
base::Result<std::vector<std::string>> ListClustersByLabel(const std::string& program) {
  auto cmd = exec::Command(program, {"ps", "-a", "--filter", std::string("label=") + kClusterLabelKey, "--format",
                                     base::Sprintf(R"({{index .Labels "%s"}})", kClusterLabelKey)});
  auto [lines, err] = exec::OutputLines(*cmd);
  if (err) return errors::Wrap(err, "failed to list clusters");
  return pkg::internal::sets::String(lines.begin(), lines.end()).List();
}

// The caller's failure text is used only when no endpoint node can be picked; a failed listing has
// its own text. Nodes come through the provider's virtual ListNodes, so this works for any
// provider.
base::Result<nodes::NodePtr> EndpointNode(providers::Provider& provider, const std::string& cluster,
                                          const char* failure) {
  auto all = provider.ListNodes(cluster);
  if (!all.ok()) return errors::Wrap(all.error(), "failed to list nodes");
  auto n = nodeutils::APIServerEndpointNode(*all);
  if (!n.ok()) return errors::Wrap(n.error(), failure);
  return *n;
}

// A colon means an IPv6 address, which needs brackets to set it apart from the port: n1 gives
// n1:6443, fd00::2 gives [fd00::2]:6443.
std::string InternalEndpoint(const std::string& node) {
  return node.find(':') != std::string::npos ? "[" + node + "]:6443" : node + ":6443";
}

base::Error CollectProviderLogs(log::Logger& logger, const std::string& program, const std::string& infoFile,
                                const std::string& dir, const nodes::Nodes& ns) {
  // Errors are gathered instead of returned at once, so one failing node doesn't cost the logs of
  // the others.
  std::vector<base::Error> errs;
  std::vector<errors::Task> tasks;
  auto toFile = [&program](const std::string& path, std::vector<std::string> args) {
    // The task runs after this lambda has returned, so it holds its own copies of program, path
    // and arguments.
    return [program, path, args = std::move(args)] {
      auto fd = common::FileOnHost(path);
      if (!fd.ok()) return fd.error();
      exec::FdWriter out(*fd);
      auto cmd = exec::Command(program, args);
      cmd->SetStdout(&out).SetStderr(&out);
      // The result is held until the descriptor is closed, so a failed run doesn't leak it.
      base::Error err = cmd->Run();
      ::close(*fd);
      return err;
    };
  };
  tasks.push_back(toFile((fs::path(dir) / infoFile).string(), {"info"}));
  for (const auto& n : ns) {
    const std::string nodeDir = (fs::path(dir) / n->String()).string();
    // This dump runs at once, one node after another, while the tasks pushed below wait for the
    // concurrent run at the end.
    if (auto err = logs::DumpDir(logger, *n, "/var/log", nodeDir)) errs.push_back(err);
    tasks.push_back([n, nodeDir] { return common::CollectLogs(*n, nodeDir); });
    tasks.push_back(toFile((fs::path(nodeDir) / "inspect.json").string(), {"inspect", n->String()}));
    // The copied node pointer keeps the node alive until the task has run.
    tasks.push_back([n, nodeDir] {
      auto fd = common::FileOnHost((fs::path(nodeDir) / "serial.log").string());
      if (!fd.ok()) return fd.error();
      exec::FdWriter out(*fd);
      base::Error err = n->SerialLogs(out);
      ::close(*fd);
      return err;
    });
  }
  // Starts the gathered tasks together; they can overlap because each of the files opened here has
  // its own path.
  if (auto err = errors::AggregateConcurrent(std::move(tasks))) errs.push_back(err);
  return errors::NewAggregate(std::move(errs));
}

base::Result<std::string> APIServerEndpointOf(const std::string& program, const std::string& node) {
  // The label records the published address, so when it is there the port bindings needn't be
  // read.
  const std::string label = std::string(ports::kPortsLabelPrefix) + "6443/tcp";
  auto byLabel = exec::Command(program, {"inspect", "--format", base::Sprintf(R"({{ index .Config.Labels "%s" }})", label), node});
  auto [labelLines, labelErr] = exec::OutputLines(*byLabel);
  if (labelErr) return errors::Wrap(labelErr, "failed to get api server port");
  // A container without the label isn't an error; the lookup goes on with the bindings.
  if (labelLines.size() == 1 && !labelLines[0].empty()) return labelLines[0];
  // Only the first binding of the port is read. Without a binding the template prints no address,
  // and the call ends in an error from the line count or from ParsePortBinding.
  auto byPorts = exec::Command(program, {"inspect", "--format",
                                         "{{ with index .NetworkSettings.Ports \"6443/tcp\" }}{{ with index . 0 }}"
                                         "{{ printf \"%s\\t%s\" .HostIp .HostPort }}{{ end }}{{ end }}",
                                         node});
  auto [lines, err] = exec::OutputLines(*byPorts);
  if (err) return errors::Wrap(err, "failed to get api server port");
  if (lines.size() != 1) return errors::Errorf("network details should only be one line, got %d lines", lines.size());
  return ParsePortBinding(lines[0]);
}

base::Result<ProviderInfo> EngineInfo(const base::Context& ctx) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"info", "--format", "{{json .}}"});
  auto [out, err] = exec::Output(*cmd);
  if (err) return errors::Wrap(err, "failed to get norvak info");
  return ParseInfo(out);
}

base::Result<ProviderInfo> ParseInfo(const std::string& text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which is checked next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("invalid character in the engine's information");
  // A field that is missing or of another type reads as empty text, or as false in flag, so an
  // engine that leaves fields out still gets an answer.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  ProviderInfo info;
  info.Cgroup2 = str("CgroupVersion") == "2";
  // With the driver "none" the engine can't apply limits, so its flags are ignored and the three
  // stay at their defaults. A missing driver reads as "" and doesn't count as "none".
  if (str("CgroupDriver") != "none") {
    info.SupportsMemoryLimit = flag("MemoryLimit");
    info.SupportsPidsLimit = flag("PidsLimit");
    info.SupportsCPUShares = flag("CPUShares");
  }
  if (j.contains("SecurityOptions") && j["SecurityOptions"].is_array()) {
    // Each option is itself a CSV record such as name=seccomp,profile=default, so it is split
    // before the comparison.
    for (const auto& o : j["SecurityOptions"]) {
      if (!o.is_string()) return errors::New("the engine's security options are not texts");
      auto fields = csvFields(o.get<std::string>());
      if (!fields.ok()) return fields.error();
      // Once one field matches, later ones can't clear the flag.
      for (const auto& f : *fields) info.Rootless = info.Rootless || f == "name=rootless";
    }
  }
  return info;
}

base::Result<std::vector<NetworkEntry>> ParseNetworks(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return errors::New("failed to decode networks list");
  std::vector<NetworkEntry> out;
  for (const auto& e : j) {
    if (!e.is_object()) return errors::New("failed to decode networks list");
    NetworkEntry n;
    // A missing ID leaves the text empty and isn't an error.
    if (e.contains("Id") && e["Id"].is_string()) n.ID = e["Id"].get<std::string>();
    // Only the number of attached containers is kept, which is what tells the busiest network; a
    // null or absent list counts as 0.
    if (e.contains("Containers") && e["Containers"].is_object()) n.Containers = e["Containers"].size();
    out.push_back(n);
  }
  return out;
}

base::Result<std::string> ParsePortBinding(const std::string& line) {
  auto parts = base::Split(line, "\t");
  if (parts.size() != 2) return errors::Errorf("network details should only be two parts, got %d", parts.size());
  // An IPv6 host is put in brackets: ::1 and 41234 become [::1]:41234.
  if (parts[0].find(':') != std::string::npos) return "[" + parts[0] + "]:" + parts[1];
  return parts[0] + ":" + parts[1];
}

std::string BackingStorage(const std::string& driverStatusJSON, const std::string& driver) {
  json j = json::parse(driverStatusJSON, nullptr, false);
  // An unreadable status isn't reported; the driver's name is the answer instead.
  if (j.is_discarded() || !j.is_array()) return driver;
  for (const auto& pair : j) {
    // Entries that aren't at least two texts are skipped, so one odd entry doesn't hide a later
    // match.
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    // The first match wins, and lower case lets callers compare names such as XFS and xfs alike.
    if (pair[0].get<std::string>() == "Backing Filesystem") return base::ToLower(pair[1].get<std::string>());
  }
  return driver;
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
