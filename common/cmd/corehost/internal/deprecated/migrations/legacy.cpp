#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/json_any.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/deprecated/migrations/internal.h"
#include "cli/config/config.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/paths/paths.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::deprecated::migrations {
namespace {

constexpr size_t kDebugContentLimit = 1 << 20;

// The whole file; a missing file is an error that IsNotExist recognises.
base::Result<std::string> readAll(const std::string& path) { return jsonutil::ReadBytes(path); }

// One JSON object; null reads as an empty object.
base::Result<Document> decodeObject(std::string_view data) {
  base::json::Any v;
  if (auto err = base::json::Unmarshal(data, v)) return err;
  if (v.is_null()) return Document{};
  if (!v.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                        v.is_array() ? "array" : v.is_string() ? "string" : v.is_boolean() ? "bool" : "number");
  }
  return v.get<Document>();
}

base::json::Any* member(base::json::Any& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool isEmptyMember(const base::json::Any& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() || it->is_null() || (it->is_object() && it->empty());
}

// The command-line configuration file, read as the command-line framework reads it.
base::Error migrateHintsSetting(cli::config::configfile::ConfigFile& cfg) {
  std::string value = cfg.PluginConfig("-x-cli-hints", "enabled").value_or("");
  bool on = true;
  if (!value.empty()) {
    auto parsed = base::ParseBool(value);
    if (!parsed.ok()) return Errs().Wrap(parsed.error(), "failed to parse legacy value");
    on = *parsed;
  }
  cfg.Features["hooks"] = on ? "true" : "false";
  return {};
}

void enablePluginHooks(cli::config::configfile::ConfigFile& cfg) {
  cfg.SetPluginConfig("lookward", "hooks", "pull,millctl build");
  cfg.SetPluginConfig("debug", "hooks", "exec");
}

// A decoded value as Go's %+v prints it: map[k:v ...] with sorted keys, [a b], <nil>.
std::string goText(const base::json::Any& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::Sprintf("%v", v.get<double>());
  std::string out = v.is_object() ? "map[" : "[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.append(" ");
    first = false;
    if (v.is_object()) out.append(it.key()).append(":");
    out.append(goText(*it));
  }
  return out.append("]");
}

std::string goText(const Document& doc) {
  base::json::Any obj(doc);
  return goText(obj);
}

}  // namespace

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("migrations");
  return l;
}

const errordef::Helper& Errs() {
  static const errordef::Helper helper = errordef::NewHelper("migrations", {});
  return helper;
}

base::Error writeJSON(const std::string& path, const Document& doc) { return jsonutil::WriteFile(path, doc, 0644); }

bool isNotExistOrEmpty(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_size == 0) return true;
  auto data = readAll(path);
  if (!data.ok()) return false;
  return std::all_of(data->begin(), data->end(), [](char c) { return c == 0; });
}

base::Error readingJson(const std::string& path, const base::Error& cause, std::string_view data) {
  errordef::DesktopError err = Errs().Wrap(cause, "reading " + path);
  if (data.size() < kDebugContentLimit) err->AddDebuggingData("content", base::Base64Encode(obfuscate::ObfuscateString(data)));
  return err;
}

base::Result<std::string> addDefaultCredentialHelper(const std::string& data) {
  base::json::Any cfg;
  base::Error err = base::json::Unmarshal(data, cfg);
  if (!err && !cfg.is_object()) err = base::Error::New("json: cannot unmarshal into Go value of type configfile.ConfigFile");
  if (err) return Errs().Wrap(err, "unmarshalling credential helper config");
  auto* store = member(cfg, "credsStore");
  bool noStore = store == nullptr || (store->is_string() && store->get<std::string>().empty()) || store->is_null();
  if (!noStore || !isEmptyMember(cfg, "credHelpers") || !isEmptyMember(cfg, "auths")) return data;
  cfg["credsStore"] = "desktop";
  auto out = jsonutil::Marshal(cfg);
  if (!out.ok()) return Errs().Wrap(out.error(), "marshalling credential helper config");
  return *out;
}

base::Error ensureCredentialHelper(const std::string& path) {
  auto data = readAll(path);
  if (!data.ok() && !base::IsNotExist(data.error())) return Errs().Wrap(data.error(), "reading " + path);
  if (isNotExistOrEmpty(path)) {
    return Errs().Wrap(writeJSON(path, Document{{"credsStore", "desktop"}}), "writing json file " + path);
  }
  auto updated = addDefaultCredentialHelper(*data);
  if (!updated.ok()) {
    // Only a decoding failure carries the file's content; an encoding one is ours.
    if (base::HasPrefix(updated.error().Message(), "unmarshalling")) return readingJson(path, updated.error(), *data);
    return updated.error();
  }
  if (*updated == *data) return {};
  // Replaced whole, keeping its permissions: a process that ends halfway must not leave the
  // user's configuration empty (the next start would then replace it with a bare default).
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return Errs().Wrap(platform::atomicwriter::WriteFile(path, *updated, mode), "writing " + path);
}

base::Result<Document> actualSettings(const std::string& path) {
  auto data = readAll(path);
  if (!data.ok()) return Errs().Wrap(data.error(), "reading " + path);
  auto doc = decodeObject(*data);
  if (!doc.ok()) return readingJson(path, doc.error(), *data);
  return *doc;
}

base::Result<int> actualVersion(const Document& doc) {
  auto it = doc.find("settingsVersion");
  if (it == doc.end()) it = doc.find("SettingsVersion");
  if (it == doc.end()) return Errs().Errorf("no settingsVersion found in %s", goText(doc));
  if (!it->second.is_number()) return Errs().Errorf("settingsVersion must be a number in %s", goText(doc));
  return static_cast<int>(std::trunc(it->second.get<double>()));
}

base::Error doCLIConfigMigrations(const std::string& path) {
  Log().Info("migrate CLI config enable hooks");
  auto [cfg, err] = cli::config::Load(paths::Dir(path));
  if (err) return Errs().Wrap(err, "failed to load CLI config.json");
  if (auto err = migrateHintsSetting(cfg)) return Errs().Wrap(err, "failed to migrate CLI hints config setting");
  enablePluginHooks(cfg);
  return cfg.Save();
}

base::Error doDaemonConfigMigrations(const std::string& path, int version) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto doc = actualSettings(path);
  if (!doc.ok()) return doc.error();
  if (version <= 9) {
    base::json::Any& builder = (*doc)["builder"];
    if (!builder.is_object()) builder = base::json::Any::object();
    if (!builder.contains("gc")) {
      Log().Info("add Craftmill GC in daemon.json");
      builder["gc"] = {{"enabled", true}, {"defaultKeepStorage", "20GB"}};
      if (auto err = writeJSON(path, *doc)) return Errs().Wrap(err, "adding craftmill gc to " + path);
    }
  }
  if (version < 30) {
    auto features = doc->find("features");
    if (features != doc->end() && features->second.is_object() && features->second.contains("craftmill")) {
      Log().Info("remove Craftmill feature in daemon.json");
      features->second.erase("craftmill");
      if (features->second.empty()) doc->erase(features);
      if (auto err = writeJSON(path, *doc)) return Errs().Wrap(err, "removing craftmill feature from " + path);
    }
  }
  return {};
}

base::Error doFeaturesMigrations(const std::string& path) {
  if (isNotExistOrEmpty(path)) return {};
  Log().Info("migrating features.json");
  auto doc = actualSettings(path);
  if (!doc.ok()) return Errs().Wrap(doc.error(), "reading features.json");
  auto text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  bool done = doc->count("composeV1Alias") != 0 && (text("composeV1Alias") == "enabled" || text("composeV2") == "disabled");
  if (!done) {
    Log().Info("migrate compose v2 feature to compose v1 alias feature");
    (*doc)["composeV1Alias"] = text("composeV2") == "enabled" ? "enabled" : "disabled";
  }
  doc->erase("composeV2");
  return Errs().Wrap(writeJSON(path, *doc), "writing " + path);
}

base::Error Do(const Hooks& hooks) {
  Log().Info("running migrations");
  auto user = paths::UserPaths();
  std::string store = user.GroupDir("settings-store.json");
  std::string legacy = user.GroupDir("settings.json");
  std::string daemon = paths::Home(".norvak", "daemon.json");
  std::string cliConfig = paths::Home(".norvak", "config.json");
  std::string features = paths::Home(".norvak", "features.json");

  if (auto err = ensureCredentialHelper(cliConfig)) return Errs().Wrap(err, "ensuring credential helper");
  if (!isNotExistOrEmpty(store)) return {};

  // The proxy source reads the document while it is installed, so the document outlives it.
  Document doc;
  std::function<void()> restore;
  struct Restore {
    std::function<void()>& f;
    ~Restore() {
      if (f) f();
    }
  } restoreAtEnd{restore};
  if (!isNotExistOrEmpty(legacy)) {
    auto read = actualSettings(legacy);
    if (!read.ok()) return Errs().Wrap(read.error(), "reading actual settings");
    doc = std::move(*read);
    auto version = actualVersion(doc);
    if (!version.ok()) return Errs().Wrap(version.error(), "reading actual version");
    restore = initSystemProxyMigration(doc, hooks);
    if (auto err = doSettingsMigrations(store, doc, *version, hooks)) return Errs().Wrap(err, "migrating settings.json");
    if (auto err = doCLIConfigMigrations(cliConfig)) return Errs().Wrap(err, "migrating cli config.json");
    if (auto err = doDaemonConfigMigrations(daemon, *version)) return Errs().Wrap(err, "migrating daemon.json");
  }
  if (auto err = doFeaturesMigrations(features)) return Errs().Wrap(err, "migrating features.json");
  return {};
}

}  // namespace norvak::corehost::deprecated::migrations
