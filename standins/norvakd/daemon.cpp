/*
 * Turns the daemon's arguments and daemon.json into a Plan for podman's service, and rewrites CNI
 * network definitions for netavark. A caller takes the path of daemon.json from ConfigFile, passes
 * the content to MakePlan, and gives the plan's insecure registries to RegistriesConf. MakePlan
 * only computes: it reads no file and starts nothing, and it fills what the flags leave open from
 * the JSON. MigrateCNINetworks runs NetworkFromCNI over a folder and is the part that writes and
 * renames definitions. Bad input comes back as an error value, which is true when something
 * failed, while a Result is true when it holds a value.
 */
#include "standins/norvakd/daemon.h"

#include <openssl/evp.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/time.h"
#include "platform/atomicwriter.h"

namespace norvak::standins::norvakd {

namespace {

// Flags that take a value, in either "--flag value" or "--flag=value" form.
const std::vector<std::string> kValueFlags = {"--config-file", "--containerd", "--pidfile",
                                              "--swarm-default-advertise-addr", "--host-gateway-ip", "-H",
                                              "--host", "--data-root", "--exec-root", "--log-level"};

// The flags in command-line order, repeats included. Get lets the last one win and gives "" both
// for an absent flag and for an empty value, so callers cannot tell the two apart.
struct Flags {
  std::vector<std::pair<std::string, std::string>> values;
  std::string Get(const std::string& name) const {
    std::string v;
    for (const auto& [k, val] : values) {
      if (k == name) v = val;
    }
    return v;
  }
};

// Stores aliases under one name, so that lookups need only the long form: -H becomes --host, and
// -D or --debug becomes --log-level with the value debug. Order decides between them: "-D
// --log-level=info" ends as info, the reverse as debug.
base::Result<Flags> Parse(const std::vector<std::string>& args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    auto eq = a.find('=');
    // Only the first equals sign splits, so "--data-root=/a=b" keeps the value "/a=b". The short
    // -H takes its value from the next argument only; "-H=x" is an unknown flag.
    bool inline_value = a.starts_with("--") && eq != std::string::npos;
    if (inline_value) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "--debug" || a == "-D") {
      f.values.emplace_back("--log-level", "debug");
      continue;
    }
    if (std::find(kValueFlags.begin(), kValueFlags.end(), a) == kValueFlags.end()) {
      return base::Errorf("unknown flag: %s", a);
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: %s", a);
      // The next argument is the value whatever it looks like: "--data-root --log-level=trace"
      // yields the path "--log-level=trace", which CheckPath then refuses.
      value = args[++i];
    }
    f.values.emplace_back(a == "-H" ? "--host" : a, value);
  }
  return f;
}

// Only a path of our own may reach podman's storage flags: no option can hide in a value.
base::Error CheckPath(const char* what, const std::string& p) {
  // The newline test also serves TomlString, which has no escape for one: a line break would end
  // the quoted value in containers.conf.
  if (!p.starts_with("/") || p.starts_with("-") || p.find('\n') != std::string::npos) {
    return base::Errorf("%s must be an absolute path: %q", what, p);
  }
  return {};
}

// A basic TOML string: a path holding a quote or a backslash stays one value.
std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The path /a"b\c comes out as "/a\"b\\c", outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

base::Error RemoveEngineFolder(const std::string& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> under;
  // Each line gives the device, the mount point and a remainder; getline consumes the remainder so
  // that the next round starts on a new line.
  for (std::string dev, at, rest; mounts >> dev >> at && std::getline(mounts, rest);) {
    // The added slash keeps a sibling out: for /x/run, a mount at /x/run/a matches and one at
    // /x/run2 does not.
    if (at.starts_with(dir + "/")) under.push_back(at);
  }
  // The kernel lists a nested mount after the one it stands on, hence the reverse order.
  // MNT_DETACH also takes mounts that are still busy. This has to come before remove_all, which
  // would otherwise descend into the mounted storage and delete its content.
  for (auto it = under.rbegin(); it != under.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Errorf("removing %s: %s", dir, ec.message());
  return {};
}

std::string ConfigFile(const std::vector<std::string>& args) {
  auto f = Parse(args);
  // Arguments that do not parse give "" here, as if the flag were absent; MakePlan parses the same
  // arguments again and returns the error.
  return f ? f->Get("--config-file") : "";
}

base::Result<Plan> MakePlan(const std::vector<std::string>& args, std::string_view daemon_json,
                            const std::string& podman) {
  auto flags = Parse(args);
  if (!flags) return flags.error();
  nlohmann::json cfg = nlohmann::json::object();
  if (!daemon_json.empty()) {
    // With exceptions turned off, malformed JSON comes back as a discarded value. Empty content
    // never gets here and leaves cfg an empty object, which means no settings.
    cfg = nlohmann::json::parse(daemon_json, nullptr, false);
    if (cfg.is_discarded() || !cfg.is_object()) return base::Error::New("daemon.json: not a JSON object");
  }
  // A missing key gives "", the same as an unset flag; a key of another type is an error rather
  // than ignored.
  auto text = [&](const char* key) -> base::Result<std::string> {
    if (!cfg.contains(key)) return std::string();
    if (!cfg[key].is_string()) return base::Errorf("daemon.json: %s must be a string", key);
    return cfg[key].get<std::string>();
  };
  Plan p;
  p.argv = {podman};
  std::string root = flags->Get("--data-root"), runroot = flags->Get("--exec-root"), level = flags->Get("--log-level");
  for (auto [key, slot] : {std::pair<const char*, std::string*>{"data-root", &root}, {"exec-root", &runroot},
                           {"log-level", &level}}) {
    auto v = text(key);
    if (!v) return v.error();
    // The command line wins: --data-root=/d beats "data-root":"/x". The JSON value has its type
    // checked even when the flag makes it unneeded.
    if (slot->empty()) *slot = *v;
  }
  // The weakest source of the level: it counts only when neither the flag nor the "log-level" key
  // gave one.
  if (cfg.contains("debug") && cfg["debug"].is_boolean() && cfg["debug"].get<bool>() && level.empty()) level = "debug";
  if (!root.empty()) {
    if (auto err = CheckPath("data-root", root)) return err;
    p.argv.insert(p.argv.end(), {"--root", root});
  } else {
    // The daemon keeps its volumes below its own data root, where the VM's volume browser
    // looks for them; podman's image storage stays where podman keeps it.
    p.argv.insert(p.argv.end(), {"--volumepath", std::string(kVolumesDir)});
  }
  if (!runroot.empty()) {
    if (auto err = CheckPath("exec-root", runroot)) return err;
    p.argv.insert(p.argv.end(), {"--runroot", runroot});
  }
  if (!level.empty()) {
    static const std::vector<std::string> levels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) return base::Errorf("unknown log level %q", level);
    p.argv.push_back("--log-level=" + level);
  }
  // Copied at this point because argv now holds the program and its options but not yet the
  // subcommand; anything added to argv later stays out of the commands run on containers.
  p.global = p.argv;
  p.argv.insert(p.argv.end(), {"system", "service", "--time=0"});

  // The listening address: fd:// (or nothing) is the socket handed over by activation, which
  // podman takes by itself; a unix:// address is passed on; anything else is refused.
  std::vector<std::string> hosts;
  if (auto h = flags->Get("--host"); !h.empty()) hosts.push_back(h);
  if (cfg.contains("hosts")) {
    if (!cfg["hosts"].is_array()) return base::Error::New("daemon.json: hosts must be a list");
    for (const auto& h : cfg["hosts"]) {
      if (!h.is_string()) return base::Error::New("daemon.json: hosts must be a list of strings");
      hosts.push_back(h.get<std::string>());
    }
  }
  for (const auto& h : hosts) {
    if (h == "fd://") continue;
    if (!h.starts_with("unix:///")) return base::Errorf("unsupported host %q", h);
    p.argv.push_back(h);
    break;
  }
  if (cfg.contains("insecure-registries")) {
    const auto& list = cfg["insecure-registries"];
    if (!list.is_array()) return base::Error::New("daemon.json: insecure-registries must be a list");
    for (const auto& r : list) {
      if (!r.is_string()) return base::Error::New("daemon.json: insecure-registries must be a list of strings");
      // Each becomes a quoted text of the registries file: nothing in it may end the text.
      const std::string name = r.get<std::string>();
      if (name.empty() || name.find_first_of("\"\\\n\r\t ") != std::string::npos) {
        return base::Errorf("daemon.json: insecure registry %q is not a registry address", name);
      }
      p.insecure_registries.push_back(name);
    }
  }
  p.pidfile = flags->Get("--pidfile");
  for (const char* ignored : {"--containerd", "--swarm-default-advertise-addr", "--host-gateway-ip"}) {
    // The names of set flags come first in the list, then the unused keys of daemon.json.
    if (!flags->Get(ignored).empty()) p.ignored.push_back(ignored);
  }
  for (const auto& [key, value] : cfg.items()) {
    // These are the keys read above. A key that gains support must be added here too, or it is
    // still listed as ignored.
    if (key != "hosts" && key != "debug" && key != "data-root" && key != "exec-root" && key != "log-level" &&
        key != "insecure-registries") {
      p.ignored.push_back(key);
    }
  }
  // podman's own default for network definitions is the VM's root, which a new VM starts
  // without; the daemon keeps them under its own data root.
  p.networks_dir = root.empty() ? std::string(kNetworksDir) : root + "/networks";
  // Without a data root this is /var/lib/norvak/networks/../unless-stopped, which the next line
  // shortens to /var/lib/norvak/unless-stopped by text alone, so no folder has to exist yet. A
  // root of /d gives /d/unless-stopped.
  p.unless_stopped_file = (root.empty() ? std::string(kNetworksDir) + "/.." : root) + "/unless-stopped";
  p.unless_stopped_file = std::filesystem::path(p.unless_stopped_file).lexically_normal().string();
  // netavark with aardvark-dns gives user networks the name resolution containers expect of
  // them. The daemon's proxy is its own, for its pulls: containers get no proxy variables of
  // the engine's, only those their client asks for.
  p.containers_conf =
      "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
      "[network]\nnetwork_backend = \"netavark\"\nnetwork_config_dir = " + TomlString(p.networks_dir) + "\n"
      "[containers]\nhttp_proxy = false\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=32768:32768\"]\n";
  return p;
}

std::string RegistriesConf(std::string_view system, const std::vector<std::string>& insecure) {
  std::string out(system);
  // Without this newline the first entry would run into an unfinished last line of the system's
  // text.
  if (!out.empty() && out.back() != '\n') out += '\n';
  // The names go in unescaped, relying on MakePlan having refused quotes, backslashes and white
  // space. The tables come last because in TOML a plain key written after a table header belongs
  // to that table.
  for (const auto& r : insecure) out += "\n[[registry]]\nlocation = \"" + r + "\"\ninsecure = true\n";
  return out;
}

namespace {

// The identifier the former backend gave a network: the digest of its name.
std::string NameDigest(std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 yields 32 bytes, hence an identifier of 64 hex digits, the high half of each byte
  // first: 0xa7 becomes "a7".
  EVP_Digest(name.data(), name.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// A member's text, or "" when it is missing or of another kind (the library's value() throws then).
std::string TextAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The podman_labels or podman_options of a definition's arguments, as texts.
base::Result<nlohmann::ordered_json> TextMap(const nlohmann::json& args, const char* key) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Absent labels or options are an empty map, not an error. A value that is not a string refuses
  // the whole definition, so nothing is dropped without notice.
  if (!args.is_object() || !args.contains(key)) return out;
  const auto& m = args[key];
  if (!m.is_object()) return base::Errorf("%s is not an object", key);
  for (const auto& [k, v] : m.items()) {
    if (!v.is_string()) return base::Errorf("%s %q is not a text", key, k);
    out[k] = v;
  }
  return out;
}

}  // namespace

// Checks the name, the first plugin, its driver, its interface, the address management and the
// subnets in that order, and returns the first failure. Output is built only after all of them
// passed, so there is no partial result.
base::Result<std::string> NetworkFromCNI(std::string_view conflist, std::string_view created) {
  auto cni = nlohmann::json::parse(conflist, nullptr, false);
  if (cni.is_discarded() || !cni.is_object()) return base::Error::New("not a JSON object");
  if (!cni.contains("name") || !cni["name"].is_string() || cni["name"].get<std::string>().empty()) {
    return base::Error::New("no network name");
  }
  const std::string name = cni["name"].get<std::string>();
  if (!cni.contains("plugins") || !cni["plugins"].is_array() || cni["plugins"].empty() ||
      !cni["plugins"][0].is_object()) {
    return base::Error::New("no plugins");
  }
  // Only the first plugin decides the driver, interface and addresses; later ones in the list are
  // not read.
  const auto& main = cni["plugins"][0];
  const std::string type = TextAt(main, "type");
  if (type != "bridge" && type != "macvlan") return base::Errorf("driver %q is not served", type);
  // The two drivers name their host interface under different keys, and both values end up in
  // network_interface.
  const char* ifaceKey = type == "bridge" ? "bridge" : "master";
  if (!main.contains(ifaceKey) || !main[ifaceKey].is_string()) return base::Errorf("no %s interface", ifaceKey);
  const nlohmann::json ipam = main.value("ipam", nlohmann::json::object());
  if (!ipam.is_object() || TextAt(ipam, "type") != "host-local") {
    return base::Error::New("only host-local address management is served");
  }
  nlohmann::ordered_json subnets = nlohmann::ordered_json::array();
  bool v6 = false;
  if (ipam.contains("ranges")) {
    if (!ipam["ranges"].is_array()) return base::Error::New("ranges is not a list");
    // The ranges are a list of lists. They are flattened in order, so [[A],[B]] and [[A,B]] give
    // the same subnets.
    for (const auto& set : ipam["ranges"]) {
      if (!set.is_array()) return base::Error::New("a range set is not a list");
      for (const auto& r : set) {
        if (!r.is_object() || !r.contains("subnet") || !r["subnet"].is_string()) {
          return base::Error::New("a range has no subnet");
        }
        nlohmann::ordered_json sub;
        sub["subnet"] = r["subnet"];
        v6 |= r["subnet"].get<std::string>().find(':') != std::string::npos;
        if (r.contains("gateway") && r["gateway"].is_string()) sub["gateway"] = r["gateway"];
        // Either end may stand alone; the lease range then holds just that one.
        if (r.contains("rangeStart") || r.contains("rangeEnd")) {
          nlohmann::ordered_json lease = nlohmann::ordered_json::object();
          if (r.contains("rangeStart") && r["rangeStart"].is_string()) lease["start_ip"] = r["rangeStart"];
          if (r.contains("rangeEnd") && r["rangeEnd"].is_string()) lease["end_ip"] = r["rangeEnd"];
          sub["lease_range"] = lease;
        }
        subnets.push_back(sub);
      }
    }
  }
  if (subnets.empty()) return base::Error::New("no subnet");
  const nlohmann::json args = cni.value("args", nlohmann::json::object());
  auto labels = TextMap(args, "podman_labels");
  if (!labels) return labels.error();
  auto options = TextMap(args, "podman_options");
  if (!options) return options.error();
  nlohmann::ordered_json out;
  out["name"] = name;
  out["id"] = NameDigest(name);
  out["driver"] = type;
  out["network_interface"] = main[ifaceKey];
  out["created"] = created;
  out["subnets"] = subnets;
  out["ipv6_enabled"] = v6;
  // A bridge that is no gateway is the former backend's internal network.
  const auto gateway = main.find("isGateway");
  // Always false for macvlan. For a bridge, a missing isGateway or one that is not a boolean
  // counts as no gateway, which makes the network internal.
  out["internal"] = type == "bridge" && !(gateway != main.end() && gateway->is_boolean() && gateway->get<bool>());
  out["dns_enabled"] = true;
  if (!labels->empty()) out["labels"] = *labels;
  if (!options->empty()) out["options"] = *options;
  out["ipam_options"] = {{"driver", "host-local"}};
  return out.dump(5) + "\n";
}

std::vector<std::string> MigrateCNINetworks(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path from = entry.path();
    // The extension is the last suffix only, so "a.conflist.migrated" is passed over on later
    // runs, as are the .json files written during this loop.
    if (from.extension() != ".conflist" || !entry.is_regular_file()) continue;
    const fs::path to = fs::path(from).replace_extension(".json");
    std::error_code timeErr;
    auto mtime = fs::last_write_time(from, timeErr);
    // The file's modification time stands in for the creation time, with the present as fallback
    // when it cannot be read.
    base::Time created = base::Now();
    if (!timeErr) {
      created = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::file_clock::to_sys(mtime));
    }
    // The .json file is written before the old one is renamed. If a run ends between the two
    // steps, the next one finds the .json, skips the conversion and only renames.
    if (!fs::exists(to)) {
      auto text = base::ReadFileLimited(from.string(), 1 << 20);
      base::Result<std::string> converted = text ? NetworkFromCNI(*text, base::FormatRFC3339Nano(created))
                                                 : base::Result<std::string>(text.error());
      if (!converted) {
        left.push_back(base::Sprintf("%s: %s", from.filename().string(), converted.error().Message()));
        // The definition keeps its name, so it is tried and reported again at the next run.
        continue;
      }
      if (auto err = platform::atomicwriter::WriteFile(to.string(), *converted, 0644)) {
        left.push_back(base::Sprintf("%s: %s", from.filename().string(), err.Message()));
        continue;
      }
    }
    fs::rename(from, fs::path(from).concat(".migrated"), ec);
    if (ec) left.push_back(base::Sprintf("%s: %s", from.filename().string(), ec.message()));
  }
  return left;
}

}  // namespace norvak::standins::norvakd
