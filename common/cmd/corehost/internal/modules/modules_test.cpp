#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/modules/store.h"
#include "common/cmd/corehost/internal/modules/updater.h"
#include "platform/env_testing.h"

namespace norvak::corehost::modules {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string script(const std::string& version) {
  return "#!/bin/sh\necho '{\"Version\":\"" + version + "\"}'\n";
}

void writeExecutable(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, fs::perms(0755));
}

struct fakeFlags : FeatureChecker {
  bool on = true;
  bool IsEnabled(const base::Context&, const std::string& f) override { return on && f == "DesktopModules"; }
};
struct fakeSettings : SettingsAccessor {
  Settings s;
  base::Result<Settings> GetSettings(const base::Context&) override { return s; }
};
struct fakeManifest : ManifestAccessor {
  base::Result<std::vector<Module>> modules = base::Error::New("offline");
  int fetches = 0;
  base::Result<std::vector<Module>> Get(const base::Context&) override {
    ++fetches;
    return modules;
  }
};
// The plug-ins of a folder, each asked for its version as the command line asks it.
struct folderLister : CliPluginLister {
  std::string folder;
  base::Result<std::vector<InstalledPlugin>> ListPlugins() override {
    std::vector<InstalledPlugin> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string file = e.path().filename().string();
      if (!file.starts_with("norvak-") || !file.ends_with(".exe")) continue;
      base::Command c(e.path().string(), {"norvak-cli-plugin-metadata"});
      auto got = c.Output();
      base::json::Any doc;
      if (got.second || base::json::Unmarshal(got.first, doc) || !doc.contains("Version")) continue;
      out.push_back({file.substr(7, file.size() - 11), doc["Version"].get<std::string>()});
    }
    return out;
  }
};

Module offered(const std::string& name, const std::string& version, std::vector<std::string> restrictedTo = {}) {
  Module m;
  m.Name = name;
  m.Label = name;
  m.Version = version;
  m.RestrictedTo = std::move(restrictedTo);
  m.Source.Image = "norvak/" + name;
  m.Source.Digest = "sha256:" + std::string(64, 'a');
  return m;
}

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lister_->folder = dir_.Join(".norvak/cli-plugins");
    fs::create_directories(lister_->folder);
  }
  std::shared_ptr<RemoteStore> MakeStore() {
    return NewRemoteStore(ctx_, manifest_, flags_, settings_, lister_, dir_.Join(".norvak/modules"));
  }
  std::vector<std::string> Updates(modules::Store& s) {
    auto u = s.GetAvailableUpdates(ctx_);
    EXPECT_TRUE(u.ok()) << u.error().Message();
    std::vector<std::string> names;
    if (u.ok())
      for (const auto& e : *u) names.push_back(e.Module.Name + "@" + e.Module.CurrentVersion);
    return names;
  }

  platform::testing::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<fakeFlags> flags_ = std::make_shared<fakeFlags>();
  std::shared_ptr<fakeSettings> settings_ = std::make_shared<fakeSettings>();
  std::shared_ptr<fakeManifest> manifest_ = std::make_shared<fakeManifest>();
  std::shared_ptr<folderLister> lister_ = std::make_shared<folderLister>();
};

TEST(CompareSemver, TheTableOfCases) {
  struct Case {
    std::string a, b;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"v1.2.0", "v1.2.0", 0},   {"v1.10.0", "v1.9.3", 1},  {"v1.2", "v1.2.0", 0},
                                         {"v1.2.0", "1.2.0", 1},    {"1.2.0", "junk", 0},      {"v1.2.0-rc.1", "v1.2.0", -1},
                                         {"v1.2.0-rc.2", "v1.2.0-rc.10", -1}, {"v1.2.0-rc.1", "v1.2.0-beta", 1},
                                         {"v1.2.0+build", "v1.2.0", 0}, {"v2", "v10", -1}}) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Which modules of the manifest are offered, by platform and by installed version; the flag
// and the setting keep the manifest unread, and a store that could not fetch it tries again.
TEST_F(ModulesTest, TheStoreOffersNewerModulesForThisPlatform) {
  auto store = MakeStore();
  EXPECT_TRUE(store->GetModuleList()->Modules.empty()) << "an unreachable manifest leaves the store empty";
  manifest_->modules = std::vector<Module>{
      offered("same", "v1.2.0"),     offered("nov", "v1.2.0"),  offered("numeric", "v1.10.0"),
      offered("linux", "v9.0.0", {"linux/amd64"}), offered("twice", "v2.0.0", {" windows/amd64 ", "windows/amd64"}),
      offered("absent", "v9.0.0")};
  writeExecutable(lister_->folder + "/norvak-same.exe", script("v1.2.0"));
  writeExecutable(lister_->folder + "/norvak-nov.exe", script("1.2.0"));
  writeExecutable(lister_->folder + "/norvak-numeric.exe", script("v1.9.3"));
  writeExecutable(lister_->folder + "/norvak-linux.exe", script("v1.0.0"));
  writeExecutable(lister_->folder + "/norvak-twice.exe", script("v1.0.0"));

  flags_->on = false;
  EXPECT_TRUE(Updates(*store).empty());
  flags_->on = true;
  settings_->s.DisableModulesUpdate = true;
  EXPECT_TRUE(Updates(*store).empty());
  const int fetched = manifest_->fetches;
  EXPECT_EQ(fetched, 1) << "neither the flag nor the setting let the manifest be read";
  settings_->s.DisableModulesUpdate = false;
  EXPECT_EQ(Updates(*store), (std::vector<std::string>{"nov@1.2.0", "numeric@v1.9.3", "twice@v1.0.0", "twice@v1.0.0"}));
  auto list = store->GetModuleList();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& m : list->Modules) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"nov", "numeric", "same", "twice", "twice"}));
  EXPECT_EQ(store->GetModule("absent").error().Message(), "module absent not found");

  fs::create_directories(dir_.Join(".norvak/modules/same"));
  std::ofstream(dir_.Join(".norvak/modules/same/module.json")) << "not json";
  EXPECT_FALSE(store->GetModuleList().ok()) << "a broken backup record fails the whole list";
}

// What the image extractor of a test puts in the work folder: the metadata and the Windows
// plug-in reporting `reports`.
struct fakeImage : utils::ImageExtractor {
  std::string reports;
  std::vector<std::string> refs;
  base::Error ExtractFromImage(const base::Context&, const std::string& ref, const std::string& os, const std::string&,
                               const std::string& dest) override {
    refs.push_back(ref + " " + os);
    std::ofstream(dest + "/module-metadata.json") << R"({"Content":[{"Name":"hello","Type":"cli-plugin"},{"Name":"x","Type":"docs"}]})";
    writeExecutable(dest + "/cli-plugins/hello/windows/norvak-hello.exe", script(reports));
    return {};
  }
};
struct recorder : VersionsRepublisher, Tracker {
  std::mutex m;
  int republished = 0;
  std::vector<std::string> events;
  base::Error RepublishVersions(const base::Context&) override {
    std::lock_guard g(m);
    ++republished;
    return {};
  }
  base::Error Track(const base::Context&, const std::string& e, const std::map<std::string, base::json::Any>& b) override {
    std::lock_guard g(m);
    events.push_back(e + ":" + b.at("action").get<std::string>() + ":" + b.at("status").get<std::string>());
    return {};
  }
};

class UpdaterTest : public ModulesTest {
 protected:
  std::shared_ptr<Updater> Make(std::shared_ptr<modules::Store> store) {
    UpdaterDeps d;
    d.tracker = recorder_;
    d.store = std::move(store);
    d.configFolder = dir_.Join(".norvak");
    d.settingsAccessor = settings_;
    d.versionsRepublisher = recorder_;
    d.imageExtractor = image_;
    d.shellout = NewShelloutExecutor();
    d.registryHost = "registry.example";
    return NewUpdater(std::move(d));
  }
  std::string plugin() { return lister_->folder + "/norvak-hello.exe"; }
  std::string record() { return dir_.Join(".norvak/modules/hello/module.json"); }

  std::shared_ptr<fakeImage> image_ = std::make_shared<fakeImage>();
  std::shared_ptr<recorder> recorder_ = std::make_shared<recorder>();
};

// The first update moves the user's plug-in aside and records it; a later update keeps that
// record; a reset puts the user's plug-in back and forgets the module's folder.
TEST_F(UpdaterTest, AnUpdateKeepsTheUsersPluginAndAResetBringsItBack) {
  writeExecutable(plugin(), script("v1.0.0"));
  const std::string users = readAll(plugin());
  manifest_->modules = std::vector<Module>{offered("hello", "v1.2.0")};
  auto store = MakeStore();
  auto updater = Make(store);
  image_->reports = "v1.2.0";
  ASSERT_FALSE(updater->UpdateAll(ctx_, "ui"));
  EXPECT_EQ(readAll(plugin()), script("v1.2.0"));
  EXPECT_EQ(image_->refs, std::vector<std::string>{"registry.example/norvak/hello@sha256:" + std::string(64, 'a') + " windows"});
  backend::modules::Info info;
  ASSERT_FALSE(base::json::Unmarshal(readAll(record()), info));
  EXPECT_EQ(info.Current.Path, plugin());
  EXPECT_EQ(info.Current.Version, "v1.2.0");
  EXPECT_EQ(info.Previous.Version, "v1.0.0");
  EXPECT_EQ(readAll(info.Previous.Path), users);
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "only the user may change the backup record";
  const std::string first = readAll(record());

  manifest_->modules = std::vector<Module>{offered("hello", "v1.3.0")};
  ASSERT_FALSE(store->Refresh(ctx_));
  image_->reports = "v1.3.0";
  ASSERT_FALSE(updater->UpdateAll(ctx_, "ui"));
  EXPECT_EQ(readAll(plugin()), script("v1.3.0"));
  EXPECT_EQ(readAll(record()), first);
  EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/tmp/hello")));

  ASSERT_FALSE(updater->ResetAll(ctx_, "DesktopReset"));
  EXPECT_EQ(readAll(plugin()), users);
  EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/hello")));
  std::lock_guard g(recorder_->m);
  EXPECT_EQ(recorder_->events,
            (std::vector<std::string>{"eventDesktopModule:update:success", "eventDesktopModule:updateAll:success",
                                      "eventDesktopModule:update:success", "eventDesktopModule:updateAll:success",
                                      "eventDesktopModule:reset:success", "eventDesktopModule:resetAll:success"}));
}

// A plug-in that reports another version than the manifest's changes nothing; a backup record
// that names files outside the module's folders is refused and the files stay.
TEST_F(UpdaterTest, AMismatchedPluginAndAForeignBackupRecordChangeNothing) {
  writeExecutable(plugin(), script("v1.0.0"));
  const std::string users = readAll(plugin());
  manifest_->modules = std::vector<Module>{offered("hello", "v1.2.0")};
  auto updater = Make(MakeStore());
  image_->reports = "v1.1.9";
  base::Error err = updater->UpdateAll(ctx_, "ui");
  EXPECT_EQ(err.Message(), "cli-plugin \"norvak-hello.exe\" version mismatch: expected \"v1.2.0\", got \"v1.1.9\"");
  EXPECT_EQ(readAll(plugin()), users);
  EXPECT_FALSE(fs::exists(record()));

  const std::string precious = dir_.Join("precious.txt");
  std::ofstream(precious) << "keep";
  fs::create_directories(dir_.Join(".norvak/modules/hello"));
  backend::modules::Info forged;
  forged.Name = "hello";
  forged.Current = {precious, "v1.2.0"};
  forged.Previous = {"", "v1.0.0"};
  std::ofstream(record()) << *base::json::Marshal(forged);
  err = updater->ResetAll(ctx_, "ui");
  EXPECT_EQ(err.Message(), "invalid backup module");
  EXPECT_EQ(readAll(precious), "keep");
  EXPECT_EQ(readAll(plugin()), users);
}

}  // namespace
}  // namespace norvak::corehost::modules
