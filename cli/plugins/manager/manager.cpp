/*
 * Finds plug-in programs in the search folders, checks them and runs their hooks. Scanning the
 * folders builds a map from plug-in name to the paths that offer it, in folder order, so the first
 * path wins and the rest are reported as shadowed. newPlugin then checks the winner, and starts it
 * for its metadata only after the name tests have passed. Two kinds of failure are kept apart: an
 * error of the search itself ends the call, while an invalid plug-in is still returned, with the
 * reason in its Err.
 */
#include "cli/plugins/manager/manager.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cli/context/store/store.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env.h"
#include "platform/filepath.h"

extern char** environ;

namespace norvak::cli::plugins::manager {

namespace {

namespace fs = std::filesystem;

// The error of an invalid plug-in: its cause's text.
struct pluginError : base::ErrorImpl {
  explicit pluginError(base::Error c) : cause(std::move(c)) {}
  base::Error cause;
  std::string Message() const override { return cause.Message(); }
  base::Error Unwrap() const override { return cause; }
};
base::Error wrapAsPluginError(const base::Error& err, std::string_view msg) {
  return base::Error(std::make_shared<pluginError>(base::Wrap(err, msg)));
}
base::Error newPluginError(std::string text) { return base::Error(std::make_shared<pluginError>(base::Error::New(std::move(text)))); }

// Derives from ErrNotFound because IsNotFound recognises the error by that base, not by its text.
struct errPluginNotFound : base::ErrorImpl, engineclient::errdefs::ErrNotFound {
  explicit errPluginNotFound(std::string n) : name(std::move(n)) {}
  std::string name;
  std::string Message() const override { return "Error: No such CLI plugin: " + name; }
};

struct pluginJSON : Metadata {
  std::string Name;
  std::string Path;
  std::string Err;
  std::vector<std::string> ShadowedPaths;
};
BOOST_DESCRIBE_STRUCT(pluginJSON, (Metadata), (Name, Path, Err, ShadowedPaths))
NORVAK_TAGS(pluginJSON, {"Name", R"(json:",omitempty")"}, {"Path", R"(json:",omitempty")"},
            {"Err", R"(json:",omitempty")"}, {"ShadowedPaths", R"(json:",omitempty")"})

const char* kNamePattern = "^[a-z][a-z0-9]*$";

// The order sets precedence: the configured extra folders, then the user's configuration folder,
// then ProgramData and ProgramFiles. On failure err is set and the list is empty, so the caller
// must test err first.
std::vector<std::string> getPluginDirs(config::Provider& provider, base::Error& err) {
  std::vector<std::string> dirs = provider.ConfigFile().CLIPluginsExtraDirs;
  auto pluginDir = config::Path({"cli-plugins"});
  if (!pluginDir.ok()) {
    err = pluginDir.error();
    return {};
  }
  dirs.push_back(*pluginDir);
  // The machine's known folders, as the rest of the product resolves them: a variable left unset
  // means no such folder, not one at the root.
  for (const char* env : {"ProgramData", "ProgramFiles"}) {
    const std::string v = platform::Getenv(env);
    if (!v.empty()) dirs.push_back(platform::Join(v, "Norvak", "cli-plugins"));
  }
  return dirs;
}

void addPluginCandidatesFromDir(std::map<std::string, std::vector<std::string>>& res, const std::string& d) {
  std::error_code ec;
  std::vector<fs::directory_entry> dentries;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) dentries.push_back(*it);
  // A folder that is missing or cannot be read adds no candidates, and an error part way through
  // drops what was read of it so far.
  if (ec) return;
  // Directory iteration has no defined order. Sorting fixes which file wins when one folder holds
  // two spellings: norvak-x.EXE sorts before norvak-x.exe, and both give the name x.
  std::sort(dentries.begin(), dentries.end(),
            [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  for (auto& dentry : dentries) {
    // The link itself is examined, not its target, so a symbolic link is kept whatever it points
    // to, while a folder is dropped.
    auto st = dentry.symlink_status(ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    std::string name = dentry.path().filename().string();
    // The prefix is compared with regard to case, unlike the extension: norvak-a.EXE is a
    // candidate, NORVAK-a.exe is not.
    if (!name.starts_with(NamePrefix)) continue;
    auto trimmed = trimExeSuffix(name.substr(NamePrefix.size()));
    if (!trimmed.ok()) continue;
    res[*trimmed].push_back(platform::Join(d, name));
  }
}

base::Result<std::map<std::string, std::vector<std::string>>> listPluginCandidates(config::Provider& provider) {
  base::Error err;
  auto dirs = getPluginDirs(provider, err);
  if (err) return err;
  std::map<std::string, std::vector<std::string>> candidates;
  for (auto& d : dirs) addPluginCandidatesFromDir(candidates, d);
  return candidates;
}

base::Result<std::string> fetchMetadata(const std::string& path, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Command cmd(ctx, path, {std::string(MetadataSubcommandName)});
  // A plug-in's own children may hold its output open after it was killed.
  cmd.WaitDelay = std::chrono::milliseconds(500);
  auto [out, err] = cmd.Output();
  if (err) {
    // A process killed at the limit also fails with an error of its own, so the context is asked
    // first in order to name the real cause.
    if (ctx.IsDone()) {
      return base::Errorf("no answer within %s", base::FormatDuration(limit));
    }
    return err;
  }
  return out;
}

// The path by which this process was started: the first argument it was given.
std::string originalCommand() {
  auto cmdline = base::ReadFileLimited("/proc/self/cmdline", 1 << 16);
  if (!cmdline) return {};
  // The arguments in this file are separated by NUL bytes, so building the string from c_str keeps
  // just the first one.
  return std::string(cmdline->c_str());
}

// The Result fails only when path cannot be a candidate at all, and one such failure makes
// ListPlugins fail as a whole. Other problems go into p.Err, and p is returned with Name and Path
// filled in.
base::Result<Plugin> newPlugin(const std::string& path, const std::vector<Subcommand>& cmds, base::Duration limit) {
  if (path.empty()) return base::Error::New("plugin candidate path cannot be empty");
  std::string fullname = platform::Base(path);
  if (fullname == ".") return base::Errorf("unable to determine basename of plugin candidate %q", path);
  auto trimmed = trimExeSuffix(fullname);
  if (!trimmed.ok()) return base::Errorf("plugin candidate %q: %w", path, trimmed.error());
  if (!trimmed->starts_with(NamePrefix)) {
    return base::Errorf("plugin candidate %q: does not have %q prefix", path, NamePrefix);
  }
  Plugin p;
  p.Name = trimmed->substr(NamePrefix.size());
  p.Path = path;

  // Compiled once. Initialising a local static is thread-safe, which matters because ListPlugins
  // calls this from the tasks of its group.
  static const auto pattern = base::Regexp::MustCompile(kNamePattern);
  if (!pattern.MatchString(p.Name)) {
    p.Err = newPluginError(base::Sprintf("plugin candidate %q did not match %q", p.Name, kNamePattern));
    return p;
  }
  for (auto& cmd : cmds) {
    // Subcommands annotated as plug-ins are left out of the duplicate tests; otherwise a plug-in
    // already present among the root's commands would clash with its own entry.
    if (auto a = cmd.Annotations.find(std::string(CommandAnnotationPlugin)); a != cmd.Annotations.end() && a->second == "true") {
      continue;
    }
    if (cmd.Name == p.Name) {
      p.Err = newPluginError(base::Sprintf("plugin %q duplicates builtin command", p.Name));
      return p;
    }
    if (std::find(cmd.Aliases.begin(), cmd.Aliases.end(), p.Name) != cmd.Aliases.end()) {
      p.Err = newPluginError(base::Sprintf("plugin %q duplicates an alias of builtin command %q", p.Name, cmd.Name));
      return p;
    }
  }
  auto meta = fetchMetadata(path, limit);
  if (!meta.ok()) {
    p.Err = wrapAsPluginError(meta.error(), "failed to fetch metadata");
    return p;
  }
  // Decoding goes into the Metadata part alone, so a plug-in's output cannot set Name, Path or
  // ShadowedPaths.
  Metadata& m = p;
  if (auto err = base::json::Unmarshal(*meta, m)) {
    p.Err = wrapAsPluginError(err, "invalid metadata");
    return p;
  }
  // A document without a version leaves the field empty and is turned down here too.
  if (p.SchemaVersion != "0.1.0") {
    p.Err = newPluginError(base::Sprintf("plugin SchemaVersion %q is not valid, must be 0.1.0", p.SchemaVersion));
    return p;
  }
  if (p.Vendor.empty()) p.Err = newPluginError("plugin metadata does not define a vendor");
  return p;
}

}  // namespace

base::Result<std::string> Plugin::MarshalJSON() const {
  pluginJSON j;
  static_cast<Metadata&>(j) = *this;
  j.Name = Name;
  j.Path = Path;
  if (Err) j.Err = Err.Message();
  j.ShadowedPaths = ShadowedPaths;
  return base::json::Marshal(j);
}

base::Result<std::string> Plugin::RunHook(const base::Context& ctx, const HookPluginData& data) const {
  auto encoded = base::json::Marshal(data);
  if (!encoded.ok()) return wrapAsPluginError(encoded.error(), "failed to marshall hook data");
  // The plug-in receives three arguments: its own name, the hook subcommand and the data as JSON.
  base::Command cmd(ctx, Path, {Name, std::string(HookSubcommandName), *encoded});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(ReexecEnvvar) + "=" + originalCommand());
  cmd.Env = std::move(env);
  auto [out, err] = cmd.Output();
  if (err) return wrapAsPluginError(err, "failed to execute plugin hook subcommand");
  return out;
}

// Takes bare names and paths with either kind of slash. A dot before the last slash belongs to a
// folder: in "a.b/c" the dot is at 1 and the slash at 3, so there is no extension. "a2.EXE" gives
// "a2".
base::Result<std::string> trimExeSuffix(std::string_view s) {
  size_t slash = s.find_last_of("/\\");
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      !base::EqualFold(s.substr(dot), ".exe")) {
    return base::Errorf("path %q lacks required file extension (.exe)", s);
  }
  return std::string(s.substr(0, dot));
}

bool IsNotFound(const base::Error& err) {
  base::Error e = err;
  if (auto* pe = dynamic_cast<const pluginError*>(err.get())) e = pe->cause;
  return dynamic_cast<const engineclient::errdefs::ErrNotFound*>(e.get()) != nullptr;
}

base::Result<Plugin> GetPlugin(std::string_view name, config::Provider& provider, const std::vector<Subcommand>& root,
                               base::Duration metadataLimit) {
  auto candidates = listPluginCandidates(provider);
  if (!candidates.ok()) return candidates.error();
  auto paths = candidates->find(std::string(name));
  if (paths == candidates->end()) return base::Error(std::make_shared<errPluginNotFound>(std::string(name)));
  auto p = newPlugin(paths->second.front(), root, metadataLimit);
  if (!p.ok()) return p.error();
  // The paths after the first are the shadowed ones. Taking begin() + 1 is valid because a name
  // enters the map only together with a path.
  if (!IsNotFound(p->Err)) p->ShadowedPaths.assign(paths->second.begin() + 1, paths->second.end());
  return p;
}

base::Result<std::vector<Plugin>> ListPlugins(config::Provider& provider, const std::vector<Subcommand>& root,
                                              base::Duration metadataLimit) {
  auto candidates = listPluginCandidates(provider);
  if (!candidates.ok()) return candidates.error();
  std::vector<Plugin> plugins;
  std::mutex mu;
  base::ErrGroup group(base::Context::Background());
  for (auto& [name, paths] : *candidates) {
    group.Go([&, paths = paths]() -> base::Error {
      auto p = newPlugin(paths.front(), root, metadataLimit);
      if (!p.ok()) return p.error();
      if (IsNotFound(p->Err)) return {};
      p->ShadowedPaths.assign(paths.begin() + 1, paths.end());
      // The lock covers just the append, so a plug-in that is slow to answer does not hold up the
      // validation of the others.
      std::lock_guard l(mu);
      plugins.push_back(std::move(*p));
      return {};
    });
  }
  // The tasks write to plugins, so it may be read only after Wait. They finish in no fixed order,
  // hence the sort, which puts a2 before a10.
  if (auto err = group.Wait()) return err;
  std::sort(plugins.begin(), plugins.end(),
            [](const Plugin& a, const Plugin& b) { return context::store::NaturalLess(a.Name, b.Name); });
  return plugins;
}

}  // namespace norvak::cli::plugins::manager
