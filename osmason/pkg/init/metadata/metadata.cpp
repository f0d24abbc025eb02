/*
 * Turns the host's answers into the VM's run configuration files and the engine's daemon.json.
 * Each getter goes through its own Kept slot, so the writers can ask repeatedly while a successful
 * answer costs one request. WriteRunConfig fetches side by side, checks the errors, then writes;
 * WriteDaemonJSON merges the user's configuration through OverwriteDaemonConfiguration.
 * WriteRunConfig has to run first, because the merge reads the isolation flag back from the
 * sealcell/enabled file it leaves under root_.
 */
#include "osmason/pkg/init/metadata/metadata.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::metadata {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;  // objects keep their keys sorted, as the written file wants

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("metadata"));
  return *log;
}

// The internal registry proxy's name and the engine's key for IPv6 on its default bridge.
constexpr const char* kRegistryProxy = "registry.norvak.internal:5555";
constexpr const char* kBridgeIPv6 = "com.norvak.network.enable_ipv6";

base::Error WriteFileTo(const std::string& content, const std::string& path, mode_t mode = 0644) {
  std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Wrap(base::Error::New(ec.message()), "while creating " + dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Wrap(base::PathErrno("open", path, errno), "while writing " + path);
  ssize_t n = ::write(fd, content.data(), content.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) return base::Wrap(base::PathErrno("write", path, e), "while writing " + path);
  return {};
}

void MergeStringToList(json& cfg, const std::string& key, const std::vector<std::string>& texts) {
  json out = json::array();
  for (const auto& t : texts) out.push_back(t);
  if (cfg.contains(key) && cfg[key].is_array()) {
    for (const auto& v : cfg[key]) {
      if (!v.is_string()) continue;
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  cfg[key] = out;
}

// With null_too an explicit null counts as missing and gets the default; without it, null is the
// user's choice and stays.
bool Absent(const json& cfg, const std::string& key, bool null_too) {
  return !cfg.contains(key) || (null_too && cfg[key].is_null());
}

// Returns a pointer into cfg for the caller to write through, creating the object when the key is
// missing or null. Any other type is an error, so {"features":3} fails the whole merge.
base::Result<json*> ObjectAt(json& cfg, const std::string& key) {
  if (Absent(cfg, key, true)) cfg[key] = json::object();
  if (!cfg[key].is_object()) return base::Errorf("%q holds a value that is not an object", key);
  return &cfg[key];
}

// Unlike ObjectAt, this replaces a runtimes value of the wrong type. The user's other runtimes
// stay; one of the same name is overwritten.
void AddRuntime(json& cfg, const std::string& name, const std::string& path) {
  if (!cfg.contains("runtimes") || !cfg["runtimes"].is_object()) cfg["runtimes"] = json::object();
  cfg["runtimes"][name] = json{{"path", path}};
}

}  // namespace

base::Result<std::string> HostAddress(std::string_view cidr, int n) {
  auto slash = cidr.find('/');
  std::string ip(cidr.substr(0, slash));
  in_addr a{};
  if (slash == std::string_view::npos || cidr.substr(slash + 1) != "24" || ::inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    return base::Errorf("invalid CIDR address: %s", cidr);
  }
  uint32_t base_addr = ntohl(a.s_addr) & 0xffffff00u;
  a.s_addr = htonl(base_addr | static_cast<uint32_t>(n));
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return std::string(buf);
}

base::Result<std::string> FileSharingMode(const std::string& os, const FlatSettings& s) {
  if (os == "linux") return std::string("virtiofs");
  if (os == "darwin") {
    // VirtioFS under the virtualization framework needs both switches; the framework alone falls
    // through to the next line.
    if (s.UseLibkrun || (s.UseVirtualizationFramework && s.UseVirtualizationFrameworkVirtioFS)) return std::string("virtiofs");
    return std::string(s.UseGrpcfuse ? "grpcfuse" : "hostfold");
  }
  if (os == "windows") {
    if (s.UseWindowsContainers) return std::string("windowsNorvakd");
    if (s.WslEngineEnabled && !s.WslEnableGrpcfuse) return std::string("wsl2builtin");
    return std::string("grpcfuse");
  }
  return base::Error::New("unknown hostOS: " + os);
}

// Lists and objects are merged, defaults fill only what the user left out, and the keys the VM
// depends on are overwritten. An error returns no text, so callers never see a half-merged
// configuration.
base::Result<std::string> OverwriteDaemonConfiguration(std::string_view user_json, const FlatSettings& s,
                                                       const MergeInputs& in) {
  // With exceptions off, malformed or empty text yields a discarded value instead of a throw.
  json cfg = json::parse(user_json, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) return base::Error::New("the engine configuration is not a JSON object");
  MergeStringToList(cfg, "hosts", in.hosts);
  if (s.UseContainerdSnapshotter) {
    auto f = ObjectAt(cfg, "features");
    if (!f) return f.error();
    (**f)["containerd-snapshotter"] = true;
    // Null counts as unset here, while a driver such as vfs stays.
    if (Absent(cfg, "storage-driver", true)) cfg["storage-driver"] = s.DefaultSnapshotter;
  }
  if (s.IpV6Only) {
    cfg["ipv6"] = true;
    if (Absent(cfg, "fixed-cidr-v6", false)) cfg["fixed-cidr-v6"] = "fdc4:f303:1312::/64";
    auto opts = ObjectAt(cfg, "default-network-opts");
    if (!opts) return opts.error();
    // Each level is created or checked in turn. The value set below is the text "true", not a JSON
    // boolean.
    auto bridge = ObjectAt(**opts, "bridge");
    if (!bridge) return bridge.error();
    (**bridge)[kBridgeIPv6] = "true";
  }
  if (Absent(cfg, "userland-proxy", false)) cfg["userland-proxy"] = false;
  MergeStringToList(cfg, "insecure-registries", {kRegistryProxy});
  if (Absent(cfg, "seccomp-profile", false)) cfg["seccomp-profile"] = "unconfined";
  // The snapshotter branch may have made this object already; then both flags end up side by side
  // in it.
  auto f = ObjectAt(cfg, "features");
  if (!f) return f.error();
  (**f)["cdi"] = true;
  if (in.wsl2) AddRuntime(cfg, "nvidia", "nvidia-container-runtime");
  if (in.sealcell) {
    AddRuntime(cfg, "stockade-runc", "/usr/bin/stockade-runc");
    // Both keys are replaced whole, including anything else the user had under builder.
    cfg["default-runtime"] = "stockade-runc";
    cfg["builder"] = json{{"entitlements", json{{"network-host", false}, {"security-insecure", false}}}};
  }
  // Presence alone decides: eth0 is not queried when the user gave a value.
  if (cfg.contains("mtu")) {
    Log().Infof("respecting user's norvak MTU: %v", cfg["mtu"].dump());
  } else {
    // Calling an empty std::function would throw, so a missing callback becomes an ordinary error.
    auto mtu = in.eth0_mtu ? in.eth0_mtu() : base::Result<int>(base::Error::New("no eth0"));
    if (!mtu) return base::Wrap(base::Wrap(mtu.error(), "getting eth0 link"), "adding MTU");
    cfg["mtu"] = *mtu;
    Log().Infof("setting norvak MTU to the same as eth0: %d", *mtu);
  }
  if (cfg.contains("proxies")) {
    Log().Infof(
        "Found proxy configuration: %v in Norvak Engine settings. This is ignored. Refer to Norvak Desktop "
        "documentation for configuring proxy",
        cfg["proxies"].dump());
    cfg.erase("proxies");
  }
  // Indent -1 gives one compact line; the replace handler puts U+FFFD for invalid UTF-8, where the
  // default would throw.
  return cfg.dump(-1, ' ', false, json::error_handler_t::replace);
}

Metadata::Metadata(std::shared_ptr<Host> host, std::string root, std::function<base::Result<int>()> eth0_mtu)
    : host_(std::move(host)), root_(std::move(root)), eth0_mtu_(std::move(eth0_mtu)) {}

base::Result<FlatSettings> Metadata::GetSettings(const base::Context& ctx) {
  // Parsing is part of the fetch, so a body that does not parse is not kept either.
  return settings_.Get([&]() -> base::Result<FlatSettings> {
    auto body = host_->FlatSettingsJSON(ctx);
    if (!body) return body.error();
    FlatSettings s;
    if (auto err = base::json::Unmarshal(*body, s)) return err;
    return s;
  });
}

base::Result<HostInfo> Metadata::GetHostInfo(const base::Context& ctx) {
  return info_.Get([&] { return host_->SystemInfo(ctx); });
}

base::Result<TelemetryConfig> Metadata::GetTelemetryConfig(const base::Context& ctx) {
  return telemetry_.Get([&] { return host_->Telemetry(ctx); });
}

// No file is written until settings, host info and telemetry have arrived. A failure during the
// writes leaves the earlier files in place.
base::Error Metadata::WriteRunConfig(const base::Context& ctx, bool wsl2) {
  std::string dir = root_ + "/run/config";
  Log().Infof("writing metadata to %s", "/run/config");
  // The three answers are independent: asked for at once, they cost the VM's start one round
  // trip to the host instead of three. The user's engine configuration, which the engine's
  // file written next merges, is asked for beside them; its failure is the engine file's, and
  // that write asks again.
  std::optional<base::Result<HostInfo>> infoFetched;
  std::optional<base::Result<TelemetryConfig>> telFetched;
  // Each task fills only its own optional, which is read after the Join, so no lock is needed.
  base::Task infoFetch("metadata host info", [&] { infoFetched = GetHostInfo(ctx); });
  base::Task telFetch("metadata telemetry", [&] { telFetched = GetTelemetryConfig(ctx); });
  base::Task userFetch("metadata daemon.json", [&] { GetUserDaemonJSON(ctx).IgnoreError(); });
  auto s = GetSettings(ctx);
  // The joins come before the first return because the tasks hold references to ctx and to locals
  // of this function.
  infoFetch.Join();
  telFetch.Join();
  userFetch.Join();
  if (!s) return s.error();
  auto& info = *infoFetched;
  if (!info) return info.error();
  auto& tel = *telFetched;
  if (!tel) return tel.error();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Wrap(base::Error::New(ec.message()), "while creating /run/config");
  auto addr = [&](int n, const char* what) -> base::Result<std::string> {
    auto a = HostAddress(s->TunnelryCIDR, n);
    if (!a) return base::Wrap(a.error(), what);
    return a;
  };
  // Computed ahead of the table because resolv.conf embeds it; a bad TunnelryCIDR thus fails
  // before the first file is written.
  auto dns = addr(7, "computing the DNS IP");
  if (!dns) return dns.error();
  auto mode = FileSharingMode(info->OS, *s);
  if (!mode) return mode.error();
  struct File {
    std::string name;
    std::function<base::Result<std::string>()> content;
  };
  // Wraps a ready value as a producer, so fixed texts and computed addresses share one table.
  auto text = [](std::string v) { return [v] { return base::Result<std::string>(v); }; };
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  std::vector<File> files = {
      {"net/type", text(s->NetworkType)},
      {"/run/resolvconf/resolv.conf",
       text("# DNS requests are forwarded to the host. DHCP DNS options are ignored.\nnameserver " + *dns + "\n")},
      {"net/services", [&] { return addr(7, "computing the Services IP"); }},
      {"net/services-root", [&] { return addr(6, "computing the VM IP"); }},
      {"net/norvak", [&] { return addr(3, "computing the Norvak IP"); }},
      {"net/norvak-root", [&] { return addr(5, "computing the norvak IP in the root namespace"); }},
      {"net/tunnelry-cidr", text(s->TunnelryCIDR)},
      {"net/host", [&] { return addr(254, "computing the Host IP"); }},
      {"filesharing/mode", text(*mode)},
      {"filesharing/userNsIDShift", text(info->OS == "linux" ? "yes" : "no")},
      {"userId", text(tel->UserID)},
      {"otel/enabled", text(tf(tel->Enabled))},
      {"wsl", text(tf(wsl2))},
      {"sealcell/enabled", text(tf(s->ContainerIsolation))},
      {"norvak/useSnapshotter", text(tf(s->UseContainerdSnapshotter))},
  };
  for (const auto& f : files) {
    if (f.name == "userId" && tel->UserID.empty()) continue;
    auto c = f.content();
    if (!c) return c.error();
    // A leading slash means relative to root_: with root_ = /tmp/x, net/type lands in
    // /tmp/x/run/config/net/type, but /run/resolvconf/resolv.conf in
    // /tmp/x/run/resolvconf/resolv.conf.
    std::string path = f.name.starts_with("/") ? root_ + f.name : dir + "/" + f.name;
    if (auto err = WriteFileTo(*c, path)) return err;
  }
  return {};
}

base::Result<std::string> Metadata::GetUserDaemonJSON(const base::Context& ctx) {
  return user_daemon_.Get([&] { return host_->DaemonJSON(ctx); });
}

base::Result<std::string> Metadata::GetDaemonJSON(const base::Context& ctx, bool wsl2) {
  // Once a merge succeeds its text is kept, and later wsl2 arguments or flag changes have no
  // effect. The getters called inside lock other Kept slots; calling GetDaemonJSON here would lock
  // the same mutex twice.
  return daemon_.Get([&]() -> base::Result<std::string> {
    auto user = GetUserDaemonJSON(ctx);
    if (!user) return base::Wrap(user.error(), "fetching daemon.json from the host");
    auto s = GetSettings(ctx);
    if (!s) return base::Wrap(base::Wrap(s.error(), "getting settings"), "adding hosts to daemon.json");
    // If the file is missing, getline leaves flag empty and isolation counts as off.
    std::ifstream sealcell(root_ + "/run/config/sealcell/enabled");
    std::string flag;
    std::getline(sealcell, flag);
    auto merged = OverwriteDaemonConfiguration(*user, *s, {{"fd://"}, wsl2, flag == "true", eth0_mtu_});
    if (!merged) return base::Wrap(merged.error(), "adding hosts to daemon.json");
    return merged;
  });
}

base::Error Metadata::WriteDaemonJSON(const base::Context& ctx, bool wsl2) {
  auto cfg = GetDaemonJSON(ctx, wsl2);
  if (!cfg) return cfg.error();
  std::string dir = root_ + "/run/config/norvak";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %w", dir, base::Error::New(ec.message()));
  ::chmod(dir.c_str(), 0700);
  // The engine's configuration may carry registry credentials: readable by root only.
  if (auto err = WriteFileTo(*cfg, dir + "/daemon.json", 0600)) {
    return base::Errorf("writing %s file %s: %w", "daemon.json", dir + "/daemon.json", err);
  }
  return {};
}

}  // namespace norvak::osmason::init::metadata
