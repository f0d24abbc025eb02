#include "standins/norvakcli/kubox.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/command/cli.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/client.h"
#include "platform/env.h"
#include "standins/norvakcli/extensions.h"

namespace norvak::standins::norvakcli {
namespace {

using Args = std::vector<std::string>;

// The engine's bridge option keys, and podman's for the one it has.
constexpr const char* kMasquerade = "com.norvak.network.bridge.enable_ip_masquerade";
constexpr const char* kMTU = "com.norvak.network.driver.mtu";

struct Engine {
  std::string host;  // unix:///...
  engineclient::client::ClientPtr client;
};

base::Result<Engine> engine(cli::flags::ClientOptions& opts) {
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return cli.error();
  if (auto err = (*cli)->Initialize(opts)) return err;
  auto c = (*cli)->Client();
  if (!c) return base::Error::New("no engine client");
  auto socket = EngineSocket((*cli)->NorvakEndpoint().Host);
  if (!socket.ok()) return socket.error();
  return Engine{*socket, c};
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

// podman's templates name two things differently.
std::string podmanTemplate(std::string t) {
  static const std::string label = "{{.Label \"";
  for (size_t at; (at = t.find(label)) != std::string::npos;) t.replace(at, label.size(), "{{index .Labels \"");
  return base::ReplaceAll(t, ".HostIp ", ".HostIP ");
}

[[noreturn]] void execPodman(const Engine& e, const Args& args) {
  Args all{"podman", "--remote", "--url", e.host};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp("podman", argv.data());
  std::cerr << "running podman: " << std::strerror(errno) << "\n";
  std::_Exit(127);
}

// podman's output, its error text and whether it succeeded.
struct Ran {
  std::string out, err;
  bool ok;
};
Ran runPodman(const Engine& e, const Args& args) {
  Args all{"--remote", "--url", e.host};
  all.insert(all.end(), args.begin(), args.end());
  base::Command cmd("podman", all);
  Ran r;
  cmd.Stderr = base::Stdio::Capture(&r.err);
  auto [out, err] = cmd.Output();
  r.out = out;
  r.ok = !err;
  return r;
}

// A flag's value in "--flag=value" or "--flag value" form, taken out of args.
std::optional<std::string> takeFlag(Args& args, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (auto n : names) {
      if (args[i] == n && i + 1 < args.size()) {
        std::string v = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return v;
      }
      const std::string eq = std::string(n) + "=";
      if (args[i].starts_with(eq)) {
        std::string v = args[i].substr(eq.size());
        args.erase(args.begin() + static_cast<long>(i));
        return v;
      }
    }
  }
  return std::nullopt;
}

int info(const Engine& e, Args args) {
  auto format = takeFlag(args, {"--format", "-f"});
  auto i = e.client->Info(base::Context::Background());
  if (!i.ok()) return fail("Error response from daemon: " + i.error().Message());
  std::string t = format.value_or("{{json .}}");
  std::string quote;
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') {
    quote = "'";
    t = t.substr(1, t.size() - 2);
  }
  base::Result<std::string> text = base::Error::New("unsupported");
  if (t == "{{json .}}") text = base::json::Marshal(*i);
  else if (t == "{{.Driver}}") text = i->Driver;
  else if (base::TrimSpace(t) == "{{json .DriverStatus }}" || t == "{{json .DriverStatus}}") text = base::json::Marshal(i->DriverStatus);
  else if (t == "{{json .SecurityOptions}}") text = base::json::Marshal(i->SecurityOptions);
  if (!text.ok()) return fail("template not supported by this tool: " + t);
  std::cout << quote << *text << quote << "\n";
  return 0;
}

// podman answers the engine's network words with its own; the provider reads the engine's.
// A subnet in use is told before a name in use: podman says "already used" of both.
std::string engineNetworkError(const std::string& podmanErr, const std::string& name) {
  if (base::Contains(podmanErr, "is already used on the host or by another config")) {
    return "Error response from daemon: Pool overlaps with other one on this address space";
  }
  if (base::Contains(podmanErr, "already exists") || base::Contains(podmanErr, "already used")) {
    return base::Sprintf("Error response from daemon: network with name %s already exists", name);
  }
  return std::string(base::TrimSpace(podmanErr));
}

int networkCreate(const Engine& e, Args args) {
  Args out{"network", "create"};
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--driver") {
      out.insert(out.end(), {"-d", args.at(++i)});
    } else if (a.starts_with("-d=") || a.starts_with("--driver=")) {
      out.insert(out.end(), {"-d", a.substr(a.find('=') + 1)});
    } else if (a == "-o" || a == "--opt") {
      const std::string opt = args.at(++i);
      const std::string key = opt.substr(0, opt.find('='));
      // podman's bridge masquerades by default; its MTU option is "mtu".
      if (key == kMasquerade) continue;
      if (key == kMTU) out.insert(out.end(), {"-o", "mtu=" + opt.substr(opt.find('=') + 1)});
      else out.insert(out.end(), {"-o", opt});
    } else if (a == "--ipv6") {
      out.push_back(a);
    } else if (a == "--subnet") {
      out.insert(out.end(), {"--subnet", args.at(++i)});
    } else {
      name = a;
    }
  }
  out.push_back(name);
  Ran r = runPodman(e, out);
  if (!r.ok) return fail(engineNetworkError(r.err, name));
  std::cout << r.out;
  return 0;
}

int networkInspect(const Engine& e, Args args) {
  auto format = takeFlag(args, {"--format", "-f"});
  std::vector<std::string> raws;
  std::vector<engineclient::api::types::network::Inspect> records;
  int status = 0;
  for (const auto& id : args) {
    auto [rec, err] = e.client->NetworkInspectWithRaw(base::Context::Background(), id, {});
    if (err) {
      std::cerr << "Error: No such network: " << id << "\n";
      status = 1;
      continue;
    }
    raws.push_back(std::string(base::TrimSpace(rec.raw)));
    records.push_back(rec.record);
  }
  if (!format) {
    std::cout << "[" << base::Join(raws, ",") << "]\n";
    return status;
  }
  const std::string t = *format;
  const std::string optionPrefix = "{{ index .Options \"";
  for (const auto& n : records) {
    if (t == R"({{range (index (index . "IPAM") "Config")}}{{index . "Subnet"}} {{end}})") {
      if (n.IPAM.Config) {
        for (const auto& c : *n.IPAM.Config) std::cout << c.Subnet << " ";
      }
      std::cout << "\n";
    } else if (t.starts_with(optionPrefix)) {
      std::string key = t.substr(optionPrefix.size(), t.find('"', optionPrefix.size()) - optionPrefix.size());
      const std::map<std::string, std::string> options = n.Options.value_or(std::map<std::string, std::string>{});
      auto it = options.find(key);
      if (it == options.end() && key == kMTU) it = options.find("mtu");
      std::cout << (it == options.end() ? "" : it->second) << "\n";
    } else {
      return fail("template not supported by this tool: " + t);
    }
  }
  return status;
}

int networkRm(const Engine& e, const Args& ids) {
  int status = 0;
  for (const auto& id : ids) {
    Ran r = runPodman(e, {"network", "rm", id});
    if (r.ok) {
      std::cout << id << "\n";
    } else if (base::Contains(r.err, "network not found")) {
      std::cerr << "Error: No such network: " << id << "\n";
      status = 1;
    } else {
      std::cerr << r.err;
      status = 1;
    }
  }
  return status;
}

int network(const Engine& e, Args args) {
  if (args.empty()) return fail("network: a command is needed");
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "create") return networkCreate(e, args);
  if (verb == "inspect") return networkInspect(e, args);
  if (verb == "rm") return networkRm(e, args);
  if (verb == "ls") {
    Args out{"network", "ls"};
    for (const auto& a : args) out.push_back(podmanTemplate(a));
    execPodman(e, out);
  }
  return fail("network " + verb + ": not supported by this tool");
}

// The VM's paths that nodes and the cluster's companions mount from the engine's host.
bool vmPath(const std::string& source) {
  static const char* paths[] = {"/lib/modules", "/run/containerd/containerd.sock", "/var/run/norvak.sock", "/etc/kubox/hosts.toml"};
  return std::find(std::begin(paths), std::end(paths), source) != std::end(paths);
}

// The one of the VM's paths that the engine's host lacks, as podman names it when a run binds it:
// only the engine can tell, since its host need not be this machine.
std::optional<std::string> absentVMPath(const std::string& podmanErr) {
  static const std::string prefix = "statfs ", suffix = ": no such file or directory";
  const auto at = podmanErr.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto end = podmanErr.find(suffix, at);
  if (end == std::string::npos) return std::nullopt;
  std::string path = podmanErr.substr(at + prefix.size(), end - at - prefix.size());
  if (!vmPath(path)) return std::nullopt;
  return path;
}

// The bind that a run's argument at i gives ("--volume SPEC" or "--volume=SPEC"), if any.
std::optional<std::string> volumeAt(const Args& args, size_t i) {
  if (args[i] == "--volume" && i + 1 < args.size()) return args[i + 1];
  if (args[i].starts_with("--volume=")) return args[i].substr(9);
  return std::nullopt;
}

// A run of a node or companion: a mount of the VM's paths that the engine's host lacks becomes
// an empty folder at its target; podman wants no host port rather than port 0.
Args runArgs(const Args& args, const std::set<std::string>& absent) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (auto volume = volumeAt(args, i)) {
      const auto parts = base::Split(*volume, ":");
      if (parts.size() >= 2 && absent.contains(parts[0])) {
        out.insert(out.end(), {"--tmpfs", parts[1] + (parts.size() > 2 && parts[2] == "ro" ? ":ro" : "")});
        if (a == "--volume") ++i;
        continue;
      }
    }
    if (a.starts_with("--publish=")) {
      std::string spec = a.substr(10);
      const auto slash = spec.rfind('/');
      std::string proto = slash == std::string::npos ? "" : base::ToLower(spec.substr(slash));
      spec = spec.substr(0, slash);
      const auto last = spec.rfind(':');
      const auto hostEnd = spec.rfind(':', last - 1);
      if (hostEnd != std::string::npos && spec.substr(hostEnd + 1, last - hostEnd - 1) == "0") {
        spec = spec.substr(0, hostEnd + 1) + spec.substr(last);
      }
      a = "--publish=" + spec + proto;
    }
    out.push_back(a);
  }
  return out;
}

// Whether the run binds one of the VM's paths, as only a node's or a companion's does.
bool bindsVMPath(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    auto volume = volumeAt(args, i);
    if (!volume) continue;
    const auto parts = base::Split(*volume, ":");
    if (!parts.empty() && vmPath(parts[0])) return true;
  }
  return false;
}

// A node's or companion's run is detached, so its answer is the container's identifier. podman
// checks the binds before it creates anything: a refused run leaves no container, and is tried
// again with the path it names emptied, once for each of the VM's paths. Any other run (an
// attached relay among them) is podman's own, its streams and status passed straight through.
int run(const Engine& e, const Args& args) {
  if (!bindsVMPath(args)) {
    Args out{"run"};
    const Args a = runArgs(args, {});
    out.insert(out.end(), a.begin(), a.end());
    execPodman(e, out);
  }
  std::set<std::string> absent;
  for (;;) {
    Args out{"run"};
    const Args a = runArgs(args, absent);
    out.insert(out.end(), a.begin(), a.end());
    Ran r = runPodman(e, out);
    if (r.ok) {
      std::cout << r.out;
      std::cerr << r.err;
      return 0;
    }
    auto path = absentVMPath(r.err);
    if (!path || !absent.insert(*path).second) {
      std::cerr << r.err;
      return 125;
    }
  }
}

int inspect(const Engine& e, Args args) {
  auto type = takeFlag(args, {"--type"});
  auto format = takeFlag(args, {"--format", "-f"});
  if (type && *type == "image") {
    int status = 0;
    std::vector<std::string> raws;
    for (const auto& ref : args) {
      auto [rec, err] = e.client->ImageInspectWithRaw(base::Context::Background(), ref);
      if (err) {
        std::cerr << "Error: No such image: " << ref << "\n";
        status = 1;
        continue;
      }
      raws.push_back(std::string(base::TrimSpace(rec.raw)));
    }
    std::cout << "[" << base::Join(raws, ",") << "]\n";
    return status;
  }
  if (format) {
    Args out{"inspect", "--format", podmanTemplate(*format)};
    out.insert(out.end(), args.begin(), args.end());
    execPodman(e, out);
  }
  int status = 0;
  std::vector<std::string> raws;
  for (const auto& name : args) {
    auto [rec, err] = e.client->ContainerInspectWithRaw(base::Context::Background(), name, false);
    if (err) {
      std::cerr << "Error: No such object: " << name << "\n";
      status = 1;
      continue;
    }
    raws.push_back(std::string(base::TrimSpace(rec.raw)));
  }
  std::cout << "[" << base::Join(raws, ",") << "]\n";
  return status;
}

bool isExtensionInspect(const Args& args) {
  // The extension manager's forms: one image, plain or with its two templates.
  if (args.size() == 2) return true;
  if (args.size() == 4 && (args[1] == "--format" || args[1] == "-f")) {
    return args[2] == "{{index .RepoDigests 0}}" || args[2].starts_with("{{index .Config.Labels \"");
  }
  return false;
}

// The cluster network's fixed name, moved to the one the test names: networks of podman are
// shared by every service of the machine.
Args ownNetwork(Args args) {
  const std::string own = platform::Getenv(kNerdctlNetworkEnv);
  if (own.empty()) return args;
  const bool networkVerb = !args.empty() && args[0] == "network";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--net=kubox") args[i] = "--net=" + own;
    else if (args[i] == "kubox" && (networkVerb || (i > 0 && args[i - 1] == "--net"))) args[i] = own;
  }
  return args;
}

// podman 4.3 cannot change a restart policy: the policy is left, the names are checked.
int updateRestart(const Engine& e, const Args& names) {
  int status = 0;
  for (const auto& name : names) {
    if (name.starts_with("--")) continue;
    if (e.client->ContainerInspectWithRaw(base::Context::Background(), name, false).second) {
      std::cerr << "Error: no such container " << name << "\n";
      status = 1;
      continue;
    }
    std::cout << name << "\n";
  }
  return status;
}

}  // namespace

int RunNerdctl(const std::string& program, const std::vector<std::string>& given, cli::flags::ClientOptions& opts) {
  if (given.size() == 1 && given[0] == "-v") {
    std::cout << (program == "finch" ? "finch version v1.2.0-standin" : "nerdctl version 1.7.6-standin") << "\n";
    return 0;
  }
  const Args args = ownNetwork(given);
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "update" || verb == "pull" || verb == "wait") {
    auto e = engine(opts);
    if (!e.ok()) return fail("Error: " + e.error().Message());
    if (verb == "update") return updateRestart(*e, Args(args.begin() + 1, args.end()));
    execPodman(*e, args);
  }
  if (auto status = RunKubox(args, opts)) return *status;
  return fail(program + ": unknown command " + verb);
}

std::optional<int> RunKubox(const std::vector<std::string>& args, cli::flags::ClientOptions& opts) {
  if (args.empty()) return std::nullopt;
  const std::string verb = args[0];
  if (verb == "-v" && args.size() == 1) {
    std::cout << "Norvak version 28.0.0-standin, build kubox\n";
    return 0;
  }
  static const std::vector<std::string> verbs = {"info", "network", "run", "exec", "logs", "ps", "inspect", "rm", "restart", "stop"};
  if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) return std::nullopt;
  // "rm -f NAME" is the extension manager's.
  if (verb == "rm" && args.size() == 3 && args[1] == "-f") return std::nullopt;
  if (verb == "inspect" && isExtensionInspect(args)) {
    // An image name goes to the extension manager's command; a container's record comes from here.
    if (args.size() != 2) return std::nullopt;
  }
  auto e = engine(opts);
  if (!e.ok()) return fail("Error: " + e.error().Message());
  Args rest(args.begin() + 1, args.end());
  if (verb == "info") return info(*e, rest);
  if (verb == "network") return network(*e, rest);
  if (verb == "inspect") {
    if (args.size() == 2 && !e->client->ImageInspectWithRaw(base::Context::Background(), args[1]).second) return std::nullopt;
    return inspect(*e, rest);
  }
  if (verb == "run") return run(*e, rest);
  Args out{verb};
  for (const auto& a : rest) out.push_back(verb == "ps" ? podmanTemplate(a) : a);
  execPodman(*e, out);
}

}  // namespace norvak::standins::norvakcli
