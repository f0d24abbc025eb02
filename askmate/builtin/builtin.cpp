/*
 * Turns the embedded catalogue into tool lists for the assistant and routes a call by name to the
 * code that carries it out. Listing goes through LoadToolboxes, which drops the tools of other
 * platforms and fills in the system's description; Tools then flattens the toolboxes that are
 * switched on. Running goes through RunTool and never looks at the catalogue, so a name must agree
 * between the catalogue text, the dispatch and AsksFirst. The parsed catalogue and the kernel
 * release are kept for the whole process, the release behind a mutex.
 */
#include "askmate/builtin/builtin.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "askmate/builtin/kubernetes/kubernetes.h"
#include "askmate/builtin/engine/engine.h"
#include "askmate/builtin/utils/utils.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/filepath.h"

namespace norvak::askmate::builtin {

namespace {

using result::RunFunc;

// Looks among the general tools first, then the engine's, and last the Kubernetes ones, whose
// empty answer means that the name is unknown. The closures copy rootDir, so a returned function
// may outlive the string it was made from.
std::optional<RunFunc> handler(const std::string& name, const std::string& rootDir) {
  using namespace utils;
  if (name == "fetch") return RunFunc(RunFetch);
  if (name == "get_command_help") return RunFunc([rootDir](auto& c, auto& a) { return RunCommandHelp(c, a, rootDir); });
  if (name == "run_command") return RunFunc([rootDir](auto& c, auto& a) { return RunCommandTool(c, a, rootDir); });
  if (name == "filesystem") return RunFunc([rootDir](auto& c, auto& a) { return RunFilesystem(c, a, rootDir); });
  if (name == "git") return RunFunc([rootDir](auto& c, auto& a) { return RunGit(c, a, rootDir); });
  if (auto run = engine::Handler(name, rootDir)) return run;
  return kubernetes::Handler(name);
}

}  // namespace

std::string platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

std::map<std::string, std::string> getCurrentOSInfo(const base::Context& ctx) {
  const std::string p = platform();
  // Splits at the slash: "linux/amd64" gives platform "linux" and arch "amd64".
  std::map<std::string, std::string> info{{"platform", p.substr(0, p.find('/'))}, {"arch", p.substr(p.find('/') + 1)}};
  // The kernel's release cannot change under a running program: the first probe that succeeds
  // answers for the rest of the process, so a question does not start a child per listing.
  static std::mutex mu;
  static std::optional<std::string> version;
  {
    // The lock is held while uname runs, so callers that arrive together wait for one probe
    // instead of each starting their own.
    std::lock_guard lock(mu);
    if (!version) {
      base::Command uname(ctx, "uname", {"-r"});
      auto [out, err] = uname.Output();
      // A failed probe leaves version empty: this answer has no "version" key, and the next call
      // tries again.
      if (!err) version = std::string(base::TrimSpace(out));
    }
    if (version) info["version"] = *version;
  }
  const char* shell = std::getenv("SHELL");
  // An empty SHELL counts as unset, so shell_type is never empty.
  info["shell_type"] = shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
  return info;
}

std::string FormatOSInfoForTool(const base::Context& ctx) {
  auto info = getCurrentOSInfo(ctx);
  std::string text = info["platform"];
  // With release 6.8.0 and SHELL /bin/bash the text is "linux 6.8.0, using bash"; without a
  // release it is "linux, using bash".
  if (auto it = info.find("version"); it != info.end()) text += " " + it->second;
  return text + ", using " + platform::Base(info["shell_type"]);
}

base::Result<builtin::Toolboxes> LoadToolboxes(const base::Context& ctx, const config::Config& cfg) {
  const std::string osInfo = FormatOSInfoForTool(ctx);
  // The catalogue is the program's own text: parsed once, each listing copies it.
  static const base::Result<UnmarshalledToolboxes> once = []() -> base::Result<UnmarshalledToolboxes> {
    UnmarshalledToolboxes parsed;
    if (auto err = base::json::Unmarshal(catalogue(), parsed)) return err.Wrap("parsing the tool catalogue");
    return parsed;
  }();
  // The outcome of the first parse is kept, a failure too, so a broken catalogue fails every
  // listing in the same way.
  if (!once.ok()) return once.error();
  UnmarshalledToolboxes parsed = *once;
  const std::string here = platform();
  builtin::Toolboxes out;
  for (auto& [key, box] : parsed) {
    Toolbox tb;
    tb.Enabled = cfg.GetFeature(key);
    tb.Description = box.Description;
    for (auto& t : box.Tools) {
      // The match is on the whole "os/arch" text: an entry with only "darwin/arm64" is dropped on
      // "linux/amd64", while one without a list is kept.
      if (t.Arch && std::find(t.Arch->begin(), t.Arch->end(), here) == t.Arch->end()) continue;
      // Copying into the base type leaves Arch behind, so the platform list does not reach the
      // assistant.
      mcp::Tool tool = t;
      // One placeholder per description is replaced, the first; a second one would stay in the
      // text.
      if (auto at = tool.Description.find("{{os_info}}"); at != std::string::npos) {
        tool.Description.replace(at, std::string_view("{{os_info}}").size(), osInfo);
      }
      tb.Tools.push_back(std::move(tool));
    }
    out[key] = std::move(tb);
  }
  return out;
}

base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx, const config::Config& cfg) {
  auto boxes = LoadToolboxes(ctx, cfg);
  if (!boxes.ok()) return boxes.error();
  std::vector<mcp::Tool> out;
  // The map iterates by key, so the tools come out in a stable order: developer, kubernetes,
  // lookward, norvak, and inside a box as in the catalogue.
  for (auto& [key, box] : *boxes) {
    if (box.Enabled) out.insert(out.end(), box.Tools.begin(), box.Tools.end());
  }
  return out;
}

std::optional<mcp::CallToolResult> RunTool(const base::Context& ctx, const std::string& name, const Arguments& args,
                                           const std::string& rootDir) {
  auto run = handler(name, rootDir);
  // No value means that the name is unknown; a tool that ran and failed gives a result marked as
  // an error. Neither AsksFirst nor the feature configuration is consulted here, so both are the
  // caller's part.
  if (!run) return std::nullopt;
  return (*run)(ctx, args);
}

bool AsksFirst(const std::string& name, const Arguments& args) {
  static const std::set<std::string> always = {
      "get_command_help", "run_command",   "filesystem",    "git",           "remove_containers",
      "remove_volume",    "remove_images", "remove_model",  "remove_deployment", "remove_service",
      // Any arguments of run (host folders mounted too), a build from the project, a push of
      // the user's image and the cluster's changes act on the user's word only.
      "run_container",    "build_image",   "push_image",    "create_deployment", "expose_deployment",
  };
  // For these names the arguments are not read. A new tool that should wait for the user has to be
  // added to the set, since a name found nowhere here answers false.
  if (always.count(name)) return true;
  if (name == "fetch") {
    auto url = result::OptionalString(args, "url");
    // For fetch the target decides: a URL that is present goes to FetchAsksFirst, and a call
    // without one does not ask.
    return url && utils::FetchAsksFirst(*url);
  }
  return false;
}

}  // namespace norvak::askmate::builtin
