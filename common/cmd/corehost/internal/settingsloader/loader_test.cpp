#include "common/cmd/corehost/internal/settingsloader/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/machine_test.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::settingsloader {
namespace {

using Any = base::json::Any;
using testing::Machine;
using testing::NewLoader;

TEST(LoaderTest, NoFilesGivesDefaultsAndWritesAllThreeFiles) {
  Machine m;
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  Values v = loader->GetSettings();
  EXPECT_EQ(v["AutoStart"], false);
  EXPECT_EQ(v["ProxyHTTPMode"], "system");
  // The default administrator policy hands the assistant setting over under its own name.
  EXPECT_EQ(Machine::Read(m.storeFile), Any({{"AutoStart", false}, {"EnableNorvakAI", false}, {"SettingsVersion", 42}}));
  EXPECT_TRUE(Machine::Read(m.linuxDaemon).is_object());
  EXPECT_TRUE(Machine::Read(m.windowsDaemon).is_object());
  auto text = jsonutil::ReadBytes(m.storeFile);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"AutoStart\": false,\n  \"EnableNorvakAI\": false,\n  \"SettingsVersion\": 42\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(m.storeFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each provider overrides the ones applied before it; administrator values come with their lock.
TEST(LoaderTest, Precedence) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // which file -> content
    std::string key;
    Any want;
    bool locked;
  };
  const std::string admin_proxy =
      R"({"configurationFileVersion": 2, "proxy": {"locked": true, "mode": "manual", "http": "admin:1"}})";
  const Case cases[] = {
      {"install only", {{"install", R"({"AutoStart": true})"}}, "AutoStart", true, false},
      {"store over install", {{"install", R"({"AutoStart": true})"}, {"store", R"({"AutoStart": false})"}}, "AutoStart",
       false, false},
      {"window containers only from install",
       {{"install", R"({"noWindowsContainers": true})"}, {"store", R"({"noWindowsContainers": false})"}},
       "noWindowsContainers", true, false},
      {"daemon.json", {{"linux", R"({"debug": true})"}}, "linuxNorvakdConfiguration", Any({{"debug", true}}), false},
      {"store over nothing for daemon, daemon.json over store",
       {{"store", R"({"linuxNorvakdConfiguration": {"a": 1}})"}, {"linux", R"({"b": 2})"}},
       "linuxNorvakdConfiguration", Any({{"b", 2}}), false},
      {"registry.json locks the organisations", {{"registry", R"({"allowedOrgs": ["o"]})"}}, "allowedOrganisations",
       Any::array({"o"}), true},
      {"registry.json over store", {{"store", R"({"mustLogIn": false})"}, {"registry", R"({"allowedOrgs": ["o"]})"}},
       "mustLogIn", true, false},
      {"relaxed admin over store, unlocked",
       {{"store", R"({"ProxyHTTPMode": "system"})"}, {"admin", admin_proxy}},
       "ProxyHTTPMode", "manual", false},
      {"signed out: no full admin policy",
       {{"admin", R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})"}},
       "AutoStart", false, false},
      {"signed in: admin over store, locked",
       {{"store", R"({"logged": true, "OverrideProxyHTTP": "user:1"})"}, {"admin", admin_proxy}},
       "OverrideProxyHTTP", "admin:1", true},
      {"signed in: admin over daemon.json",
       {{"store", R"({"logged": true})"},
        {"linux", R"({"b": 2})"},
        {"admin", R"({"configurationFileVersion": 2, "linuxVM": {"norvakDaemonOptions": {"locked": true, "value": "{\"c\": 3}"}}})"}},
       "linuxNorvakdConfiguration", Any({{"c", 3}}), true},
      {"default admin keeps the assistant unlocked", {{"store", R"({"EnableNorvakAI": true})"}}, "EnableNorvakAI", true,
       false},
      {"admin policy decides the assistant",
       {{"store", R"({"logged": true, "EnableNorvakAI": true})"},
        {"admin", R"({"configurationFileVersion": 2, "enableNorvakAI": {"locked": true, "value": false}})"}},
       "EnableNorvakAI", false, true},
  };
  for (const Case& c : cases) {
    Machine m;
    const std::map<std::string, std::string*> where = {{"install", &m.installFile}, {"store", &m.storeFile},
                                                       {"linux", &m.linuxDaemon},   {"registry", &m.registryFile},
                                                       {"admin", &m.adminFile}};
    for (const auto& [file, content] : c.files) Machine::Write(*where.at(file), content);
    auto loader = NewLoader();
    base::Error err = loader->Initialize(base::Context::Background());
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(loader->GetSettings()[c.key], c.want) << c.name;
    // A locked value refuses the user's change; an unlocked one takes it.
    Any other = c.want.is_boolean() ? Any(!c.want.get<bool>()) : c.want.is_string() ? Any("x:2") : c.want;
    if (c.want.is_boolean() || c.want.is_string()) {
      base::Error upd = loader->Update({{c.key, other}}, "test");
      EXPECT_EQ(static_cast<bool>(upd), c.locked) << c.name << ": " << upd.Message();
      EXPECT_EQ(loader->GetSettings()[c.key], c.locked ? c.want : other) << c.name;
    }
  }
}

// A record's fields by name, any case, with the lock of each setting.
class mapRecord final : public RecordRef {
 public:
  explicit mapRecord(std::vector<std::string> names) : names_(std::move(names)) {}
  size_t FieldCount() const override { return names_.size(); }
  std::string_view FieldName(size_t i) const override { return names_[i]; }
  void SetField(size_t i, const Any& value, bool locked) override { got[names_[i]] = {value, locked}; }
  std::map<std::string, std::pair<Any, bool>> got;

 private:
  std::vector<std::string> names_;
};

TEST(LoaderTest, GetFillsRecordsByNameWithLocks) {
  Machine m;
  Machine::Write(m.storeFile, R"({"logged": true, "AutoStart": true})");
  Machine::Write(m.adminFile, R"({"configurationFileVersion": 2, "proxy": {"locked": true, "mode": "manual"}})");
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  mapRecord current({"autostart", "ProxyHTTPMode", "NoSuchSetting"});
  loader->Get(current);
  EXPECT_EQ(current.got, (std::map<std::string, std::pair<Any, bool>>{{"autostart", {true, false}},
                                                                       {"ProxyHTTPMode", {"manual", true}}}));
  mapRecord defaults({"AutoStart"});
  loader->GetDefaults(defaults);
  EXPECT_EQ(defaults.got["AutoStart"].first, false);
  EXPECT_EQ(loader->GetAllowedSettingsMap().at("MemoryMiB"), ValueType::Int);
}

TEST(LoaderTest, UnknownKeysAreWrittenBackOnEverySave) {
  Machine m;
  Machine::Write(m.storeFile, R"({"mystery": {"keep": [1, "two"]}, "AutoStart": true})");
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  ASSERT_FALSE(loader->Update({{"AutoStart", false}}, "test"));
  Any saved = Machine::Read(m.storeFile);
  EXPECT_EQ(saved["mystery"], Any({{"keep", Any::array({1, "two"})}}));
  EXPECT_EQ(saved["AutoStart"], false);
}

TEST(LoaderTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::string file;  // "admin" or "store"
    std::string content;
    std::string error;  // {} stands for the administrator file's path
  };
  const Case cases[] = {
      {"empty admin file", "admin", "",
       "loading settings from providers: formatting proxy-field-in-admin-settings.json: invalid file content, {} is "
       "empty, remove the file or ensure valid format"},
      {"bad user value", "store", R"({"AutoStart": "yes"})",
       "loading settings from providers: formatting settings-store.json: updating \"AutoStart\": cannot convert "
       "string to bool"},
      {"negative memory", "store", R"({"memoryMiB": -2048})",
       "loading settings from providers: formatting settings-store.json: updating \"MemoryMiB\": value -2048 is "
       "below the minimum 1024"},
      {"no processors", "store", R"({"Cpus": 0, "SwapMiB": 0})",
       "loading settings from providers: formatting settings-store.json: updating \"Cpus\": value 0 is below the "
       "minimum 1"},
  };
  for (const Case& c : cases) {
    Machine m;
    const std::string& path = c.file == "admin" ? m.adminFile : m.storeFile;
    Machine::Write(path, c.content);
    auto loader = NewLoader();
    base::Error err = loader->Initialize(base::Context::Background());
    EXPECT_EQ(err.Message(), base::ReplaceAll(c.error, "{}", m.adminFile)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(m.linuxDaemon)) << c.name << ": nothing is saved";
    EXPECT_EQ(*jsonutil::ReadBytes(path), c.content) << c.name;
  }
}

// A proxy address with credentials in the store does not stop the start: the credentials go
// to the credential store the settings name, and the store keeps the address without them.
TEST(LoaderTest, ProxyCredentialsInTheStoreMoveToTheCredentialStore) {
  struct Case {
    const char* name;
    std::string content;
    bool storeFails;
    std::vector<std::string> moved;
    std::string helper;
    std::string http, https;
  };
  const Case cases[] = {
      {"http with user and password", R"({"overrideProxyHttp": "http://user:pass@127.0.0.1:9"})", false,
       {"http://user:pass@127.0.0.1:9"}, "norvak-credential-wincred.exe", "http://127.0.0.1:9", ""},
      {"both, without a scheme, the store named in any case",
       R"({"OverrideProxyHTTPS": "ann:s3cret@proxy.example:3128", "overrideProxyHttp": "http://bob@p:1",
           "credentialhelper": "norvak-credential-file"})",
       false, {"ann:s3cret@proxy.example:3128", "http://bob@p:1"}, "norvak-credential-file", "http://p:1",
       "http://proxy.example:3128"},
      {"a store that refuses them: the address stays, without them",
       R"({"overrideProxyHttp": "http://user:pass@127.0.0.1:9"})", true, {"http://user:pass@127.0.0.1:9"},
       "norvak-credential-wincred.exe", "http://127.0.0.1:9", ""},
      {"no credentials: nothing moves", R"({"overrideProxyHttp": "http://127.0.0.1:9"})", false, {}, "",
       "http://127.0.0.1:9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    Machine::Write(m.storeFile, c.content);
    std::vector<std::string> moved;
    std::string helper;
    Options o;
    o.StoreProxyCredentials = [&](const std::vector<std::string>& addresses, const std::string& h) {
      moved = addresses;
      helper = h;
      return c.storeFails ? base::Error::New("the store is locked") : base::Error();
    };
    auto loader = NewLoader(std::move(o));
    ASSERT_FALSE(loader->Initialize(base::Context::Background()));
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(helper, c.helper);
    Values v = loader->GetSettings();
    EXPECT_EQ(v["OverrideProxyHTTP"], c.http);
    EXPECT_EQ(v["OverrideProxyHTTPS"], c.https);
    auto saved = jsonutil::ReadBytes(m.storeFile);
    ASSERT_TRUE(saved.ok());
    for (const char* secret : {"pass", "s3cret", "bob@"}) EXPECT_FALSE(base::Contains(*saved, secret)) << *saved;
  }
}

// A store that is a symbolic link is replaced through the link, atomically in the target's
// folder, while the target lies inside the store's folder; a link leading anywhere else is
// refused and the file there is never written.
TEST(LoaderTest, SavesThroughASymbolicLinkOnlyInsideItsFolder) {
  struct Case {
    const char* what;
    const char* link;  // the link text; {} stands for the store's folder
    const char* target;
    bool exists;  // the target is there before the first save
    bool refused;
  } cases[] = {
      {"link into a subfolder", "synced/settings-store.json", "{}/synced/settings-store.json", true, false},
      {"link to a sibling folder", "../synced/settings-store.json", "{}/../synced/settings-store.json", true, true},
      {"absolute link", "{}/../other.json", "{}/../other.json", true, true},
      {"link to a file not there yet", "../new.json", "{}/../new.json", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    const std::string dir = std::filesystem::path(m.storeFile).parent_path().string();
    const std::string target = base::ReplaceAll(c.target, "{}", dir);
    if (c.exists) Machine::Write(target, R"({"AutoStart": true})");
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(base::ReplaceAll(c.link, "{}", dir), m.storeFile);

    auto loader = NewLoader();
    base::Error err = loader->Initialize(base::Context::Background());
    ASSERT_TRUE(std::filesystem::is_symlink(m.storeFile));
    EXPECT_EQ(std::filesystem::read_symlink(m.storeFile), base::ReplaceAll(c.link, "{}", dir));
    if (c.refused) {
      EXPECT_EQ(err.Message(), "loading settings from providers: saving settings to file: writing settings: "
                               "refusing to write " + m.storeFile + ": it is a symbolic link that leads out of " + dir);
      EXPECT_TRUE(loader->Update({{"MemoryMiB", 4096}}, "test"));
      if (c.exists) {
        EXPECT_EQ(*jsonutil::ReadBytes(target), R"({"AutoStart": true})");
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(loader->Update({{"MemoryMiB", 4096}}, "test"));
    Any saved = Machine::Read(target);
    EXPECT_EQ(saved["AutoStart"], true);
    EXPECT_EQ(saved["MemoryMiB"], 4096);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The temporary file lived and died in the target's folder.
    for (const auto& folder : {std::filesystem::path(target).parent_path(), std::filesystem::path(dir)}) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), ".tmp-")) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::settingsloader
