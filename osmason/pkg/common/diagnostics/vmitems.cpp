#include "osmason/pkg/common/diagnostics/vmitems.h"

#include <sys/utsname.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/diagkit/gather/gather.h"
#include "common/pkg/diagkit/gather/system.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::osmason::common::diagnostics {
namespace {

using namespace std::chrono_literals;
using gather::Cmd;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::shared_ptr<gather::File> file(const Settings& s, std::string prefix, const std::string& path) {
  return std::make_shared<gather::File>(std::move(prefix), s.root + path);
}

uint64_t kilobytes(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.ends_with(" kB")) v.remove_suffix(3);
  uint64_t n = 0;
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10 / 1024) return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n * 1024;
}

std::string utcText(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return out;
}

}  // namespace

OSRelease parseOSRelease(std::string_view text) {
  OSRelease r;
  bool name = false, version = false;
  for (const auto& line : base::Split(text, "\n")) {
    auto parts = base::Split(line, "=");
    if (parts.size() != 2) continue;
    const std::string key(base::TrimSpace(parts[0]));
    const std::string value(base::Trim(parts[1], " \""));
    if (key == "NAME") {
      r.name = value;
      name = true;
    } else if (key == "VERSION") {
      r.version = value;
      version = true;
    }
  }
  r.complete = name && version;
  return r;
}

void parseLSBRelease(std::string_view text, OSRelease& into) {
  for (const auto& line : base::Split(text, "\n")) {
    auto parts = base::Split(line, ":");
    if (parts.size() < 2) continue;
    const auto key = base::TrimSpace(parts[0]);
    if (key == "Distributor ID") into.name = std::string(base::TrimSpace(parts[1]));
    if (key == "Release") into.version = std::string(base::TrimSpace(parts[1]));
  }
}

int64_t parseBootTime(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    auto fields = base::Split(line, " ");
    if (fields.size() < 2 || fields[0] != "btime") continue;
    int64_t n = 0;
    if (fields[1].empty() || fields[1].size() > 18) return -1;
    for (char c : fields[1]) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

MemInfo parseMemInfo(std::string_view text) {
  MemInfo m;
  for (const auto& line : base::Split(text, "\n")) {
    auto parts = base::Split(line, ":");
    if (parts.size() < 2) continue;
    const auto key = base::TrimSpace(parts[0]);
    if (key == "MemTotal") m.total = kilobytes(parts[1]);
    if (key == "MemFree") m.free = kilobytes(parts[1]);
  }
  return m;
}

CPUInfo parseCPUInfo(std::string_view text) {
  CPUInfo c;
  for (const auto& line : base::Split(text, "\n")) {
    auto parts = base::Split(line, ":");
    if (parts.size() < 2) continue;
    const std::string key(base::TrimSpace(parts[0]));
    const std::string value(base::TrimSpace(parts[1]));
    if (key == "flags") c.flags = base::Split(value, " ");
    if (key == "model") c.model = value;
    if (key == "stepping") c.stepping = value;
    if (key == "processor") c.threads++;
    if (key == "cpu family") c.family = value;
    if (key == "model name") c.name = value;
  }
  return c;
}

std::string HostHypervisor(const std::string& root) {
  if (auto t = readFile(root + "/sys/hypervisor/type")) {
    // The kernel ends the file with a line end.
    const std::string key(base::TrimSpace(*t));
    static const std::vector<std::pair<std::string, std::string>> kKeys = {
        {"vmware", "vmware"}, {"microsoft", "hyper-v"}, {"parallels", "parallels"}, {"qemu", "qemu"},
        {"bhyve", "bhyve"},   {"xhyve", "xhyve"},       {"xen", "xen"}};
    for (const auto& [k, v] : kKeys) {
      if (key == k) return v;
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(root + "/sys/bus/vmbus", ec)) return "hyper-v";
  if (std::filesystem::exists(root + "/proc/xen", ec)) return "xen";
  if (auto cpu = readFile(root + "/proc/cpuinfo")) {
    if (base::Contains(*cpu, "QEMU Virtual CPU") || base::Contains(*cpu, "KVM processor")) return "qemu";
  }
  return "unknown";
}

void systemInfo::Gather(const base::Context& ctx, gather::ArchiveWriter& w) {
  const base::Time now = base::Now();
  const int64_t unix = base::UnixNano(now) / 1000000000;
  OSRelease os;
  if (auto alpine = readFile(s_.root + "/etc/alpine-release")) {
    os.name = "Alpine";
    os.version = std::string(base::TrimSpace(*alpine));
  } else {
    if (auto text = readFile(s_.root + "/etc/os-release")) os = parseOSRelease(*text);
    if (!os.complete) {
      auto lsb = Cmd("system/lsb_release", "lsb_release", {"-a"});
      lsb->Gather(ctx, w);
      parseLSBRelease(lsb->stdout_, os);
    }
  }
  auto uname = Cmd("system/uname-r", "uname", {"-r"});
  uname->Gather(ctx, w);
  const int64_t boot = [&] {
    auto stat = readFile(s_.root + "/proc/stat");
    return stat ? parseBootTime(*stat) : -1;
  }();
  auto mem = Cmd("system/meminfo", "cat", {s_.root + "/proc/meminfo"});
  mem->Gather(ctx, w);
  const MemInfo m = parseMemInfo(mem->stdout_);
  auto cpu = Cmd("system/cpuinfo", "cat", {s_.root + "/proc/cpuinfo"});
  cpu->Gather(ctx, w);
  const CPUInfo c = parseCPUInfo(cpu->stdout_);
  base::json::Any flags = base::json::Any::array();
  for (const auto& f : c.flags) flags.push_back(f);
  // Written in the record's own member order, not sorted.
  std::string out = "{\n";
  auto add = [&](const char* key, const base::json::Any& v, bool last = false) {
    out += std::string("  \"") + key + "\": " + v.dump() + (last ? "\n" : ",\n");
  };
  add("date_local", gather::TimeText(now, false));
  add("date_utc", gather::TimeText(now, true));
  add("date_unix", unix);
  add("os_arch", "amd64");
  add("os_name", "linux");
  add("os_variant", os.name);
  add("os_version", os.version);
  add("os_kernel_version", std::string(base::TrimSpace(uname->stdout_)));
  add("os_build_number", "");
  add("time_boot", boot < 0 ? "" : utcText(boot));
  add("time_up_seconds", boot < 0 ? 0 : unix - boot);
  add("hypervisor_status", "");
  add("virt_system", HostHypervisor(s_.root));
  add("mem_total", m.total);
  add("mem_free", m.free);
  add("cpu_cores", 0);
  add("cpu_threads", c.threads);
  add("cpu_family", c.family);
  add("cpu_model", c.model);
  add("cpu_stepping", c.stepping);
  add("cpu_name", c.name);
  add("cpu_flags", c.flags.empty() ? base::json::Any(nullptr) : flags, true);
  w.WriteString(out + "}\n", "system.json");
}

gather::Gatherers systemLinux(const Settings& s) {
  return {Cmd("system/uname", "uname", {"-a"}),
          Cmd("system/ps", "ps", {"uax"}),
          Cmd("system/top", "top", {"-n1"}),
          Cmd("dmesg", "dmesg"),
          Cmd("system/mount", "mount"),
          Cmd("system/df", "df", {"-h"}),
          Cmd("system/user-id", "id"),
          Cmd("var/ls-var", "ls", {"-l", s.root + "/var"}),
          file(s, "", "/var/log/messages"),
          file(s, "system/", "/etc/sysctl.conf"),
          Cmd("system/sysctl", "sysctl", {"-a"}),
          Cmd("system/adjtimex", "/sbin/adjtimex", {"-p"}),
          Cmd("clocksource0/available_clocksource", "cat",
              {s.root + "/sys/devices/system/clocksource/clocksource0/available_clocksource"}),
          Cmd("clocksource0/current_clocksource", "cat",
              {s.root + "/sys/devices/system/clocksource/clocksource0/current_clocksource"})};
}

gather::Gatherers networkLinux(const Settings& s, std::shared_ptr<gather::sharedTimeout> budget) {
  // A plain transport: the probe asks whether the registry answers without any proxy.
  auto plain = std::make_shared<httpclient::Transport>();
  return {Cmd("network/ifconfig", "ifconfig", {"-a"}),
          Cmd("network/ip-addr", "ip", {"addr"}),
          Cmd("network/ip-route", "ip", {"route"}),
          Cmd("network/ip-tunnel", "ip", {"tunnel"}),
          // By its path: the bare name is the host's stand-in for the Windows tool.
          Cmd("network/netstat", "/bin/netstat", {"-tulpn"}),
          Cmd("network/brctl", "brctl", {"show"}),
          Cmd("network/nslookup-norvak", "nslookup", {s.registryHost})->WithRetries(5),
          Cmd("network/nslookup-norvak-goog", "nslookup", {s.registryHost, s.publicDNS})->WithRetries(5),
          std::make_shared<gather::HTTPGET>("network/http-norvak", plain, s.registryHost, "/", std::move(budget)),
          file(s, "network/", "/etc/resolv.conf"),
          file(s, "network/", "/etc/network/interfaces"),
          file(s, "network/", "/etc/hosts")};
}

gather::Gatherers NorvakItems(const Settings& s) {
  auto budget = std::make_shared<gather::sharedTimeout>(5s);
  auto probe = [&](const char* base, const char* path) {
    return std::make_shared<gather::HTTPGET>(base, gather::SocketTransport(s.engineSocket), "localhost", path, budget);
  };
  return {probe("norvak/version", "/v1.43/version"),
          probe("norvak/info", "/v1.43/info"),
          probe("norvak/ps", "/v1.43/containers/json?all=1"),
          probe("norvak/nodes", "/v1.43/nodes"),
          probe("norvak/services", "/v1.43/services"),
          probe("norvak/networks", "/v1.43/networks"),
          Cmd("norvak/ls-var-lib", "ls", {"-l", s.root + "/var/lib"}),
          Cmd("norvak/ls-var-norvak", "ls", {"-l", s.root + "/var/lib/norvak"}),
          file(s, "norvak/", "/var/log/norvak.log"),
          file(s, "norvak/", "/var/lib/norvak/volumes/metadata.db"),
          file(s, "norvak/", "/var/lib/norvak/network/files/local-kv.db"),
          std::make_shared<kubeNamespaceContainerDetails>("kube-system", s.engineSocket),
          std::make_shared<kubeNamespaceContainerDetails>("norvak", s.engineSocket)};
}

gather::Gatherers desktopGatherers(const Settings& s) {
  gather::Gatherers out{Cmd("network/netstat-services", "nsenter", {"-n/run/netns/services", "netstat", "-nltp"})};
  for (const char* name : {"sa.key", "sa.pub", "apiserver.crt", "apiserver.key", "ca.crt", "ca.key",
                           "apiserver-kubelet-client.crt", "apiserver-kubelet-client.key"}) {
    const std::string path = s.pkiDir + "/" + name;
    // The archive reaches whoever can open the socket, before the host redacts anything: the
    // cluster's private keys leave the VM redacted already.
    if (std::string_view(name).ends_with(".key")) {
      out.push_back(std::make_shared<redactedKeyFile>("pki/", path));
    } else {
      out.push_back(std::make_shared<gather::File>("pki/", path));
    }
  }
  return out;
}

void redactedKeyFile::Gather(const base::Context&, gather::ArchiveWriter& w) {
  if (!file_.canInclude(gather::Log())) return;
  auto content = readFile(file_.Name);
  if (!content) {
    gather::Log().Warnf("%s not included", file_.Name);
    return;
  }
  const std::string redacted = obfuscate::RedactPrivateKeys(*content);
  w.WriteString(redacted.empty() ? "<REDACTED>\n" : redacted, file_.target());
}

void kubeNamespaceContainerDetails::Gather(const base::Context& ctx, gather::ArchiveWriter& w) {
  auto log = gather::Log();
  log.Infof("Gathering kubernetes containers details for namespace %s", namespace_);
  httpclient::Client client{gather::SocketTransport(socket_)};
  auto get = [&](const std::string& path) -> base::Result<std::string> {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", "http://localhost" + path);
    if (!req.ok()) return req.error();
    (*req)->Header.Set("User-Agent", "Norvak-Desktop-VM");
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = httpclient::ReadAll(*(*resp)->Body);
    (*resp)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
    if (!body.ok()) return body.error();
    if ((*resp)->StatusCode != 200) return base::Errorf("Error response from daemon: %s", base::TrimSpace(*body));
    return body;
  };
  base::json::Any filters{{"label", base::json::Any::array({"io.kubernetes.norvak.type=container",
                                                            "io.kubernetes.pod.namespace=" + namespace_})}};
  auto listed = get("/v1.43/containers/json?all=1&filters=" + base::QueryEscape(filters.dump()));
  if (!listed.ok()) {
    log.Warnf("kube-namespace container details failed with: %s", listed.error());
    return;
  }
  base::json::Any containers;
  if (auto err = base::json::Unmarshal(*listed, containers); err || !containers.is_array()) {
    log.Warnf("kube-namespace container details failed with: %s", err ? err : base::Error::New("not a list"));
    return;
  }
  for (const auto& c : containers) {
    if (!c.is_object() || !c.contains("Id") || !c["Id"].is_string()) continue;
    const std::string id = c["Id"].get<std::string>();
    // An identifier is hexadecimal: anything else would change the path asked for.
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    auto inspected = get("/v1.43/containers/" + id + "/json");
    if (!inspected.ok()) {
      log.Warnf("cannot inspect container %s: %s", id, inspected.error());
      continue;
    }
    base::json::Any info;
    if (auto err = base::json::Unmarshal(*inspected, info)) {
      log.Warnf("cannot json encode container info %s: %s", id, err);
      continue;
    }
    w.WriteString(info.dump(2), base::Sprintf("%skube-containers-%s/%s.json", "norvak/", namespace_, id));
    auto logs = get("/v1.43/containers/" + id + "/logs?stdout=1&stderr=1&timestamps=1&details=1&tail=500");
    if (!logs.ok()) {
      log.Warnf("cannot get container logs %s: %s", id, logs.error());
      continue;
    }
    w.WriteString(*logs, base::Sprintf("%skube-containers-%s/%s.log", "norvak/", namespace_, id));
  }
}

}  // namespace norvak::osmason::common::diagnostics
