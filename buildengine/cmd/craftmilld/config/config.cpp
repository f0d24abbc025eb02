/*
 * Turns the daemon's TOML text into a Config and gives the value types their arithmetic. Load
 * parses the text, then decode walks the known tables with a reader that fills the fields and
 * remembers the first misfit; decoding runs on after an error, but Load then returns the error and
 * drops the partly filled Config. Keys that are absent keep the model's defaults, and unknown keys
 * are ignored without an error. Durations and disk sizes go through their own UnmarshalText, which
 * accepts both strings and integers.
 */
#include "buildengine/cmd/craftmilld/config/config.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/units/units.h"
#include "platform/filepath.h"

namespace norvak::buildengine::cmd::craftmilld::config {

namespace {

// Text given with its double quotes loses them first.
std::string_view unquote(std::string_view text) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// The whole text must be one decimal number in the int64 range: "12s", "+5", " 5", an empty text
// and an overflowing count all give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the tables of a document into the model, remembering the first value that does not fit.
class reader {
 public:
  base::Error err;

  // Only the first error is kept, so the message names the earliest problem in decode's order of
  // lookups, which need not be the order in the file.
  void fail(const std::string& key, const std::string& want) {
    if (!err) err = base::Errorf("toml: cannot decode %q into %s", key, want);
  }
  void setErr(const std::string& key, const base::Error& e) {
    if (!err && e) err = base::Wrap(e, base::Sprintf("toml: decoding %q", key));
  }

  void get(const toml::table& t, const char* key, bool& out) {
    if (const auto* n = t.get(key)) {
      // The type must match exactly: debug = 1 or debug = "true" is an error, not a conversion.
      if (auto v = n->value<bool>(); v && n->is_boolean()) out = *v; else fail(key, "bool");
    }
  }
  void get(const toml::table& t, const char* key, std::optional<bool>& out) {
    // The value is created only when the key is present, so an explicit false stays distinct from
    // no setting. The new value then picks the plain overload.
    if (t.get(key)) get(t, key, out.emplace());
  }
  void get(const toml::table& t, const char* key, std::string& out) {
    if (const auto* n = t.get(key)) {
      if (n->is_string()) out = *n->value<std::string>(); else fail(key, "string");
    }
  }
  void get(const toml::table& t, const char* key, int64_t& out) {
    if (const auto* n = t.get(key)) {
      if (n->is_integer()) out = *n->value<int64_t>(); else fail(key, "integer");
    }
  }
  void get(const toml::table& t, const char* key, std::optional<int64_t>& out) {
    if (t.get(key)) get(t, key, out.emplace());
  }
  // Elements are appended, so the target is expected to be empty. One element of another type
  // fails the key, and those before it stay in the list.
  void get(const toml::table& t, const char* key, std::vector<std::string>& out) {
    const auto* n = t.get(key);
    if (!n) return;
    const auto* a = n->as_array();
    if (!a) return fail(key, "list of strings");
    for (const auto& e : *a) {
      if (!e.is_string()) return fail(key, "list of strings");
      out.push_back(*e.value<std::string>());
    }
  }
  void get(const toml::table& t, const char* key, std::map<std::string, std::string>& out) {
    const auto* n = t.get(key);
    if (!n) return;
    const auto* m = n->as_table();
    if (!m) return fail(key, "map of strings");
    for (const auto& [k, v] : *m) {
      if (!v.is_string()) return fail(key, "map of strings");
      out[std::string(k.str())] = *v.value<std::string>();
    }
  }
  void getAny(const toml::table& t, const char* key, AnyMap& out) {
    const auto* n = t.get(key);
    if (!n) return;
    const auto* m = n->as_table();
    if (!m) return fail(key, "table");
    // Each value is stored as JSON text, so a string keeps its quotes: a = "x" is held as "x" with
    // them, and b = 3 as 3.
    for (const auto& [k, v] : *m) out[std::string(k.str())] = toJSON(v, 0).dump();
  }
  // Durations and sizes are decoded from their text, or from the decimal text of an integer.
  template <typename T>
  void getText(const toml::table& t, const char* key, T& out) {
    const auto* n = t.get(key);
    if (!n) return;
    if (n->is_string()) return setErr(key, out.UnmarshalText(*n->value<std::string>()));
    // An integer takes the same path as text, so keepDuration = 3600 and keepDuration = "3600"
    // give the same result.
    if (n->is_integer()) return setErr(key, out.UnmarshalText(std::to_string(*n->value<int64_t>())));
    fail(key, "text");
  }
  template <typename T>
  void getText(const toml::table& t, const char* key, std::optional<T>& out) {
    if (t.get(key)) getText(t, key, out.emplace());
  }
  // Returns null both for an absent key and for a value of another type, but records an error only
  // for the latter. Callers can therefore simply skip the section on null.
  const toml::table* table(const toml::table& t, const char* key) {
    const auto* n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(key, "table");
    return n->as_table();
  }

  // Shared by both workers. The keys are read from the worker's own table, not from a nested one.
  void gc(const toml::table& t, GCConfig& g) {
    get(t, "gc", g.GC);
    getText(t, "gckeepstorage", g.GCKeepStorage);
    getText(t, "reservedSpace", g.GCReservedSpace);
    getText(t, "maxUsedSpace", g.GCMaxUsedSpace);
    getText(t, "minFreeSpace", g.GCMinFreeSpace);
    const auto* n = t.get("gcpolicy");
    if (!n) return;
    const auto* a = n->as_array();
    if (!a) return fail("gcpolicy", "list of tables");
    for (const auto& e : *a) {
      const auto* p = e.as_table();
      if (!p) return fail("gcpolicy", "list of tables");
      // The reference is good only until the next emplace_back, so each policy is filled
      // completely within its own turn.
      GCPolicy& pol = g.GCPolicy.emplace_back();
      get(*p, "all", pol.All);
      get(*p, "filters", pol.Filters);
      getText(*p, "keepDuration", pol.KeepDuration);
      getText(*p, "keepBytes", pol.KeepBytes);
      getText(*p, "reservedSpace", pol.ReservedSpace);
      getText(*p, "maxUsedSpace", pol.MaxUsedSpace);
      getText(*p, "minFreeSpace", pol.MinFreeSpace);
    }
  }
  void network(const toml::table& t, NetworkConfig& n) {
    get(t, "networkMode", n.Mode);
    get(t, "cniConfigPath", n.CNIConfigPath);
    get(t, "cniBinaryPath", n.CNIBinaryPath);
    get(t, "cniPoolSize", n.CNIPoolSize);
    get(t, "bridgeName", n.BridgeName);
    get(t, "bridgeSubnet", n.BridgeSubnet);
  }

  static nlohmann::ordered_json toJSON(const toml::node& n, int depth) {
    // Nesting a peer's file can reach is bounded, as every recursion over outside input is.
    if (depth > 64) return nullptr;
    if (const auto* t = n.as_table()) {
      // The ordered variant writes keys in the order the table yields them instead of sorting them
      // itself.
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : *t) o[std::string(k.str())] = toJSON(v, depth + 1);
      return o;
    }
    if (const auto* a = n.as_array()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& v : *a) arr.push_back(toJSON(v, depth + 1));
      return arr;
    }
    if (n.is_string()) return *n.value<std::string>();
    if (n.is_integer()) return *n.value<int64_t>();
    if (n.is_floating_point()) return *n.value<double>();
    if (n.is_boolean()) return *n.value<bool>();
    std::ostringstream ss;  // dates and times, in their TOML text
    n.visit([&ss](const auto& v) { ss << v; });
    return ss.str();
  }
};

// Walks the document top-down and does not stop at errors; the caller has to look at r.err before
// using the result.
Config decode(const toml::table& doc, reader& r) {
  Config c;
  r.get(doc, "debug", c.Debug);
  r.get(doc, "trace", c.Trace);
  r.get(doc, "root", c.Root);
  r.get(doc, "insecure-entitlements", c.Entitlements);
  if (const auto* t = r.table(doc, "log")) r.get(*t, "format", c.Log.Format);
  if (const auto* t = r.table(doc, "grpc")) {
    r.get(*t, "address", c.GRPC.Address);
    r.get(*t, "debugAddress", c.GRPC.DebugAddress);
    r.get(*t, "uid", c.GRPC.UID);
    r.get(*t, "gid", c.GRPC.GID);
    r.get(*t, "securityDescriptor", c.GRPC.SecurityDescriptor);
    if (const auto* tls = r.table(*t, "tls")) {
      r.get(*tls, "cert", c.GRPC.TLS.Cert);
      r.get(*tls, "key", c.GRPC.TLS.Key);
      r.get(*tls, "ca", c.GRPC.TLS.CA);
    }
  }
  if (const auto* t = r.table(doc, "otel")) r.get(*t, "socketPath", c.OTEL.SocketPath);
  if (const auto* t = r.table(doc, "cdi")) {
    r.get(*t, "disabled", c.CDI.Disabled);
    r.get(*t, "specDirs", c.CDI.SpecDirs);
    r.get(*t, "autoAllowed", c.CDI.AutoAllowed);
  }
  if (const auto* w = r.table(doc, "worker")) {
    if (const auto* t = r.table(*w, "oci")) {
      OCIConfig& o = c.Workers.OCI;
      r.get(*t, "enabled", o.Enabled);
      r.get(*t, "labels", o.Labels);
      r.get(*t, "platforms", o.Platforms);
      r.get(*t, "snapshotter", o.Snapshotter);
      r.get(*t, "rootless", o.Rootless);
      r.get(*t, "noProcessSandbox", o.NoProcessSandbox);
      r.gc(*t, o);
      r.network(*t, o);
      r.get(*t, "userRemapUnsupported", o.UserRemapUnsupported);
      r.get(*t, "binary", o.Binary);
      r.get(*t, "proxySnapshotterPath", o.ProxySnapshotterPath);
      r.get(*t, "defaultCgroupParent", o.DefaultCgroupParent);
      r.getAny(*t, "stargzSnapshotter", o.StargzSnapshotterConfig);
      r.get(*t, "apparmor-profile", o.ApparmorProfile);
      r.get(*t, "selinux", o.SELinux);
      r.get(*t, "max-parallelism", o.MaxParallelism);
    }
    if (const auto* t = r.table(*w, "containerd")) {
      ContainerdConfig& o = c.Workers.Containerd;
      r.get(*t, "address", o.Address);
      r.get(*t, "enabled", o.Enabled);
      r.get(*t, "labels", o.Labels);
      r.get(*t, "platforms", o.Platforms);
      r.get(*t, "namespace", o.Namespace);
      if (const auto* rt = r.table(*t, "runtime")) {
        r.get(*rt, "name", o.Runtime.Name);
        r.get(*rt, "path", o.Runtime.Path);
        r.getAny(*rt, "options", o.Runtime.Options);
      }
      r.gc(*t, o);
      r.network(*t, o);
      r.get(*t, "snapshotter", o.Snapshotter);
      r.get(*t, "apparmor-profile", o.ApparmorProfile);
      r.get(*t, "selinux", o.SELinux);
      r.get(*t, "max-parallelism", o.MaxParallelism);
      r.get(*t, "defaultCgroupParent", o.DefaultCgroupParent);
      r.get(*t, "rootless", o.Rootless);
    }
  }
  if (const auto* regs = r.table(doc, "registry")) {
    for (const auto& [host, node] : *regs) {
      const auto* t = node.as_table();
      if (!t) {
        r.fail("registry", "table");
        break;
      }
      // Indexing creates the entry, so a host with an empty table is still listed, with default
      // settings.
      RegistryConfig& rc = c.Registries[std::string(host.str())];
      r.get(*t, "mirrors", rc.Mirrors);
      r.get(*t, "http", rc.PlainHTTP);
      r.get(*t, "insecure", rc.Insecure);
      r.get(*t, "ca", rc.RootCAs);
      r.get(*t, "tlsconfigdir", rc.TLSConfigDir);
      if (const auto* kp = t->get("keypair")) {
        const auto* a = kp->as_array();
        if (!a) {
          r.fail("keypair", "list of tables");
          // Moves on to the next host, while the break below only leaves this host's list of
          // pairs; the error is recorded either way.
          continue;
        }
        for (const auto& e : *a) {
          const auto* p = e.as_table();
          if (!p) {
            r.fail("keypair", "list of tables");
            break;
          }
          TLSKeyPair& pair = rc.KeyPairs.emplace_back();
          r.get(*p, "key", pair.Key);
          r.get(*p, "cert", pair.Certificate);
        }
      }
    }
  }
  if (const auto* t = r.table(doc, "dns")) {
    // The section is created as soon as its table is there, even if empty, so "present but empty"
    // differs from "absent". History and system below work the same way.
    DNSConfig& d = c.DNS.emplace();
    r.get(*t, "nameservers", d.Nameservers);
    r.get(*t, "options", d.Options);
    r.get(*t, "searchDomains", d.SearchDomains);
  }
  if (const auto* t = r.table(doc, "history")) {
    HistoryConfig& h = c.History.emplace();
    r.getText(*t, "maxAge", h.MaxAge);
    r.get(*t, "maxEntries", h.MaxEntries);
  }
  if (const auto* f = r.table(doc, "frontend")) {
    // The dot is part of the key, so the file has to quote it, as in [frontend."norvakfile.v0"].
    // Unquoted, TOML would nest a table v0 inside norvakfile, and this lookup would not find it.
    if (const auto* t = r.table(*f, "norvakfile.v0")) r.get(*t, "enabled", c.Frontends.Norvakfile.Enabled);
    if (const auto* t = r.table(*f, "gateway.v0")) {
      r.get(*t, "enabled", c.Frontends.Gateway.Enabled);
      r.get(*t, "allowedRepositories", c.Frontends.Gateway.AllowedRepositories);
    }
  }
  if (const auto* t = r.table(doc, "system")) {
    SystemConfig& s = c.System.emplace();
    r.getText(*t, "platformsCacheMaxAge", s.PlatformsCacheMaxAge);
  }
  return c;
}

}  // namespace

// Duration syntax is tried first and a bare count of seconds second, so "90" can mean 90 s. Empty
// text is no error and leaves the value as it was.
base::Error Duration::UnmarshalText(std::string_view text) {
  text = unquote(text);
  if (text.empty()) return {};
  if (auto d = base::ParseDuration(text); d.ok()) {
    Value = *d;
    return {};
  }
  // A count of seconds that no span can hold is refused rather than wrapped round.
  if (auto secs = parseInt(text); secs && *secs <= INT64_MAX / 1'000'000'000 && *secs >= INT64_MIN / 1'000'000'000) {
    Value = std::chrono::seconds(*secs);
    return {};
  }
  return base::Errorf("invalid duration %s", std::string(text));
}

Duration Duration::Abs() const {
  if (Value.count() >= 0) return *this;
  // The smallest int64 has no positive counterpart, so it becomes the largest value, one
  // nanosecond short of the true magnitude.
  if (Value.count() == INT64_MIN) return {base::Duration(INT64_MAX)};
  return {-Value};
}
double Duration::Hours() const { return static_cast<double>(Value.count()) / 3.6e12; }
double Duration::Minutes() const { return static_cast<double>(Value.count()) / 6e10; }
double Duration::Seconds() const { return static_cast<double>(Value.count()) / 1e9; }
// Whole units only, cut toward zero: 1,999,999 ns is 1 ms, and -1,999,999 ns is -1 ms.
int64_t Duration::Milliseconds() const { return Value.count() / 1'000'000; }
int64_t Duration::Microseconds() const { return Value.count() / 1'000; }

// Cuts toward zero to a multiple of m: with m = 5 s, 7 s becomes 5 s and -7 s becomes -5 s. A zero
// or negative m returns the value unchanged, which also avoids a division by zero.
Duration Duration::Truncate(base::Duration m) const {
  if (m.count() <= 0) return *this;
  return {Value - Value % m};
}

// Rounds to the nearest multiple of m, with halves going away from zero. With m = 10, 14 has
// remainder 4 and gives 10, while 15 has remainder 5 and gives 20; -15 gives -20. The remainder of
// a negative value is negative, so it is flipped before the comparison.
Duration Duration::Round(base::Duration m) const {
  if (m.count() <= 0) return *this;
  int64_t d = Value.count(), mm = m.count();
  int64_t r = d % mm;
  if (d < 0) {
    r = -r;
    if (r + r < mm) return {base::Duration(d + r)};
    if (int64_t d1 = d - mm + r; d1 < d) return {base::Duration(d1)};
    return {base::Duration(INT64_MIN)};
  }
  if (r + r < mm) return {base::Duration(d - r)};
  if (int64_t d1 = d + mm - r; d1 > d) return {base::Duration(d1)};
  return {base::Duration(INT64_MAX)};
}

std::string Duration::String() const { return base::FormatDuration(Value); }

// A trailing percent sign sets Percentage, any other text sets Bytes, and the field not chosen is
// left alone. Empty text changes neither, and "%" alone is an error because no number remains.
base::Error DiskSpace::UnmarshalText(std::string_view text) {
  text = unquote(text);
  if (text.empty()) return {};
  if (text.back() == '%') {
    std::string_view num = text.substr(0, text.size() - 1);
    auto v = parseInt(num);
    if (!v) return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(num));
    Percentage = *v;
    return {};
  }
  auto b = engineclient::units::RAMInBytes(text);
  if (!b.ok()) return base::Errorf("invalid disk space %s", std::string(text));
  Bytes = *b;
  return {};
}

// A byte count wins over a percentage, and with neither set the result is 0 whatever the disk. A
// percentage of a disk of unknown size (Total 0) falls back to 2,000,000,000.
int64_t DiskSpace::AsBytes(const DiskStats& disk) const {
  if (Bytes != 0) return Bytes;
  if (Percentage == 0) return 0;
  if (disk.Total == 0) return 2'000'000'000;
  const int64_t share = disk.Total * Percentage / 100;
  // Counts the whole 2^30 units in the share, adds one and returns that many times 10^9. For 10%
  // of 100 * 2^30 bytes the count is 10, so the result is 11,000,000,000; even a tiny share yields
  // at least 1,000,000,000.
  return (share / (int64_t{1} << 30) + 1) * 1'000'000'000;
}

// Looks only at the three space limits: GCKeepStorage and the policy list have no say. An explicit
// 0 counts as unset too.
bool GCConfig::IsUnset() const {
  auto unset = [](const DiskSpace& d) { return d.Bytes == 0 && d.Percentage == 0; };
  return unset(GCReservedSpace) && unset(GCMaxUsedSpace) && unset(GCMinFreeSpace);
}

base::Result<Config> Load(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Wrap(base::Error::New(std::string(e.description())), "failed to parse config");
  }
  reader r;
  Config c = decode(doc, r);
  if (r.err) return base::Wrap(r.err, "failed to parse config");
  return c;
}

base::Result<Config> Load(std::istream& in) {
  std::ostringstream ss;
  // An empty stream puts ss into a failed state, but its text is still the empty string, which
  // parses as an empty document and gives the default Config.
  ss << in.rdbuf();
  return Load(ss.str());
}

Defaults WindowsDefaults(const std::string& programData) {
  Defaults d;
  d.Address = "npipe:////./pipe/craftmilld";
  d.ConfigDir = platform::Join(programData, "craftmilld");
  d.Root = platform::Join(programData, "craftmilld", ".buildstate");
  d.DefaultCNIBinDir = platform::Join(d.ConfigDir, "bin");
  d.DefaultCNIConfigPath = platform::Join(d.ConfigDir, "cni.json");
  // The user's path and the default path are the same file here.
  d.UserCNIConfigPath = d.DefaultCNIConfigPath;
  d.CDISpecDir = platform::Join(programData, "craftmilld", "cdi");
  return d;
}

}  // namespace norvak::buildengine::cmd::craftmilld::config
