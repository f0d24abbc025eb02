/*
 * Turns an administrator's JSON document into the Data that the providers hand on.
 * FormatAdminSettings is the full path: it checks the version, flattens each top-level section
 * into an intermediate map of lockable values, tidies that map, runs it through a scratch settings
 * store and returns what the store reports. FormatRelaxedSettingsFromAdminSettingsJSON cuts the
 * document down to a few members, sends it along the same path and then strips the locks.
 * FormatDefaultAdminSettings bypasses both the version check and the store. Section errors are
 * collected rather than ending the run, so one call can report several bad members together.
 */
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"
#include "common/cmd/corehost/internal/settingsloader/providers/internal.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/sysenv/sysenv.h"

namespace norvak::corehost::providers {

// The static is built on the first call, so the logger does not depend on the initialisation order
// of other source files. The cloud provider logs through it as well.
const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("settingsproviders");
  return log;
}

// A marker compared by identity with base::Is. convertDaemonConfig returns it for a configuration
// with no text, and ConvertDaemonKey reads it as a request to drop the key, not as a failure to
// report.
const base::Error ErrEmptyValue = base::Error::New("empty value");

namespace {

// ---- Section shapes ----

struct boolPair {
  // Members keep these defaults when the JSON leaves them out, so {"locked": true} decodes to a
  // locked false.
  bool Locked = false;
  bool Value = false;
};
BOOST_DESCRIBE_STRUCT(boolPair, (), (Locked, Value))
NORVAK_TAGS(boolPair, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct textPair {
  bool Locked = false;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(textPair, (), (Locked, Value))
NORVAK_TAGS(textPair, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct intPair {
  bool Locked = false;
  int64_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(intPair, (), (Locked, Value))
NORVAK_TAGS(intPair, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct proxySection {
  bool Locked = false;
  std::string Mode, HTTP, HTTPS;
  std::vector<std::string> Exclude;
  // Optional members tell absent from empty: without them no key is written. Mode, HTTP, HTTPS and
  // Exclude are plain, so a proxy section that omits them still writes their keys with empty text.
  std::optional<std::string> PAC;
  std::optional<int64_t> WindowsNorvakdPort;
};
BOOST_DESCRIBE_STRUCT(proxySection, (), (Locked, Mode, HTTP, HTTPS, Exclude, PAC, WindowsNorvakdPort))
NORVAK_TAGS(proxySection, {"Locked", R"(json:"locked")"}, {"Mode", R"(json:"mode")"}, {"HTTP", R"(json:"http")"},
            {"HTTPS", R"(json:"https")"}, {"Exclude", R"(json:"exclude")"}, {"PAC", R"(json:"pac")"},
            {"WindowsNorvakdPort", R"(json:"windowsNorvakdPort")"})

struct containersProxySection {
  bool Locked = false;
  std::string Mode, HTTP, HTTPS;
  std::vector<std::string> Exclude;
  // Unlike in proxySection, an absent PAC is not kept apart from an empty one: ConvertSection
  // reads it with value_or("") and writes the key in both cases.
  std::optional<std::string> PAC;
  std::string TransparentPorts;
};
BOOST_DESCRIBE_STRUCT(containersProxySection, (), (Locked, Mode, HTTP, HTTPS, Exclude, PAC, TransparentPorts))
NORVAK_TAGS(containersProxySection, {"Locked", R"(json:"locked")"}, {"Mode", R"(json:"mode")"},
            {"HTTP", R"(json:"http")"}, {"HTTPS", R"(json:"https")"}, {"Exclude", R"(json:"exclude")"},
            {"PAC", R"(json:"pac")"}, {"TransparentPorts", R"(json:"transparentPorts")"})

struct linuxVMSection {
  // This section has no lock of its own. Each member is a pair with its own lock, so one can be
  // locked while its neighbour stays open.
  std::optional<boolPair> WslEngineEnabled;
  std::optional<textPair> NorvakDaemonOptions;
  std::optional<textPair> TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(linuxVMSection, (), (WslEngineEnabled, NorvakDaemonOptions, TunnelryCIDR))
NORVAK_TAGS(linuxVMSection, {"WslEngineEnabled", R"(json:"wslEngineEnabled")"},
            {"NorvakDaemonOptions", R"(json:"norvakDaemonOptions")"}, {"TunnelryCIDR", R"(json:"tunnelryCIDR")"})

struct windowsContainersSection {
  // Not optional, so a section without this member yields empty text. ConvertDaemonKey later
  // removes the resulting key, which gives the same end result as leaving the section out.
  textPair NorvakDaemonOptions;
};
BOOST_DESCRIBE_STRUCT(windowsContainersSection, (), (NorvakDaemonOptions))
NORVAK_TAGS(windowsContainersSection, {"NorvakDaemonOptions", R"(json:"norvakDaemonOptions")"})

struct kubernetesSection {
  // One lock covers the whole section: it is copied to each key whose member is present, while
  // absent members write nothing.
  bool Locked = false;
  std::optional<bool> Enabled;
  std::optional<std::string> Mode;
  std::optional<bool> ShowSystemContainers;
  std::optional<int64_t> NodesCount;
  std::optional<std::string> NodesVersion;
  std::optional<std::string> ImagesRepository;
  std::optional<bool> DashboardEnabled;
};
BOOST_DESCRIBE_STRUCT(kubernetesSection, (),
                      (Locked, Enabled, Mode, ShowSystemContainers, NodesCount, NodesVersion, ImagesRepository,
                       DashboardEnabled))
NORVAK_TAGS(kubernetesSection, {"Locked", R"(json:"locked")"}, {"Enabled", R"(json:"enabled")"},
            {"Mode", R"(json:"mode")"}, {"ShowSystemContainers", R"(json:"showSystemContainers")"},
            {"NodesCount", R"(json:"nodesCount")"}, {"NodesVersion", R"(json:"nodesVersion")"},
            {"ImagesRepository", R"(json:"imagesRepository")"}, {"DashboardEnabled", R"(json:"dashboardEnabled")"})

struct imageList {
  // Optional so that an absent list writes no key, while an explicit empty list is passed on as an
  // empty list. AllowDerivedImages is written whenever the enclosing ImageList is present, as
  // false by default.
  std::optional<std::vector<std::string>> Images;
  bool AllowDerivedImages = false;
};
BOOST_DESCRIBE_STRUCT(imageList, (), (Images, AllowDerivedImages))
NORVAK_TAGS(imageList, {"Images", R"(json:"images")"}, {"AllowDerivedImages", R"(json:"allowDerivedImages")"})

struct commandList {
  std::string Type;
  std::vector<std::string> Commands;
};
BOOST_DESCRIBE_STRUCT(commandList, (), (Type, Commands))
NORVAK_TAGS(commandList, {"Type", R"(json:"type")"}, {"Commands", R"(json:"commands")"})

struct socketMount {
  std::optional<imageList> ImageList;
  std::optional<commandList> CommandList;
};
BOOST_DESCRIBE_STRUCT(socketMount, (), (ImageList, CommandList))
NORVAK_TAGS(socketMount, {"ImageList", R"(json:"ImageList")"}, {"CommandList", R"(json:"CommandList")"})

struct isolationSection {
  bool Locked = false;
  bool Value = false;
  std::optional<socketMount> NorvakSocketMount;
};
BOOST_DESCRIBE_STRUCT(isolationSection, (), (Locked, Value, NorvakSocketMount))
NORVAK_TAGS(isolationSection, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"},
            {"NorvakSocketMount", R"(json:"norvakSocketMount")"})

struct lookwardSection {
  bool Locked = false;
  bool SbomIndexing = false;
  bool UseBackgroundIndexing = false;
};
BOOST_DESCRIBE_STRUCT(lookwardSection, (), (Locked, SbomIndexing, UseBackgroundIndexing))
NORVAK_TAGS(lookwardSection, {"Locked", R"(json:"locked")"}, {"SbomIndexing", R"(json:"sbomIndexing")"},
            {"UseBackgroundIndexing", R"(json:"useBackgroundIndexing")"})

struct directoryEntry {
  // The entry has no lock. ConvertSection writes the combined directory setting with Locked set to
  // false and expresses the limit through the list of allowed paths.
  std::string Path;
  bool SharedByDefault = false;
};
BOOST_DESCRIBE_STRUCT(directoryEntry, (), (Path, SharedByDefault))
NORVAK_TAGS(directoryEntry, {"Path", R"(json:"path")"}, {"SharedByDefault", R"(json:"sharedByDefault")"})

// Encodes the decoded value again and decodes it into the section's record, so that the record's
// member rules (case-insensitive names, unknown members ignored, types checked) apply.
template <typename T>
base::Result<T> toStructType(const Any& value) {
  // Going through text means value may hold any JSON shape; a mismatch with T comes back as an
  // error instead of an exception from a typed read.
  base::Result<std::string> text = base::json::Marshal(value);
  if (!text.ok()) return text.error();
  T out{};
  if (base::Error err = base::json::Unmarshal(*text, out)) return err;
  return out;
}

// Leaves the third field of lockable unset. The directory list is the one setting here that fills
// it, and so builds its lockable by hand.
lockable Lock(bool locked, Any value) { return lockable{locked, std::move(value), std::nullopt}; }

// The sections take a list but the setting is a single string: ["a.test", "b.test"] becomes
// "a.test,b.test", and an empty list becomes "". Entries are not escaped, so an entry holding a
// comma reads as two.
std::string JoinExclude(const std::vector<std::string>& entries) { return base::Join(entries, ","); }

base::Error InvalidValue(std::string_view member, const Any& value, const base::Error& cause) {
  return base::Errorf("invalid admin setting, invalid %q value: %s: %w", member, obfuscate::JsonString(value), cause);
}

// The text form of the version member: numbers in their shortest form, strings unchanged, any
// other value in a form that never reads as an integer.
std::string VersionText(const Any& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    base::Result<std::string> text = base::json::Marshal(v);
    if (text.ok()) return *text;
  }
  // The fallback also catches a number that fails to encode. A boolean gives "true", which
  // validateConfigurationFileVersion then rejects as not an integer.
  return base::Sprintf("%v", v.dump());
}

using Intermediate = std::map<std::string, lockable>;

// Converts one top-level section into intermediate keys; errors are appended.
void ConvertSection(const std::string& name, const Any& value, Intermediate& out, std::vector<base::Error>& errs) {
  // Records the error under the section name and returns nothing, which lets the branches below
  // write "return fail(...)" to leave after a failed decode. Keys of other sections are not
  // affected.
  auto fail = [&](const base::Error& cause) { errs.push_back(InvalidValue(name, value, cause)); };
  // Returns true when the URL may be stored. On a bad URL it records the error and only the PAC
  // key is held back; the rest of the section is still converted, so its other problems can
  // surface in the same run.
  auto check_pac = [&](const std::string& pac) {
    base::Error err = validatePACURL(pac);
    if (err) fail(err);
    return !err;
  };
  // Each branch follows one pattern: decode into the section's record, stop on a decode error,
  // then write keys with the section's or member's lock. The intermediate key names differ from
  // the JSON names, so a new member needs both a tag on its record and a line here.
  if (name == "proxy") {
    auto s = toStructType<proxySection>(value);
    if (!s.ok()) return fail(s.error());
    out["proxyHTTPMode"] = Lock(s->Locked, s->Mode);
    out["overrideProxyHTTP"] = Lock(s->Locked, s->HTTP);
    out["overrideProxyHTTPS"] = Lock(s->Locked, s->HTTPS);
    out["overrideProxyExclude"] = Lock(s->Locked, JoinExclude(s->Exclude));
    if (s->PAC && check_pac(*s->PAC)) out["overrideProxyPAC"] = Lock(s->Locked, *s->PAC);
    if (s->WindowsNorvakdPort) out["overrideWindowsNorvakdPort"] = Lock(s->Locked, *s->WindowsNorvakdPort);
  } else if (name == "containersProxy") {
    auto s = toStructType<containersProxySection>(value);
    if (!s.ok()) return fail(s.error());
    out["containersProxyHTTPMode"] = Lock(s->Locked, s->Mode);
    out["containersOverrideProxyHTTP"] = Lock(s->Locked, s->HTTP);
    out["containersOverrideProxyHTTPS"] = Lock(s->Locked, s->HTTPS);
    out["containersOverrideProxyExclude"] = Lock(s->Locked, JoinExclude(s->Exclude));
    out["containersOverrideProxyTransparentPorts"] = Lock(s->Locked, s->TransparentPorts);
    const std::string pac = s->PAC.value_or("");
    if (check_pac(pac)) out["containersOverrideProxyPAC"] = Lock(s->Locked, pac);
  } else if (name == "linuxVM") {
    auto s = toStructType<linuxVMSection>(value);
    if (!s.ok()) return fail(s.error());
    if (s->WslEngineEnabled) out["wslEngineEnabled"] = Lock(s->WslEngineEnabled->Locked, s->WslEngineEnabled->Value);
    if (s->NorvakDaemonOptions) {
      out["linuxNorvakdConfiguration"] = Lock(s->NorvakDaemonOptions->Locked, s->NorvakDaemonOptions->Value);
    }
    if (s->TunnelryCIDR) out["tunnelryCIDR"] = Lock(s->TunnelryCIDR->Locked, s->TunnelryCIDR->Value);
  } else if (name == "windowsContainers") {
    auto s = toStructType<windowsContainersSection>(value);
    if (!s.ok()) return fail(s.error());
    out["windowsNorvakdConfiguration"] = Lock(s->NorvakDaemonOptions.Locked, s->NorvakDaemonOptions.Value);
  } else if (name == "kubernetes") {
    auto s = toStructType<kubernetesSection>(value);
    if (!s.ok()) return fail(s.error());
    // The generic lambda accepts optionals of differing types and skips the empty ones. With
    // "enabled" given and "nodesCount" absent, kubernetesEnabled is written and
    // kubernetesNodesCount is not.
    auto set = [&](const char* key, const auto& member) {
      if (member) out[key] = Lock(s->Locked, *member);
    };
    set("kubernetesEnabled", s->Enabled);
    set("kubernetesMode", s->Mode);
    set("showKubernetesSystemContainers", s->ShowSystemContainers);
    set("kubernetesNodesCount", s->NodesCount);
    set("kubernetesNodesVersion", s->NodesVersion);
    set("kubernetesImagesRepository", s->ImagesRepository);
    set("kubernetesDashboardEnabled", s->DashboardEnabled);
  } else if (name == "containerIsolation") {
    auto s = toStructType<isolationSection>(value);
    if (!s.ok()) return fail(s.error());
    out["ContainerIsolation"] = Lock(s->Locked, s->Value);
    // ImageList and CommandList are tested separately because either can be given without the
    // other. Their keys take the lock of the isolation section, as the nested records have none.
    if (s->NorvakSocketMount && s->NorvakSocketMount->ImageList) {
      const imageList& images = *s->NorvakSocketMount->ImageList;
      if (images.Images) out["SealcellNorvakSocketImgList"] = Lock(s->Locked, *images.Images);
      out["SealcellNorvakSocketAllowDerivedImages"] = Lock(s->Locked, images.AllowDerivedImages);
    }
    if (s->NorvakSocketMount && s->NorvakSocketMount->CommandList) {
      const commandList& commands = *s->NorvakSocketMount->CommandList;
      out["SealcellNorvakSocketCmdList"] = Lock(s->Locked, commands.Commands);
      out["SealcellNorvakSocketCmdListType"] = Lock(s->Locked, commands.Type);
    }
  } else if (name == "lookward") {
    auto s = toStructType<lookwardSection>(value);
    if (!s.ok()) return fail(s.error());
    out["sbomIndexing"] = Lock(s->Locked, s->SbomIndexing);
    out["useBackgroundIndexing"] = Lock(s->Locked, s->UseBackgroundIndexing);
  } else if (name == "disableUpdate") {
    auto s = toStructType<boolPair>(value);
    if (!s.ok()) return fail(s.error());
    // One switch drives three settings, and the first has the opposite sense: a value of true
    // gives autoDownloadUpdates false, disableUpdate true and disableModulesUpdate true. All share
    // the same lock, so they cannot drift apart.
    out["autoDownloadUpdates"] = Lock(s->Locked, !s->Value);
    out["disableUpdate"] = Lock(s->Locked, s->Value);
    out["disableModulesUpdate"] = Lock(s->Locked, s->Value);
  } else if (name == "enableInferenceTCPPort") {
    auto s = toStructType<intPair>(value);
    if (!s.ok()) return fail(s.error());
    out[name] = Lock(s->Locked, s->Value);
  } else if (name == "norvakDesktopServerURL" || name == "extensionsPrivateMarketplaceAdminContactURL") {
    auto s = toStructType<textPair>(value);
    if (!s.ok()) return fail(s.error());
    out[name] = Lock(s->Locked, s->Value);
  } else if (name == "filesharingAllowedDirectories") {
    auto s = toStructType<std::vector<directoryEntry>>(value);
    if (!s.ok()) return fail(s.error());
    std::shared_ptr<sysenv::SystemEnvs> env = sysenv::New();
    // Two lists come from one pass: allowed receives each valid path, and shared the subset marked
    // sharedByDefault. With /a marked and /b not, the paths prepared from both are allowed and
    // only the one from /a is shared.
    Any shared = Any::array(), allowed = Any::array();
    for (const directoryEntry& d : *s) {
      if (d.Path.empty()) {
        // Continues after the error so that several entries without a path are each reported. The
        // collected error still makes FormatAdminSettings fail as a whole.
        errs.push_back(base::Errorf("invalid admin setting, missing path in %q", name));
        continue;
      }
      std::string path = settings::PrepareAdminPath(*env, d.Path);
      // Must come before the next line, which moves path away; this call still needs its content
      // and takes a copy.
      allowed.push_back(path);
      if (d.SharedByDefault) shared.push_back(std::move(path));
    }
    out["filesharingDirectories"] = lockable{false, std::move(shared), std::move(allowed)};
  } else {
    // enableNorvakAI, enableInference, enableInferenceTCP and every other member: a boolean
    // setting of the member's own name.
    auto s = toStructType<boolPair>(value);
    // A name with no branch of its own must still have the locked/value shape: a bare number, for
    // example, fails to decode and is reported under that name.
    if (!s.ok()) return fail(s.error());
    out[name] = Lock(s->Locked, s->Value);
  }
}

// Converts the daemon configuration under key in place; warns and removes it when empty.
void ConvertDaemonKey(Intermediate& m, const std::string& key, std::vector<base::Error>& errs) {
  // A missing key is normal, since the section may be absent or may have left out its daemon
  // options.
  auto it = m.find(key);
  if (it == m.end()) return;
  auto [converted, err] = convertDaemonConfig(it->second);
  if (base::Is(err, ErrEmptyValue)) {
    Log().Warnf("empty value: deleting %s", key);
    m.erase(it);
    return;
  }
  // The value is replaced even when decoding failed, with whatever convertDaemonConfig could
  // build. That partial value does not reach the caller, because the error added next makes
  // FormatAdminSettings return an error.
  it->second = std::move(converted);
  if (err) errs.push_back(err);
}

// Decodes through a map so that the decoder's rules for a map govern the top level, and so that
// the result is an object even when there are no members. Callers can then use find and iterate
// with key() without testing the type.
base::Result<Any> DecodeObject(std::string_view document) {
  std::map<std::string, Any> decoded;
  if (base::Error err = base::json::Unmarshal(document, decoded)) return err;
  Any out = Any::object();
  for (auto& [k, v] : decoded) out[k] = std::move(v);
  return out;
}

}  // namespace

// Accepts an optional sign and decimal digits whose value is 2. "2", "+2" and "02" pass, "-2" is
// an integer but not 2, and "" and "2.5" are not integers. The two messages keep a malformed
// version apart from an unsupported one.
base::Error validateConfigurationFileVersion(std::string_view version) {
  std::string_view digits = version;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Checks the whole text up front because from_chars stops at the first character it cannot use
  // and would accept "2x" as 2. It also guarantees that version is not empty before version[0] is
  // read below.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Error::New("value must be an integer");
  }
  int64_t n = 0;
  // from_chars understands a leading minus but not a plus, so the plus is skipped by hand. Digits
  // beyond the range of int64_t make it return an error code, reported as not an integer.
  const char* first = version.data() + (version[0] == '+' ? 1 : 0);
  if (std::from_chars(first, version.data() + version.size(), n).ec != std::errc()) {
    return base::Error::New("value must be an integer");
  }
  if (n != 2) return base::Error::New("value must be 2");
  return {};
}

// Looks at the prefix alone, with matching case; the rest of the URL is not parsed. Empty text
// passes, which the containers proxy branch relies on when its PAC member is absent.
base::Error validatePACURL(std::string_view url) {
  if (url.empty() || base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://")) return {};
  return base::Error::New("must start with http:// or https://");
}

base::Partial<lockable> convertDaemonConfig(const lockable& value) {
  // A value that is not a string is treated like empty text, so both give ErrEmptyValue together
  // with the unchanged input.
  const std::string text = value.Value.is_string() ? value.Value.get<std::string>() : std::string();
  if (text.empty()) return {value, ErrEmptyValue};
  std::map<std::string, Any> decoded;
  // The text is itself JSON, so a daemon configuration is decoded twice: once as a string in the
  // document and once here as an object. The text "{}" is not empty and gives an empty object that
  // is kept. On an error the object holds what was decoded so far.
  base::Error err = base::json::Unmarshal(text, decoded);
  Any object = Any::object();
  for (auto& [k, v] : decoded) object[k] = std::move(v);
  return {lockable{value.Locked, std::move(object), std::nullopt}, err};
}

// Overrides each key of the schema with EmptyRef, so that what asLockableMap later returns
// reflects the administrator's values and not the store's initial ones.
std::unique_ptr<settings::SettingsStore> NewEmptyContent() {
  std::unique_ptr<settings::SettingsStore> store = settings::New(nullptr, settings::HostInfo{});
  Data remove;
  for (const settings::KeyInfo& k : settings::Schema()) remove.emplace(std::string(k.Key), settings::EmptyRef{});
  // Removing a key of the schema has nothing that can fail or change a neighbour.
  store->Override(remove, "").IgnoreError();
  return store;
}

base::Result<Data> FormatAdminSettings(std::string_view document) {
  base::Result<Any> doc = DecodeObject(document);
  if (!doc.ok()) return base::Wrap(doc.error(), "unmarshalling admin settings");
  // The check runs only when the member is present; a document without it goes on. A wrong version
  // ends the call before any section is read, because the section shapes belong to that version.
  if (auto it = doc->find("configurationFileVersion"); it != doc->end()) {
    if (base::Error err = validateConfigurationFileVersion(VersionText(*it))) {
      return base::Wrap(err, "validating admin settings");
    }
  }
  std::vector<base::Error> errs;
  Intermediate m;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() == "configurationFileVersion") continue;
    ConvertSection(it.key(), it.value(), m, errs);
  }
  // Both daemon keys and the empty CIDR are settled before the key list is built below, so
  // adminOptionKeys does not name a setting that was dropped.
  ConvertDaemonKey(m, "linuxNorvakdConfiguration", errs);
  ConvertDaemonKey(m, "windowsNorvakdConfiguration", errs);
  if (auto it = m.find("tunnelryCIDR"); it != m.end() && it->second.Value == "") {
    Log().Warnf("empty value: deleting %s", "tunnelryCIDR");
    m.erase(it);
  }
  // Built before the two bookkeeping entries are added, so the list does not contain
  // hasAdminOptions or adminOptionKeys. It holds intermediate names: a document with only
  // disableUpdate lists autoDownloadUpdates, disableModulesUpdate and disableUpdate.
  Any keys = Any::array();
  for (const auto& [k, _] : m) keys.push_back(k);  // the map is sorted by byte order
  m["hasAdminOptions"] = Lock(true, true);
  m["adminOptionKeys"] = Lock(true, std::move(keys));

  Data data;
  for (auto& [k, v] : m) data.emplace(k, std::move(v));
  std::unique_ptr<settings::SettingsStore> scratch = NewEmptyContent();
  // The store is tried even when sections already failed, so that its complaints are reported
  // along with theirs. The result is pushed without a test, so errs is never empty here and
  // success rests on what Join returns.
  errs.push_back(scratch->Override(data, "admin").second);
  if (base::Error err = base::Join(std::move(errs))) return base::Wrap(err, "processing admin settings");

  std::map<std::string, lockable> out = scratch->asLockableMap();
  // Needs the lock as well as the value: an unlocked false leaves the two features as they are.
  // When it applies, it overwrites what the document said about them, so it has to follow the
  // store's Override.
  if (auto beta = out.find("AllowBetaFeatures");
      beta != out.end() && beta->second.Locked && beta->second.Value == false) {
    out["EnableNorvakAI"] = Lock(true, false);
    out["EnableWasmShims"] = Lock(true, false);
  }
  // Removed from the result whatever their value, so these two never reach the caller from an
  // admin document.
  out.erase("UseVirtualizationFramework");
  out.erase("UseVirtualizationFrameworkRosetta");
  Data result;
  for (auto& [k, v] : out) result.emplace(k, std::move(v));
  return result;
}

base::Result<Data> FormatRelaxedSettingsFromAdminSettingsJSON(std::string_view document) {
  Data relaxed;
  relaxed.emplace("MustLogIn", Any(true));
  base::Result<Any> doc = DecodeObject(document);
  if (!doc.ok()) return doc.error();
  Any trimmed = Any::object();
  auto version = doc->find("configurationFileVersion");
  // The member is written even when the document lacks it, as an empty Any. FormatAdminSettings
  // therefore finds it and runs the version check, which it would skip for an absent member; this
  // path is stricter than a direct call.
  trimmed["configurationFileVersion"] = version != doc->end() ? *version : Any();
  // The other sections are dropped before formatting, so a mistake in one of them cannot make this
  // call fail.
  for (const char* member : {"proxy", "analyticsEnabled"}) {
    if (auto it = doc->find(member); it != doc->end()) trimmed[member] = *it;
  }
  base::Result<std::string> text = base::json::Marshal(trimmed);
  if (!text.ok()) return text.error();
  base::Result<Data> admin = FormatAdminSettings(*text);
  if (!admin.ok()) return admin.error();
  // Each entry of the admin result was stored as a lockable, so std::get cannot throw here. Only
  // its Value is kept, which turns a locked setting into a plain one, and insert_or_assign lets it
  // replace the MustLogIn entry if the names coincide.
  for (auto& [k, v] : *admin) relaxed.insert_or_assign(k, Entry(std::get<lockable>(v).Value));
  return relaxed;
}

// Returns the usable entries and the joined errors side by side, so a caller must look at both.
// Only a document that cannot be decoded gives empty Data.
base::Partial<Data> FormatDefaultAdminSettings(std::string_view document) {
  base::Result<Any> doc = DecodeObject(document);
  if (!doc.ok()) return {Data{}, doc.error()};
  Data out;
  std::vector<base::Error> errs;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() != "enableNorvakAI") {
      // Stored as the raw JSON value under the document's own name, with no shape check. A member
      // {"locked": true, "value": 1} stays an object here and does not become a lockable.
      out.emplace(it.key(), Entry(it.value()));
      continue;
    }
    auto pair = toStructType<boolPair>(it.value());
    if (!pair.ok()) {
      errs.push_back(InvalidValue(it.key(), it.value(), pair.error()));
      continue;
    }
    out.emplace(it.key(), Lock(pair->Locked, pair->Value));
  }
  return {std::move(out), base::Join(std::move(errs))};
}

}  // namespace norvak::corehost::providers
