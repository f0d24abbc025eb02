// The argument lists of the extension manager, answered through our engine client on the
// engine of the chosen context: "image inspect" (plain, or with the repo-digest or label
// template), "inspect" with a template, "pull", "create", "cp" (container to host), "rm -f",
// "image remove" and "stats --no-stream" with a template of the CPU and memory percentages; the
// commands of the assistant's engine tools ("ps", "run", "logs", "stop", "volume", "images",
// "rmi", "push", "build", "tag", "inspect" of any object) and "load" (of the assistant's shipped
// relay image) through podman's remote client, and "lookward". Each call is recorded as the other stand-ins record theirs.
#include "standins/norvakcli/extensions.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/command/cli.h"
#include "cli/context/store/store.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/image/options.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/client.h"
#include "platform/pipe.h"
#include "standins/norvakcli/composerun.h"

namespace norvak::standins::norvakcli {
namespace fs = std::filesystem;
namespace {

using base::cmdline::Command;
using Args = std::vector<std::string>;

base::Result<engineclient::client::ClientPtr> engine(Command& cmd, cli::flags::ClientOptions& opts) {
  opts.SetDefaultOptions(cmd.AllFlags());
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return cli.error();
  if (auto err = (*cli)->Initialize(opts)) return err;
  // The tool's own words for a missing context, which its callers look for.
  const std::string name = (*cli)->CurrentContext();
  if (name != "default" && (*cli)->ContextStore() && !(*cli)->ContextStore()->GetMetadata(name).ok()) {
    return base::Errorf("context %q does not exist", name);
  }
  return (*cli)->Client();
}

// The two templates the extension manager gives: the first repo digest, and one label.
base::Result<std::string> format(const std::string& raw, const std::string& tmpl) {
  base::json::Any doc = base::json::Any::parse(raw, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("the engine's answer is not JSON");
  if (doc.is_array() && !doc.empty()) doc = doc[0];
  if (tmpl == "{{index .RepoDigests 0}}") {
    const auto& d = doc["RepoDigests"];
    if (!d.is_array() || d.empty()) return base::Error::New("template: error calling index: index out of range: 0");
    return d[0].get<std::string>() + "\n";
  }
  const std::string prefix = "{{index .Config.Labels \"", suffix = "\" }}";
  if (tmpl.starts_with(prefix) && tmpl.ends_with(suffix) && tmpl.size() > prefix.size() + suffix.size()) {
    const std::string key = tmpl.substr(prefix.size(), tmpl.size() - prefix.size() - suffix.size());
    const auto& labels = doc["Config"]["Labels"];
    if (labels.is_object() && labels.contains(key) && labels[key].is_string()) return labels[key].get<std::string>() + "\n";
    return std::string("\n");
  }
  return base::Errorf("template not supported by this tool: %s", tmpl);
}

// The flags' values; the commands live as long as the program.
std::string imageFormat, inspectFormat, statsFormat;
bool removeForce = false, statsNoStream = false;

double number(const base::json::Any& v, std::initializer_list<const char*> path) {
  const base::json::Any* at = &v;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return 0;
    at = &(*at)[key];
  }
  return at->is_number() ? at->get<double>() : 0;
}

// One sample of each running container, as the tool prints its percentages: the CPU share of
// the interval the engine measured and the memory in use (page cache left out) of the limit.
base::Error stats(Command& cmd, cli::flags::ClientOptions& opts) {
  if (!statsNoStream) return base::Error::New("only --no-stream is supported by this tool");
  auto cli = engine(cmd, opts);
  if (!cli.ok()) return cli.error();
  auto list = (*cli)->ContainerList(base::Context::Background(), {});
  if (!list.ok()) return list.error();
  for (const auto& c : *list) {
    auto r = (*cli)->ContainerStats(base::Context::Background(), c.ID, false);
    if (!r.ok()) return r.error();
    auto body = httpclient::ReadAll(*r->Body);
    r->Body->Close().IgnoreError();  // all was read
    if (!body.ok()) return body.error();
    base::json::Any doc = base::json::Any::parse(*body, nullptr, false);
    if (!doc.is_object()) return base::Errorf("the engine's statistics of %s are not JSON", c.ID);
    const double cpuDelta = number(doc, {"cpu_stats", "cpu_usage", "total_usage"}) -
                            number(doc, {"precpu_stats", "cpu_usage", "total_usage"});
    const double systemDelta =
        number(doc, {"cpu_stats", "system_cpu_usage"}) - number(doc, {"precpu_stats", "system_cpu_usage"});
    double cpus = number(doc, {"cpu_stats", "online_cpus"});
    if (cpus == 0 && doc["cpu_stats"]["cpu_usage"]["percpu_usage"].is_array()) {
      cpus = static_cast<double>(doc["cpu_stats"]["cpu_usage"]["percpu_usage"].size());
    }
    const double cpu = cpuDelta > 0 && systemDelta > 0 ? cpuDelta / systemDelta * cpus * 100 : 0;
    double used = number(doc, {"memory_stats", "usage"});
    const double inactive = number(doc, {"memory_stats", "stats", "inactive_file"});
    if (inactive > 0 && inactive < used) used -= inactive;
    const double limit = number(doc, {"memory_stats", "limit"});
    const double mem = limit > 0 ? used / limit * 100 : 0;
    std::string line = statsFormat.empty() ? "{{.CPUPerc}} {{.MemPerc}}" : statsFormat;
    line = base::ReplaceAll(line, "{{.CPUPerc}}", base::Sprintf("%.2f%%", cpu));
    line = base::ReplaceAll(line, "{{.MemPerc}}", base::Sprintf("%.2f%%", mem));
    std::cout << line << "\n";
  }
  return {};
}

base::Error inspect(Command& cmd, cli::flags::ClientOptions& opts, const std::string& image, const std::string& tmpl) {
  auto c = engine(cmd, opts);
  if (!c.ok()) return c.error();
  auto [record, err] = (*c)->ImageInspectWithRaw(base::Context::Background(), image);
  if (err) return base::Errorf("Error: No such image: %s", image);
  if (tmpl.empty()) {
    std::cout << "[" << record.raw << "]\n";
    return {};
  }
  auto text = format(record.raw, tmpl);
  if (!text.ok()) return text.error();
  std::cout << *text;
  return {};
}

std::unique_ptr<Command> command(std::string use, std::string brief, base::cmdline::PositionalArgs args,
                                 std::function<base::Error(Command&, const Args&)> run) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(brief);
  c->Args = std::move(args);
  c->RunE = std::move(run);
  return c;
}

// The path of the container's file tree lands at dst, or inside dst when that is a folder. The
// tree comes whole from the export: the archive route's stat header is named differently by
// the engine services this stand-in meets.
base::Error extract(httpclient::ReadCloser& body, const std::string& src, const std::string& dst) {
  char tmpl[] = "/tmp/norvakcli-cp-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Errno(errno);
  const fs::path tmp = tmpl;
  struct cleanup {
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    fs::path dir;
  } done{tmp};
  const std::string inner(base::Trim(src, "/"));
  base::Command tar("tar", {"-x", "-C", tmp.string(), "--no-same-owner", inner});
  auto in = tar.StdinPipe();
  if (!in.ok()) return in.error();
  if (auto err = tar.Start()) return err;
  char buf[64 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    if (auto err = (*in)->Write(std::string_view(buf, *n))) return err;
  }
  (*in)->Close().IgnoreError();  // the wait below reports tar's own failure
  if (auto err = tar.Wait()) return err;
  const std::string name = fs::path(inner).filename().string();
  fs::path target = fs::is_directory(dst) ? fs::path(dst) / name : fs::path(dst);
  std::error_code ec;
  fs::rename(tmp / inner, target, ec);
  if (ec) {
    fs::copy(tmp / inner, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Errorf("copying to %s: %s", target.string(), ec.message());
  }
  return {};
}

// The projects' containers as the labels of the Compose tools name them.
const char* const kProjectLabels[] = {"com.norvak.compose.project", "io.podman.compose.project"};

std::string projectOf(const std::map<std::string, std::string>& labels) {
  for (const char* key : kProjectLabels) {
    auto it = labels.find(key);
    if (it != labels.end()) return it->second;
  }
  return "";
}

std::string projectOf(const engineclient::api::types::container::Summary& c) {
  return c.Labels ? projectOf(*c.Labels) : "";
}

bool isProject(const std::map<std::string, std::string>& labels, const std::string& project) {
  return projectOf(labels) == project;
}

}  // namespace

base::Result<std::string> EngineSocket(const std::string& host) {
  if (host.starts_with("unix://")) return host;
  if (!host.starts_with("npipe://")) return base::Errorf("the engine at %s is not served on a local socket", host);
  auto path = platform::PipeSocketPath(host);
  if (!path.ok()) return path.error();
  return "unix://" + *path;
}

namespace {

// The Compose tool's own commands ("up") go to podman-compose, whose podman runs remotely on
// the context's engine: the containers land where the engine client sees them.
base::Error podmanCompose(const std::string& host, const std::string& project, const Args& rest) {
  auto sock = EngineSocket(host);
  if (!sock.ok()) return sock.error();
  const std::string socket = *sock;
  Args args;
  if (!project.empty()) args = {"-p", project};
  args.insert(args.end(), rest.begin(), rest.end());
  // This process only runs the tool now: its own environment is the child's.
  ::setenv("CONTAINER_HOST", socket.c_str(), 1);
  base::Command pc("podman-compose", args);
  auto [output, failed] = pc.CombinedOutput();
  std::cerr << output;
  return failed;
}

// The Compose tool asks the engine to make a bind's missing source ("create_host_path"), as the
// engine does for its binds; podman refuses such a bind instead ("statfs ...: no such file or
// directory"), and podman-compose makes the folder on this machine rather than in the engine's.
// So each one is made first in the engine, by the service's own image, in the source's parent.
base::Error makeBindSources(const std::string& host, const std::string& file) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(file);
  } catch (const std::exception& e) {
    return base::Errorf("compose: reading %s: %s", file, e.what());
  }
  auto socket = EngineSocket(host);
  if (!socket.ok()) return socket.error();
  for (const auto& service : doc["services"]) {
    const YAML::Node& def = service.second;
    if (!def["image"] || !def["volumes"]) continue;
    for (const auto& v : def["volumes"]) {
      if (!v.IsMap() || v["type"].as<std::string>("") != "bind" || !v["bind"] ||
          !v["bind"]["create_host_path"].as<bool>(false)) {
        continue;
      }
      const fs::path source = v["source"].as<std::string>("");
      if (!source.is_absolute() || source.filename().empty()) continue;
      base::Command mk("podman", {"--url", *socket, "run", "--rm", "-v", source.parent_path().string() + ":/parent",
                                  def["image"].as<std::string>(), "mkdir", "-p", "/parent/" + source.filename().string()});
      auto [out, failed] = mk.CombinedOutput();
      if (failed) return base::Errorf("compose: making %s in the engine: %s", source.string(), out);
    }
  }
  return {};
}

// A file (0600) holding text, for podman-compose; the caller removes it.
base::Result<std::string> composeFile(const std::string& kind, const std::string& text) {
  std::string path = "/tmp/norvak-compose-" + kind + "-XXXXXX.yaml";
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return base::Errorf("compose: a %s file: %s", kind, std::strerror(errno));
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) {
    ::unlink(path.c_str());
    return base::Errorf("compose: writing the %s file", kind);
  }
  return path;
}

// What a service's container was made from, as its label: podman-compose labels every container
// with one fixed hash and, unlike the Compose tool, starts a container again as it was made when
// the service's definition has changed since.
constexpr const char* kConfigHashLabel = "com.norvak.compose.config-hash";

std::string configHash(const YAML::Node& service) {
  YAML::Emitter e;
  e << service;
  uint64_t h = 14695981039346656037ull;  // FNV-1a: a change detector, not a digest of trust
  for (const char* c = e.c_str(); *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  return base::Sprintf("%016x", h);
}

// The Compose tool labels each container with its project under its own prefix; podman-compose
// uses its own, so a second file given after the project's adds ours to every service. The
// engine pipe shows an extension's containers only to a listing that asks for that label.
base::Result<std::string> projectLabelsFile(const std::string& file, const std::string& project) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(file);
  } catch (const std::exception& e) {
    return base::Errorf("compose: reading %s: %s", file, e.what());
  }
  YAML::Node services(YAML::NodeType::Map);
  for (const auto& service : doc["services"]) {
    const std::string name = service.first.as<std::string>();
    YAML::Node labels(YAML::NodeType::Map);
    labels[std::string(kProjectLabels[0])] = project;
    labels["com.norvak.compose.service"] = name;
    labels[kConfigHashLabel] = configHash(service.second);
    services[name]["labels"] = labels;
  }
  YAML::Node out(YAML::NodeType::Map);
  out["services"] = services;
  YAML::Emitter e;
  e << out;
  return composeFile("labels", std::string(e.c_str()) + "\n");
}

// Whether a container of the project was made from another definition of its service than
// the project file's: the Compose tool makes such containers again on "up".
bool definitionChanged(const std::vector<engineclient::api::types::container::Summary>& list,
                       const std::string& project, const std::string& file) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(file);
  } catch (const std::exception&) {
    return false;  // podman-compose reports the file itself
  }
  for (const auto& c : list) {
    if (projectOf(c) != project || !c.Labels) continue;
    auto service = c.Labels->find("com.norvak.compose.service");
    if (service == c.Labels->end() || !doc["services"][service->second]) continue;
    auto made = c.Labels->find(kConfigHashLabel);
    if (made == c.Labels->end() || made->second != configHash(doc["services"][service->second])) return true;
  }
  return false;
}

// The project text given on standard input, in a file of its own for podman-compose.
base::Result<std::string> projectFromStdin() {
  return composeFile("stdin", std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>()));
}

// The listing of the project's containers through the engine pipe, which shows extension
// containers only to a listing filtered by the project label.
base::Result<std::vector<engineclient::api::types::container::Summary>> projectContainers(
    engineclient::client::Client& cli) {
  engineclient::api::types::container::ListOptions o;
  o.All = true;
  o.Filters.Add("label", kProjectLabels[0]);
  return cli.ContainerList(base::Context::Background(), o);
}

// podman-compose ends with 0 when a container could not be made or started: "up" succeeds only
// when every container of the project runs.
base::Error projectRunning(engineclient::client::Client& cli, const std::string& project) {
  auto list = projectContainers(cli);
  if (!list.ok()) return list.error();
  int running = 0;
  for (const auto& c : *list) {
    if (projectOf(c) != project) continue;
    if (c.State != "running") return base::Errorf("compose up: container %s is %s", c.ID, c.State);
    ++running;
  }
  if (running == 0) return base::Errorf("compose up: project %s has no container", project);
  return {};
}

// "compose -p P down ..." removes the project's containers and networks, "stop" stops them and "ps [-q]
// [SERVICE...]" lists the running ones; "compose ls --filter name=N --format=json" lists the
// projects whose name holds N with their state. These are answered from the labels, as the
// Compose tool answers them without a project file, which podman-compose cannot. "up", "build"
// and "run" are the tool's own and go to podman-compose on the engine's storage ("run" on this
// program's standard streams); a project read from standard input ("--file -") goes to it in a
// file.
base::Error compose(Command& cmd, cli::flags::ClientOptions& opts, const Args& a) {
  std::string project, filter;
  std::vector<std::string> rest, files;
  for (size_t i = 0; i < a.size(); ++i) {
    // The command takes its arguments unparsed, the global flags among them.
    if (a[i] == "--context" && i + 1 < a.size()) {
      opts.Context = a[++i];
    } else if ((a[i] == "--host" || a[i] == "-H") && i + 1 < a.size()) {
      opts.Hosts = {a[++i]};
    } else if ((a[i] == "-p" || a[i] == "--project-name") && i + 1 < a.size()) {
      project = a[++i];
    } else if (a[i] == "--filter" && i + 1 < a.size()) {
      filter = a[++i];
    } else if ((a[i] == "-f" || a[i] == "--file") && i + 1 < a.size()) {
      files.push_back(a[++i]);
    } else if (a[i] == "--project-directory" && i + 1 < a.size()) {
      // podman-compose has no such flag: it resolves relative paths against the first file's
      // folder. The projects given here come with absolute paths, so the folder is only checked.
      if (!fs::is_directory(a[++i])) return base::Errorf("compose: project directory %s: not a folder", a[i]);
    } else {
      rest.push_back(a[i]);
    }
  }
  if (rest.empty()) return base::Error::New("compose: no command");
  auto cli = engine(cmd, opts);
  if (!cli.ok()) return cli.error();
  const bool fromLabels = rest[0] == "ls" || rest[0] == "down" || rest[0] == "stop" || rest[0] == "ps";
  if (!fromLabels) {
    Args args;
    std::vector<std::string> labelFiles;
    struct Remove {
      std::vector<std::string>& files;
      ~Remove() {
        for (const auto& f : files) ::unlink(f.c_str());
      }
    } remove{labelFiles};
    // podman-compose reads no project from its standard input: it goes to a file first.
    for (auto& f : files) {
      if (f != "-") continue;
      auto stdinFile = projectFromStdin();
      if (!stdinFile.ok()) return stdinFile.error();
      f = *stdinFile;
      labelFiles.push_back(f);
    }
    if (rest[0] == "run") {
      auto sock = EngineSocket((*cli)->DaemonHost());
      if (!sock.ok()) return sock.error();
      auto status = ComposeRun(*sock, project, files, rest);
      if (!status.ok()) return status.error();
      for (const auto& f : labelFiles) ::unlink(f.c_str());
      std::cout.flush();
      std::exit(*status);
    }
    for (const auto& f : files) {
      if (rest[0] == "up") {
        if (auto err = makeBindSources((*cli)->DaemonHost(), f)) return err;
      }
      args.insert(args.end(), {"-f", f});
    }
    if (rest[0] == "up" && !project.empty()) {
      auto made = projectContainers(**cli);
      if (!made.ok()) return made.error();
      for (const auto& f : files) {
        if (definitionChanged(*made, project, f)) {
          rest.insert(rest.begin() + 1, "--force-recreate");
          break;
        }
      }
      for (const auto& f : files) {
        auto labels = projectLabelsFile(f, project);
        if (!labels.ok()) return labels.error();
        labelFiles.push_back(*labels);
        args.insert(args.end(), {"-f", *labels});
      }
    }
    args.insert(args.end(), rest.begin(), rest.end());
    if (auto err = podmanCompose((*cli)->DaemonHost(), project, args)) return err;
    return rest[0] == "up" && !project.empty() ? projectRunning(**cli, project) : base::Error();
  }
  auto list = projectContainers(**cli);
  if (!list.ok()) return list.error();
  if (rest[0] == "stop" || rest[0] == "ps") {
    if (project.empty()) return base::Errorf("compose %s: no project name", rest[0]);
    const bool quiet = std::find(rest.begin(), rest.end(), "-q") != rest.end();
    const bool all = std::find(rest.begin(), rest.end(), "-a") != rest.end();
    std::vector<std::string> services;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!rest[i].starts_with("-")) services.push_back(rest[i]);
    }
    for (const auto& c : *list) {
      if (projectOf(c) != project) continue;
      const std::string service = c.Labels && c.Labels->count("com.norvak.compose.service")
                                      ? c.Labels->at("com.norvak.compose.service")
                                      : "";
      if (!services.empty() && std::find(services.begin(), services.end(), service) == services.end()) continue;
      if (rest[0] == "stop") {
        if (c.State != "running") continue;
        if (auto err = (*cli)->ContainerStop(base::Context::Background(), c.ID, {})) return err;
        std::cerr << "Container " << c.ID << " Stopped\n";
      } else if (all || c.State == "running") {
        std::cout << (quiet ? c.ID : c.ID + " " + service + " " + c.State) << "\n";
      }
    }
    return {};
  }
  if (rest[0] == "down") {
    if (project.empty()) return base::Error::New("compose down: no project name");
    engineclient::api::types::container::RemoveOptions r;
    r.Force = true;
    r.RemoveVolumes = std::find(rest.begin(), rest.end(), "--volumes") != rest.end();
    for (const auto& c : *list) {
      if (projectOf(c) != project) continue;
      if (auto err = (*cli)->ContainerRemove(base::Context::Background(), c.ID, r)) return err;
    }
    // The networks "up" made for the project go with its containers; podman-compose leaves them,
    // and they are the engine's for good: a later project of the same name would join the old one.
    auto networks = (*cli)->NetworkList(base::Context::Background(), {});
    if (!networks.ok()) return networks.error();
    for (const auto& n : *networks) {
      if (!n.Labels || !isProject(*n.Labels, project)) continue;
      if (auto err = (*cli)->NetworkRemove(base::Context::Background(), n.ID)) return err;
    }
    if (!r.RemoveVolumes) return {};
    // The project's named volumes go too; without "--volumes" they stay for the next "up".
    auto volumes = (*cli)->VolumeList(base::Context::Background(), {});
    if (!volumes.ok()) return volumes.error();
    for (const auto& v : volumes->Volumes.value_or(std::vector<std::optional<engineclient::api::types::volume::Volume>>{})) {
      if (!v || !v->Labels || !isProject(*v->Labels, project)) continue;
      if (auto err = (*cli)->VolumeRemove(base::Context::Background(), v->Name, true)) return err;
    }
    return {};
  }
  const std::string name = filter.starts_with("name=") ? filter.substr(5) : "";
  std::map<std::string, std::map<std::string, int>> states;
  for (const auto& c : *list) {
    std::string p = projectOf(c);
    if (!p.empty() && base::Contains(p, name)) ++states[p][c.State];
  }
  base::json::Any out = base::json::Any::array();
  for (const auto& [p, counts] : states) {
    std::vector<std::string> parts;
    for (const auto& [state, n] : counts) parts.push_back(base::Sprintf("%s(%d)", state, n));
    out.push_back({{"Name", p}, {"Status", base::Join(parts, ", ")}});
  }
  std::cout << out.dump() << "\n";
  return {};
}

// The commands this tool leaves to podman's remote client on the context's engine, which
// prints what the engine's own tool would (in podman's words and JSON shapes); its exit
// status is this program's. podman has no command of the local models ("model"): those fail
// with its unknown-command text.
base::Error forward(Command& cmd, cli::flags::ClientOptions& opts, const Args& args) {
  opts.SetDefaultOptions(cmd.AllFlags());
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return cli.error();
  if (auto err = (*cli)->Initialize(opts)) return err;
  auto sock = EngineSocket((*cli)->NorvakEndpoint().Host);
  if (!sock.ok()) return sock.error();
  Args argv{"--url", *sock};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Command podman("podman", argv);
  podman.Stdin = base::Stdio::Inherit();
  podman.Stdout = base::Stdio::Inherit();
  podman.Stderr = base::Stdio::Inherit();
  if (auto err = podman.Run(); err && podman.ExitCode() <= 0) return err;
  std::cout.flush();
  std::exit(podman.ExitCode());
}

// The image-analysis command has no service here: "cves" and "recommendations" find nothing
// in a reference they can resolve (an image the engine holds, or a path that exists) and fail
// for any other. The call itself is recorded with the program's other launches.
base::Error lookward(Command& cmd, cli::flags::ClientOptions& opts, const Args& args) {
  if (args.empty() || (args[0] != "cves" && args[0] != "recommendations")) {
    return base::Errorf("lookward: unknown command %q", args.empty() ? "" : args[0]);
  }
  if (args.size() < 2) return base::Errorf("lookward %s: an artifact is required", args[0]);
  const std::string& ref = args.back();
  for (const char* scheme : {"fs://", "oci-dir://", "archive://", "sbom://"}) {
    if (!ref.starts_with(scheme)) continue;
    const std::string path = ref.substr(std::strlen(scheme));
    if (!fs::exists(path)) return base::Errorf("lookward: %s: no such file or directory", path);
    return {};
  }
  std::string image = ref;
  for (const char* scheme : {"local://", "registry://"}) {
    if (ref.starts_with(scheme)) image = ref.substr(std::strlen(scheme));
  }
  auto c = engine(cmd, opts);
  if (!c.ok()) return c.error();
  auto [record, err] = (*c)->ImageInspectWithRaw(base::Context::Background(), image);
  if (err) return base::Errorf("lookward: image %s not found", image);
  return {};
}

}  // namespace

void AddExtensionCommands(Command& root, cli::flags::ClientOptions& opts) {
  for (const char* name : {"ps", "run", "logs", "stop", "volume", "images", "rmi", "push", "build", "tag", "model", "load"}) {
    auto c = command(std::string(name) + " [ARG...]", std::string("The engine's ") + name + " command", nullptr,
                     [&opts, name = std::string(name)](Command& c, const Args& a) {
                       Args args{name};
                       args.insert(args.end(), a.begin(), a.end());
                       return forward(c, opts, args);
                     });
    c->DisableFlagParsing = true;
    root.AddCommand(std::move(c));
  }
  auto scan = command("lookward", "Analyse images and artifacts", nullptr,
                      [&opts](Command& c, const Args& a) { return lookward(c, opts, a); });
  scan->DisableFlagParsing = true;
  root.AddCommand(std::move(scan));

  auto image = command("image", "Manage images", nullptr, nullptr);
  auto imageInspect = command("inspect IMAGE", "Display detailed information on an image", base::cmdline::ExactArgs(1),
                              [&opts](Command& c, const Args& a) { return inspect(c, opts, a[0], imageFormat); });
  imageInspect->Flags().StringVar(&imageFormat, "format", "f", "", "Format the output using the given template");
  image->AddCommand(std::move(imageInspect));
  image->AddCommand(command("remove IMAGE", "Remove an image", base::cmdline::ExactArgs(1),
                            [&opts](Command& c, const Args& a) -> base::Error {
                              auto cli = engine(c, opts);
                              if (!cli.ok()) return cli.error();
                              auto r = (*cli)->ImageRemove(base::Context::Background(), a[0], {});
                              if (!r.ok()) return r.error();
                              std::cout << "Untagged: " << a[0] << "\n";
                              return {};
                            }));
  root.AddCommand(std::move(image));

  auto top = command("inspect NAME", "Return low-level information on objects", base::cmdline::ExactArgs(1),
                     [&opts](Command& c, const Args& a) {
                       // Without a template any object is inspected, as the engine's own tool does.
                       return inspectFormat.empty() ? forward(c, opts, {"inspect", a[0]}) : inspect(c, opts, a[0], inspectFormat);
                     });
  top->Flags().StringVar(&inspectFormat, "format", "f", "", "Format the output using the given template");
  root.AddCommand(std::move(top));

  root.AddCommand(command("pull IMAGE", "Download an image from a registry", base::cmdline::ExactArgs(1),
                          [&opts](Command& c, const Args& a) -> base::Error {
                            auto cli = engine(c, opts);
                            if (!cli.ok()) return cli.error();
                            auto body = (*cli)->ImagePull(base::Context::Background(), a[0], {});
                            if (!body.ok()) return body.error();
                            auto all = httpclient::ReadAll(**body);
                            if (!all.ok()) return all.error();
                            // The engine reports a failed pull inside its progress stream.
                            if (base::Contains(*all, "\"error\"")) return base::Errorf("pulling %s: %s", a[0], *all);
                            std::cout << a[0] << "\n";
                            return {};
                          }));

  root.AddCommand(command("create IMAGE [COMMAND] [ARG...]", "Create a new container", base::cmdline::MinimumNArgs(1),
                          [&opts](Command& c, const Args& a) -> base::Error {
                            auto cli = engine(c, opts);
                            if (!cli.ok()) return cli.error();
                            engineclient::api::types::container::Config config;
                            config.Image = a[0];
                            if (a.size() > 1) {
                              engineclient::api::types::strslice::StrSlice cmd;
                              cmd.assign(a.begin() + 1, a.end());
                              config.Cmd = cmd;
                            }
                            auto r = (*cli)->ContainerCreate(base::Context::Background(), &config, nullptr, nullptr,
                                                             nullptr, "");
                            if (!r.ok()) return r.error();
                            std::cout << r->ID << "\n";
                            return {};
                          }));

  root.AddCommand(command("cp CONTAINER:SRC_PATH DEST_PATH", "Copy files from a container to the host",
                          base::cmdline::ExactArgs(2), [&opts](Command& c, const Args& a) -> base::Error {
                            auto colon = a[0].find(':');
                            if (colon == std::string::npos) return base::Error::New("copying from the host is not supported");
                            auto cli = engine(c, opts);
                            if (!cli.ok()) return cli.error();
                            const std::string src = a[0].substr(colon + 1);
                            auto tree = (*cli)->ContainerExport(base::Context::Background(), a[0].substr(0, colon));
                            if (!tree.ok()) return tree.error();
                            base::Error err = extract(**tree, src, a[1]);
                            (*tree)->Close().IgnoreError();  // all was read
                            return err;
                          }));

  auto rm = command("rm CONTAINER [CONTAINER...]", "Remove one or more containers", base::cmdline::MinimumNArgs(1),
                    [&opts](Command& c, const Args& a) -> base::Error {
                      auto cli = engine(c, opts);
                      if (!cli.ok()) return cli.error();
                      engineclient::api::types::container::RemoveOptions o;
                      o.Force = removeForce;
                      // Each is tried; the first failure is the command's.
                      base::Error first;
                      for (const auto& name : a) {
                        if (auto err = (*cli)->ContainerRemove(base::Context::Background(), name, o)) {
                          std::cerr << "Error response from daemon: " << err.Message() << "\n";
                          if (!first) first = err;
                          continue;
                        }
                        std::cout << name << "\n";
                      }
                      return first;
                    });
  auto composeCmd = command("compose", "Define and run multi-container applications", nullptr,
                            [&opts](Command& c, const Args& a) { return compose(c, opts, a); });
  composeCmd->DisableFlagParsing = true;
  root.AddCommand(std::move(composeCmd));

  rm->Flags().BoolVar(&removeForce, "force", "f", false, "Force the removal of a running container");
  root.AddCommand(std::move(rm));

  auto statsCmd = command("stats", "Display a live stream of container(s) resource usage statistics",
                          base::cmdline::NoArgs, [&opts](Command& c, const Args&) { return stats(c, opts); });
  statsCmd->Flags().BoolVar(&statsNoStream, "no-stream", "", false, "Disable streaming stats and only pull the first result");
  statsCmd->Flags().StringVar(&statsFormat, "format", "", "", "Format output using a custom template");
  root.AddCommand(std::move(statsCmd));
}

}  // namespace norvak::standins::norvakcli
