#include "common/pkg/diagkit/gather/desktop.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>

#include "base/json_any.h"
#include "base/sync.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/kube.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"
#include "platform/filepath.h"
#include "platform/wintools.h"

namespace norvak::diagkit::gather {

const char* const kCLIConfigSchema = R"({
  "000.from": "the command-line configuration file format of the engine's command-line program",
  "configFormat": "", "credHelpers": [""], "credsStore": "", "detachKeys": "", "experimental": "",
  "imagesFormat": "", "networksFormat": "", "nodesFormat": "", "pluginsFormat": "", "pruneFilters": "",
  "psFormat": "", "secretFormat": "", "serviceInspectFormat": "", "servicesFormat": "", "stackOrchestrator": "",
  "statsFormat": "", "tasksFormat": "", "volumesFormat": "",
  "HttpHeaders": {"redacted": "redacted"}, "auths": {"redacted": "redacted"}, "proxies": {"redacted": "redacted"}
})";

namespace {

std::vector<std::string> ListNames(const std::string& dir, base::Error& err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    err = base::PathErrno("open", dir, errno);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A PowerShell single-quoted literal: nothing in the text can end it early.
std::string SingleQuoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

std::string Localpath(std::string_view name) { return paths::UserPaths().LocalDir(name); }
std::string Roaming(std::string_view name) { return paths::UserPaths().GroupDir(name); }

}  // namespace

base::Result<std::string> NorvakCLIPlugins() {
  const char* pf = ::getenv("PROGRAMFILES");
  if (pf == nullptr || *pf == '\0') return base::Error::New("unable to get 'PROGRAMFILES'");
  return platform::Join(pf, "Norvak", "cli-plugins");
}

std::string DesktopDiagInfo::JSON() const {
  base::json::Any o = base::json::Any::object();
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &ID},
      {"date", &Date},
      {"os", &OS},
      {"os_label", &OSLabel},
      {"app_version", &AppVersion},
      {"app_channel", &AppChannel},
      {"build_number", &BuildNumber},
      {"engine_version", &EngineVersion},
      {"compose_version", &ComposeVersion},
      {"kubernetes_version", &KubernetesVersion},
      {"credhelper_version", &CredHelperVersion},
      {"quarlen_version", &QuarlenVersion}};
  // Members in declaration order, as the record is written.
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (value->empty()) continue;
    auto v = base::json::Marshal(*value);
    out += std::string(first ? "" : ",\n") + "  \"" + key + "\": " + (v.ok() ? v.value() : "\"\"");
    first = false;
  }
  return first ? "{}\n" : out + "\n}\n";
}

std::string DesktopDiagInfo::String() const { return JSON(); }

void DesktopDiagInfo::Gather(const base::Context&, ArchiveWriter& w) {
  if (Date.empty()) Date = TimeText(base::Now(), true);
  {
    const auto log = Log("collectInfo");
    const char* source = "Get-CimInstance Win32_OperatingSystem";
    auto out = Pwsh("Get-CimInstance Win32_OperatingSystem | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json");
    if (!out.ok()) {
      log.Warnf("Could not get OS info: %v", out.error());
    } else {
      base::json::Any doc = base::json::Any::parse(out.value(), nullptr, false);
      if (doc.is_discarded()) {
        log.Warnf("cannot unmarshal: %v", base::Error::New("invalid JSON"));
      } else if (doc.is_object()) {
        std::map<std::string, base::json::Any> m;
        for (auto it = doc.begin(); it != doc.end(); ++it) m[it.key()] = it.value();
        std::string caption = getValue(m, "Caption", source);
        const std::string version = getValue(m, "Version", source);
        const std::string build = getValue(m, "BuildNumber", source);
        if (caption.starts_with("Microsoft")) caption = caption.substr(9);
        OS = std::string(base::TrimSpace(caption)) + " " + version;
        OSLabel = "win/" + build;
      }
    }
  }
  {
    auto v = version::Load();
    if (!v.ok()) {
      Log("getComponentVersions").Warnf("Could not load version information from bundle: %v", v.error());
    } else if (v.value()) {
      AppVersion = v.value()->AppVersion;
      AppChannel = v.value()->Channel;
      BuildNumber = v.value()->BuildNumber;
      EngineVersion = v.value()->EngineVersion;
      ComposeVersion = v.value()->ComposeVersion;
      KubernetesVersion = v.value()->KubernetesVersion;
      CredHelperVersion = v.value()->CredentialHelpersVersion;
    }
  }
  w.WriteString(JSON(), "info.json");
}

void appLogs::Gather(const base::Context& ctx, ArchiveWriter& w) {
  const auto log = Log("appLogs");
  auto programData = paths::ProgramData("NorvakDesktop");
  if (!programData.ok()) {
    log.Warnf("Could not find the program data directory: %v", programData.error());
  } else {
    base::Error err;
    auto names = ListNames(programData.value(), err);
    if (err) {
      log.Warnf("Could not read directory: %v", err);
    } else {
      for (const auto& n : names) {
        if (n.ends_with(".txt")) File("logs", platform::Join(programData.value(), n)).Gather(ctx, w);
      }
    }
  }
  auto local = paths::LocalAppData();
  if (!local.ok()) {
    log.Warnf("Could not find log directory: %v", local.error());
    return;
  }
  base::Error err;
  auto names = ListNames(local.value(), err);
  if (err) {
    log.Warnf("Could not read directory: %v", err);
    return;
  }
  for (const auto& n : names) {
    if (n.starts_with("install-log")) File("logs", platform::Join(local.value(), n)).Gather(ctx, w);
  }
}

void appACLs::Gather(const base::Context&, ArchiveWriter& w) {
  const auto log = Log("appACLs");
  auto dir = paths::ProgramData("NorvakDesktop");
  if (!dir.ok()) {
    log.Warnf("Could not find the program data directory: %v", dir.error());
    return;
  }
  auto out = Pwsh("$(Get-Acl " + SingleQuoted(dir.value()) + ").access | ConvertTo-json -Depth 1");
  if (!out.ok()) {
    log.Warnf("Could not get ACL info: %v", out.error());
    return;
  }
  w.WriteString(out.value(), "acl.json");
}

std::vector<std::string> allpipes() {
  const auto sockets = paths::HostServiceSockets();
  auto named = [](const std::string& path) { return path; };
  return {PipePath("norvakHttpProxyControl"),
          PipePath("norvakAPIProxyControl"),
          PipePath("norvakWindowsAPIProxyControl"),
          named(sockets.BackendNative()),
          PipePath("norvakDesktopLinuxEngine"),
          PipePath("norvakDesktopWindowsEngine"),
          sockets.NorvakCLI(false),
          PipePath("norvak_engine_linux"),
          PipePath("norvakTunnelryDiagnostics"),
          PipePath("norvakTunnelryPcap"),
          PipePath("norvakLifecycleServer"),
          PipePath("norvakWsl2BootstrapExposePorts"),
          named(sockets.Backend()),
          PipePath("norvakDiagnosticd")};
}

void pipeSDDLs::Gather(const base::Context& ctx, ArchiveWriter& w) {
  auto [limited, cancel] = base::WithTimeout(ctx, 5s);
  base::ScopedCancel release(cancel);
  std::vector<base::Task> tasks;
  for (const auto& path : allpipes()) {
    tasks.emplace_back("pipe-sddl", [&, path, c = limited] {
      const size_t cut = path.find_last_of("\\/");
      const std::string pipe = cut == std::string::npos ? path : path.substr(cut + 1);
      auto sddl = platform::PipeSecurityDescriptor(c, path);
      if (sddl.ok()) {
        w.WriteString(sddl.value(), "named-pipes/" + pipe + ".sddl.txt");
      } else {
        w.WriteString(sddl.error().Message(), "named-pipes/" + pipe + ".err.txt");
      }
    });
  }
  for (auto& t : tasks) t.Join();
}

Gatherers desktopGatherers() {
  Gatherers out{std::make_shared<appLogs>(), std::make_shared<appACLs>(), std::make_shared<pipeSDDLs>()};
  auto roaming = paths::AppData();
  std::vector<std::string> dirs{paths::Home(".norvak")};
  if (roaming.ok()) {
    out.push_back(std::make_shared<Directory>("app/config", roaming.value()));
    dirs.push_back(roaming.value());
  } else {
    Log("desktopGather").Warnf("Cannot find config data: %v", roaming.error());
  }
  dirs = appendDir(dirs, [] { return paths::InstallPaths().Dir(); }, "App");
  dirs = appendDir(dirs, [] { return paths::LocalAppData(); }, "LocalAppData");
  dirs = appendDir(dirs, [] { return paths::ProgramData("NorvakDesktop"); }, "ProgramData");
  dirs = appendDir(dirs, NorvakCLIPlugins, "CliPlugins");
  out.push_back(std::make_shared<DirectoryList>("app/filelist.txt", dirs));
  out.push_back(std::make_shared<RedactedJSONFile>("norvak/", paths::Home(".norvak", "config.json"), kCLIConfigSchema));
  out.push_back(std::make_shared<File>("norvak/", paths::Home(".norvak", "daemon.json")));
  out.push_back(std::make_shared<File>("norvak/", Roaming("settings-store.json")));
  out.push_back(std::make_shared<File>("norvak/", paths::Home(".norvak", "canary.json")));
  out.push_back(std::make_shared<File>("norvak/", paths::Home(".norvak", "features.json")));
  auto panicLog = paths::ProgramData("Norvak", "panic.log");
  out.push_back(std::make_shared<File>("app/", panicLog.ok() ? panicLog.value() : ""));
  out.push_back(std::make_shared<File>("wsl", paths::Home(".wslconfig")));
  return out;
}

Gatherers DesktopItems() {
  Gatherers out;
  const auto mode = paths::CurrentMode();
  if (mode == paths::ModeHost || mode == paths::ModeIntegrationTests) {
    auto machine = [](std::string_view name) {
      auto p = paths::ProgramData("NorvakDesktop", name);
      return p.ok() ? p.value() : std::string();
    };
    out = {std::make_shared<Directory>("log/vm", paths::VMLogDir()),
           std::make_shared<Directory>("log/host", paths::HostLogDir()),
           std::make_shared<File>("app/", Localpath("backend.error.json")),
           std::make_shared<File>("app/", Localpath("installer.error.json")),
           std::make_shared<File>("app/", Localpath("hypervisor.error.json")),
           std::make_shared<File>("app/", Roaming("features-overrides.json")),
           std::make_shared<File>("app/", Roaming("unleash-repo-schema-v1-Norvak Desktop.json")),
           std::make_shared<File>("app/", machine("registry.json")),
           std::make_shared<File>("app/", machine("access.json")),
           std::make_shared<File>("app/", machine("admin-settings.json")),
           std::make_shared<File>("app/", machine("install-settings.json")),
           std::make_shared<File>("app/", Roaming("vetgate-state.json")),
           std::make_shared<File>("app/", Roaming("auth-token-family-creation-time.txt"))};
    Append(out, desktopKube());
  }
  Append(out, desktopGatherers());
  return out;
}

Gatherers DesktopDiagItems(const std::string& id) {
  auto info = std::make_shared<DesktopDiagInfo>();
  info->ID = id;
  info->Date = TimeText(base::Now(), true);
  Gatherers out{info};
  Append(out, KubeNamespace("norvak-desktop", "norvak"));
  Append(out, KubeNamespace("norvak-desktop", "kube-system"));
  return out;
}

}  // namespace norvak::diagkit::gather
