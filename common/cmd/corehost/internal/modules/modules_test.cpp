/*
 * Tests the module store, the updater and the WSL plug-in deployment on real files in temporary
 * folders. Fakes supply the flags, settings, manifest, images, usage events and WSL, while shell
 * scripts play the Windows plug-ins and print their version. A test prepares the fakes, runs an
 * update or a reset, then compares files, links, recorded events and error messages. The fakes are
 * held by shared pointers, so a test can change their contents after the store or updater was
 * built.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/modules/store.h"
#include "common/cmd/corehost/internal/modules/updater.h"
#include "common/cmd/corehost/internal/modules/wsl.h"
#include "platform/env_testing.h"

namespace norvak::corehost::modules {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, and gives an empty string when the file cannot be opened, so a match
// with non-empty content also proves that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The script ignores its arguments: script("v1.2.0") prints {"Version":"v1.2.0"} whatever it is
// asked. It runs on this machine's sh in spite of the .exe name it is stored under.
std::string script(const std::string& version) {
  return "#!/bin/sh\necho '{\"Version\":\"" + version + "\"}'\n";
}

void writeExecutable(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, fs::perms(0755));
}

struct fakeFlags : FeatureChecker {
  bool on = true;
  // Other flag names read as off, so code that asked for the wrong flag would offer no updates.
  bool IsEnabled(const base::Context&, const std::string& f) override { return on && f == "DesktopModules"; }
};
struct fakeSettings : SettingsAccessor {
  Settings s;
  base::Result<Settings> GetSettings(const base::Context&) override { return s; }
};
struct fakeManifest : ManifestAccessor {
  // Starts out unreachable; a test assigns a list to bring the manifest online. fetches counts
  // failed reads too.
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
    // With an error code, a missing folder yields an empty range instead of an exception, so it
    // lists no plug-ins.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string file = e.path().filename().string();
      if (!file.starts_with("norvak-") || !file.ends_with(".exe")) continue;
      base::Command c(e.path().string(), {"norvak-cli-plugin-metadata"});
      auto got = c.Output();
      base::json::Any doc;
      // A plug-in that fails to run, prints no JSON or has no "Version" is skipped, which makes it
      // look not installed.
      if (got.second || base::json::Unmarshal(got.first, doc) || !doc.contains("Version")) continue;
      // 7 is the length of "norvak-" and 11 adds the 4 of ".exe". "norvak-hello.exe" has 16
      // characters, so 5 are taken from position 7: "hello". The prefix and suffix checks above
      // guarantee at least 11 characters, so the subtraction cannot wrap.
      out.push_back({file.substr(7, file.size() - 11), doc["Version"].get<std::string>()});
    }
    return out;
  }
};

// Distributions whose shell is this machine's sh, each with a home of its own under a folder
// and the current folder beside it, where an injected command would leave its file. Only the
// argument vector the product gives the WSL command is accepted.
struct localShell : WSLHelper {
  explicit localShell(std::string folder) : root(std::move(folder)) {}
  std::string root;
  std::vector<std::string> names;
  std::map<std::string, std::string> wslConf;
  std::vector<std::string> lines;
  // Folders are numbered by the distribution's position in names, so quotes or line ends in a name
  // stay out of the path. Reordering names in the middle of a test would give a distribution
  // another home.
  std::string home(const std::string& distro) { return root + "/" + std::to_string(index(distro)) + "/home"; }
  std::string cwd(const std::string& distro) { return root + "/" + std::to_string(index(distro)) + "/cwd"; }
  // An unknown name gives names.size(), which RunCommand turns into the not-found error.
  size_t index(const std::string& distro) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), distro) - names.begin());
  }
  base::Result<windows::wsl::wsldistro::DistroMap> ListDistros(const base::Context&) override {
    windows::wsl::wsldistro::DistroMap m;
    for (const auto& n : names) m[n] = {false, n, "Stopped", 2};
    return m;
  }
  base::Partial<std::string> RunCommand(const base::Context&, std::vector<std::string> args) override {
    if (args.size() != 6 || args[0] != "-d" || args[2] != "-e" || args[3] != "sh" || args[4] != "-c") {
      return {"", base::Error::New("unexpected arguments")};
    }
    const std::string& distro = args[1];
    if (index(distro) >= names.size()) return {"", base::Error::New("WSL_E_DISTRO_NOT_FOUND")};
    // Recorded as received, before it runs, so that a test can check the exact quoting.
    lines.push_back(args[5]);
    // Answered from wslConf instead of being run, since cat would read this machine's own file. A
    // distribution without an entry fails the way cat does on a missing file.
    if (args[5] == "cat /etc/wsl.conf") {
      if (!wslConf.contains(distro)) return {"", base::Error::New("exit status 1")};
      return {wslConf[distro], {}};
    }
    fs::create_directories(home(distro));
    fs::create_directories(cwd(distro));
    base::Command c("/bin/sh", {"-c", args[5]});
    c.Dir = cwd(distro);
    // HOME makes an unquoted ~ in the line expand to this distribution's home, while a relative
    // path lands in its cwd folder.
    c.Env = std::vector<std::string>{"HOME=" + home(distro), "PATH=/usr/bin:/bin"};
    return c.CombinedOutput();
  }
};

// An empty restrictedTo leaves the module open to every platform. The digest has the right form,
// 64 hex digits, but matches no content; the fake extractors do not check it.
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
  // The store receives the fakes themselves, so a later change to manifest_, flags_ or settings_
  // reaches a store that already exists.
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

  // Declared first, so the folder is there before the other members are built and goes away after
  // them.
  platform::testing::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<fakeFlags> flags_ = std::make_shared<fakeFlags>();
  std::shared_ptr<fakeSettings> settings_ = std::make_shared<fakeSettings>();
  std::shared_ptr<fakeManifest> manifest_ = std::make_shared<fakeManifest>();
  std::shared_ptr<folderLister> lister_ = std::make_shared<folderLister>();
};

// Which modules of the manifest are offered, by platform and by installed version; the flag
// and the setting keep the manifest unread, and a store that could not fetch it tries again.
TEST_F(ModulesTest, TheStoreOffersNewerModulesForThisPlatform) {
  auto store = MakeStore();
  EXPECT_TRUE(store->GetModuleList()->Modules.empty()) << "an unreachable manifest leaves the store empty";
  // same is installed at the offered version. nov is installed as 1.2.0, without the v, and still
  // counts as an update. numeric needs a comparison by number, because as text "v1.10.0" sorts
  // before "v1.9.3". linux is meant for another platform, twice names this platform two times,
  // once with blanks around it, and absent has no plug-in installed.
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
  // The one fetch counted is the failed one from before the manifest came online.
  const int fetched = manifest_->fetches;
  EXPECT_EQ(fetched, 1) << "neither the flag nor the setting let the manifest be read";
  settings_->s.DisableModulesUpdate = false;
  // The same store now reads the manifest that it could not reach before. twice shows up once for
  // each of its two platform entries.
  EXPECT_EQ(Updates(*store), (std::vector<std::string>{"nov@1.2.0", "numeric@v1.9.3", "twice@v1.0.0", "twice@v1.0.0"}));
  auto list = store->GetModuleList();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& m : list->Modules) names.push_back(m.Name);
  // The list holds same, which has no update, and comes out ordered by name although the manifest
  // puts same first.
  EXPECT_EQ(names, (std::vector<std::string>{"nov", "numeric", "same", "twice", "twice"}));
  // The manifest names absent, yet the store does not know it because no such plug-in is
  // installed.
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
    // Keeps the order of the requests, so a test can see which platform was asked for first.
    refs.push_back(ref + " " + os);
    // The Linux plug-in is plain text that no test executes; its content, such as "linux v1.2.0",
    // shows where a link leads.
    if (os == "linux") {
      writeExecutable(dest + "/cli-plugins/hello/linux/norvak-hello", "linux " + reports);
      return {};
    }
    // The second entry, of type docs, comes with no files, so an update has to pass over it to
    // succeed.
    std::ofstream(dest + "/module-metadata.json") << R"({"Content":[{"Name":"hello","Type":"cli-plugin"},{"Name":"x","Type":"docs"}]})";
    writeExecutable(dest + "/cli-plugins/hello/windows/norvak-hello.exe", script(reports));
    return {};
  }
};
struct recorder : VersionsRepublisher, Tracker {
  // Guards the counter and the events, so calls may come from threads other than the test's.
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
    // Flattens an event to name:action:status, such as "eventDesktopModule:update:success". at()
    // throws if the body lacks either key.
    events.push_back(e + ":" + b.at("action").get<std::string>() + ":" + b.at("status").get<std::string>());
    return {};
  }
};

class UpdaterTest : public ModulesTest {
 protected:
  // Copies the pointers as they are now, so a test that puts another helper into wsl_ must do it
  // before calling Make. Changes inside image_ or settings_ still take effect afterwards.
  std::shared_ptr<Updater> Make(std::shared_ptr<modules::Store> store) {
    UpdaterDeps d;
    d.tracker = recorder_;
    d.store = std::move(store);
    d.configFolder = dir_.Join(".norvak");
    d.settingsAccessor = settings_;
    d.versionsRepublisher = recorder_;
    d.imageExtractor = image_;
    d.shellout = NewShelloutExecutor();
    d.wslHelper = wsl_;
    d.registryHost = "registry.example";
    return NewUpdater(std::move(d));
  }
  std::string plugin() { return lister_->folder + "/norvak-hello.exe"; }
  std::string record() { return dir_.Join(".norvak/modules/hello/module.json"); }

  std::shared_ptr<fakeImage> image_ = std::make_shared<fakeImage>();
  std::shared_ptr<WSLHelper> wsl_ = std::make_shared<localShell>(dir_.Join("distros"));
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
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(updater->UpdateAll(ctx_, "ui"));
  EXPECT_EQ(readAll(plugin()), script("v1.2.0"));
  const std::string ref = "registry.example/norvak/hello@sha256:" + std::string(64, 'a');
  // The reference joins registryHost, the image name and the digest; the version is not part of
  // it. The Linux image is requested although this test integrates no distribution.
  EXPECT_EQ(image_->refs, (std::vector<std::string>{ref + " windows", ref + " linux"}));
  backend::modules::Info info;
  ASSERT_FALSE(base::json::Unmarshal(readAll(record()), info));
  EXPECT_EQ(info.Current.Path, plugin());
  EXPECT_EQ(info.Current.Version, "v1.2.0");
  EXPECT_EQ(info.Previous.Version, "v1.0.0");
  EXPECT_EQ(readAll(info.Previous.Path), users);
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  // 0022 selects the write bits of group and others: mode 0644 leaves 0, while 0664 would leave
  // 0020.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "only the user may change the backup record";
  const std::string first = readAll(record());

  manifest_->modules = std::vector<Module>{offered("hello", "v1.3.0")};
  // The updater holds this same store, so refreshing it here is what shows v1.3.0 to the next
  // UpdateAll.
  ASSERT_FALSE(store->Refresh(ctx_));
  image_->reports = "v1.3.0";
  ASSERT_FALSE(updater->UpdateAll(ctx_, "ui"));
  EXPECT_EQ(readAll(plugin()), script("v1.3.0"));
  // The record must go on naming v1.0.0 as the previous version. Written anew, it would take the
  // module's own v1.2.0 for the user's plug-in, and the reset below would bring back the wrong
  // file.
  EXPECT_EQ(readAll(record()), first);
  EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/tmp/hello")));

  ASSERT_FALSE(updater->ResetAll(ctx_, "DesktopReset"));
  EXPECT_EQ(readAll(plugin()), users);
  EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/hello")));
  std::lock_guard g(recorder_->m);
  // With one module, each run leaves a module event followed by its summary event, so two updates
  // and one reset make six.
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
  // The extracted script will report v1.1.9 where the manifest promises v1.2.0.
  image_->reports = "v1.1.9";
  base::Error err = updater->UpdateAll(ctx_, "ui");
  EXPECT_EQ(err.Message(), "cli-plugin \"norvak-hello.exe\" version mismatch: expected \"v1.2.0\", got \"v1.1.9\"");
  EXPECT_EQ(readAll(plugin()), users);
  EXPECT_FALSE(fs::exists(record()));

  const std::string precious = dir_.Join("precious.txt");
  std::ofstream(precious) << "keep";
  // Made by hand because the failed update left no record, and an output stream does not create
  // missing folders.
  fs::create_directories(dir_.Join(".norvak/modules/hello"));
  backend::modules::Info forged;
  forged.Name = "hello";
  // A reset that acted on this path would remove or replace precious.txt, which lies outside the
  // plug-in folder.
  forged.Current = {precious, "v1.2.0"};
  forged.Previous = {"", "v1.0.0"};
  std::ofstream(record()) << *base::json::Marshal(forged);
  err = updater->ResetAll(ctx_, "ui");
  EXPECT_EQ(err.Message(), "invalid backup module");
  EXPECT_EQ(readAll(precious), "keep");
  EXPECT_EQ(readAll(plugin()), users);
}

// Names that hold a quote, a blank, ";", "$(", a back-quote or a line end become one operand
// each: the link, the backup and the reset land on exactly those names and nothing else runs.
TEST_F(UpdaterTest, DistributionAndPluginNamesRunNothingInTheDistribution) {
  struct Case {
    std::string distro, plugin;
  };
  // Any touch command that ran would leave a file called pwned, which the walk at the end looks
  // for. A quote has to be closed, escaped and reopened, so it's is written 'it'\''s', and a bare
  // ~ would expand to a home folder.
  const std::vector<Case> cases = {
      {"Deb'ian", "it's"},
      {"a;touch pwned", "b;touch pwned"},
      {"$(touch pwned)", "$(touch pwned)"},
      {"x\ntouch pwned", "y\ntouch pwned"},
      {"`touch pwned`", "with blank && touch pwned"},
      {"~root", "~"},
  };
  auto shell = std::make_shared<localShell>(dir_.Join("distros"));
  for (const auto& c : cases) shell->names.push_back(c.distro);
  // Every case's distribution sees the host's paths as they are.
  for (const auto& c : cases) shell->wslConf[c.distro] = "[automount]\nroot = /\n";
  for (const auto& c : cases) settings_->s.IntegratedWslDistros.push_back(c.distro);
  const std::string modules = dir_.Join(".norvak/modules");
  WSLPlugins wsl(shell, settings_, modules);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    for (const auto& other : cases) {
      // Every distribution gets a plug-in with content of its own, so a backup or reset that mixed
      // up two distributions would show.
      writeExecutable(shell->home(other.distro) + "/.norvak/cli-plugins/norvak-" + c.plugin, "own of " + other.distro);
    }
    struct linuxImage : utils::ImageExtractor {
      std::string plugin;
      base::Error ExtractFromImage(const base::Context&, const std::string&, const std::string& os, const std::string&,
                                   const std::string& dest) override {
        // Only the Linux plug-in belongs in a distribution, so a request for another platform
        // fails the deployment.
        if (os != "linux") return base::Error::New("wrong platform");
        writeExecutable(dest + "/cli-plugins/" + plugin + "/linux/norvak-" + plugin, "linux plug-in");
        return {};
      }
    } image;
    image.plugin = c.plugin;
    const std::string work = dir_.Join("work");
    fs::create_directories(work);
    ASSERT_FALSE(wsl.deployCliPluginInWslDistros(ctx_, image, c.plugin, work, "ref"));
    // This run finds the link of the first one in place. The backup checked below must still be
    // the user's file, not the module's plug-in read through that link.
    ASSERT_FALSE(wsl.deployCliPluginInWslDistros(ctx_, image, c.plugin, work, "ref")) << "a second deployment relinks";
    for (const auto& d : cases) {
      const std::string link = shell->home(d.distro) + "/.norvak/cli-plugins/norvak-" + c.plugin;
      // The target equals the host path because each distribution's automount root is "/".
      EXPECT_EQ(fs::read_symlink(link).string(), modules + "/cli-plugins-wsl/norvak-" + c.plugin) << d.distro;
      EXPECT_EQ(readAll(link), "linux plug-in");
      EXPECT_EQ(readAll(modules + "/" + c.plugin + "/backup/wsl-cli-plugins/" + d.distro + "/norvak-" + c.plugin),
                "own of " + d.distro);
    }
    ASSERT_FALSE(wsl.resetWslCliPLugin(ctx_, c.plugin));
    for (const auto& d : cases) {
      const std::string link = shell->home(d.distro) + "/.norvak/cli-plugins/norvak-" + c.plugin;
      // Checked apart from the content, since readAll would follow a link without showing it.
      EXPECT_FALSE(fs::is_symlink(link)) << d.distro;
      EXPECT_EQ(readAll(link), "own of " + d.distro);
    }
  }
  // Covers the homes and current folders of all the distributions. The whole file name must match,
  // so a proper plug-in file such as "norvak-b;touch pwned" does not count.
  for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "pwned") << it->path();
  }
  // "~" outside the quotes is the home; each line's operands are quoted.
  EXPECT_NE(std::find(shell->lines.begin(), shell->lines.end(), "ln -s '" + modules +
                      "/cli-plugins-wsl/norvak-it'\\''s' ~/'.norvak/cli-plugins/norvak-it'\\''s'"),
            shell->lines.end());
}

// The distributions handled are those installed and integrated; a missing /etc/wsl.conf is
// WSL's "/mnt/"; a distribution with nothing linked fails the reset, one that does not start
// fails the deployment; names that are not one path element are refused.
TEST_F(UpdaterTest, TheDistributionsOfTheSettingAndTheirFailures) {
  auto shell = std::make_shared<localShell>(dir_.Join("distros"));
  shell->names = {"Debian", "Other"};
  // Gone is integrated but not installed, Other is installed but not integrated; Debian alone is
  // both.
  settings_->s.IntegratedWslDistros = {"Gone", "Debian"};
  const std::string modules = dir_.Join(".norvak/modules");
  WSLPlugins wsl(shell, settings_, modules);
  fakeImage image;
  image.reports = "v1";
  const std::string work = dir_.Join("work");
  fs::create_directories(work);
  ASSERT_FALSE(wsl.deployCliPluginInWslDistros(ctx_, image, "hello", work, "ref"));
  const std::string link = shell->home("Debian") + "/.norvak/cli-plugins/norvak-hello";
  // With the default root, a host folder /tmp/x is linked as /mnt/tmp/x. The link's target is
  // compared as text because that path need not exist on this machine.
  EXPECT_EQ(fs::read_symlink(link).string(), "/mnt" + modules + "/cli-plugins-wsl/norvak-hello");
  EXPECT_FALSE(fs::exists(shell->home("Other"))) << "not integrated: never entered";
  EXPECT_EQ(readAll(modules + "/cli-plugins-wsl/norvak-hello"), "linux v1");

  // Without the link, the rm in the reset fails and its output ends up in the error. The match
  // stops after "rm: " since the rest of the wording differs between systems.
  fs::remove(link);
  base::Error err = wsl.resetWslCliPLugin(ctx_, "hello");
  EXPECT_TRUE(err.Message().starts_with("failed to reset cli plugin in WSL distro \"Debian\", output: rm: ")) << err.Message();

  shell->names = {"Debian"};
  settings_->s.IntegratedWslDistros = {"Debian"};
  struct failing : utils::ImageExtractor {
    base::Error ExtractFromImage(const base::Context&, const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
      return base::Error::New("no linux/amd64 image");
    }
  } noLinux;
  EXPECT_EQ(wsl.deployCliPluginInWslDistros(ctx_, noLinux, "hello", work, "ref").Message(),
            "failed to extract module \"hello\" for WSL: no linux/amd64 image");
  // "Stopped" is a distribution name here, one missing from names, and not the state that
  // ListDistros reports.
  EXPECT_EQ(wsl.DeployWslCLiPluginInDistro(ctx_, "Stopped", "hello", "m").Message(), "WSL_E_DISTRO_NOT_FOUND");
  // Both names would change the folder they are joined to: ".." leads to the parent of the backup
  // folder for distributions, and "../x" out of the modules folder.
  EXPECT_EQ(wsl.DeployWslCLiPluginInDistro(ctx_, "..", "hello", "m").Message(), "invalid distribution name \"..\"");
  EXPECT_EQ(wsl.deployCliPluginInWslDistros(ctx_, image, "../x", work, "ref").Message(), "invalid plug-in name \"../x\"");
}

// An update whose WSL step fails after the user's plug-in was replaced puts that plug-in back
// and leaves no record; with no plug-in before, none is left behind.
TEST_F(UpdaterTest, AnUpdateFailingInWSLPutsTheUsersPluginBack) {
  // Fails both calls, like a machine without WSL, so the Windows step can succeed before the WSL
  // step fails.
  struct noWSL : WSLHelper {
    base::Result<windows::wsl::wsldistro::DistroMap> ListDistros(const base::Context&) override {
      return base::Error::New("wsl: not installed");
    }
    base::Partial<std::string> RunCommand(const base::Context&, std::vector<std::string>) override {
      return {"", base::Error::New("wsl: not installed")};
    }
  };
  wsl_ = std::make_shared<noWSL>();
  manifest_->modules = std::vector<Module>{offered("hello", "v1.2.0")};
  image_->reports = "v1.2.0";
  for (bool usersOwn : {true, false}) {
    SCOPED_TRACE(usersOwn ? "the user's plug-in" : "no plug-in");
    // Both rounds share one home, so the plug-in of the round before is cleared first; removing a
    // missing file is no error.
    fs::remove(plugin());
    if (usersOwn) writeExecutable(plugin(), script("v1.0.0"));
    const std::string before = usersOwn ? readAll(plugin()) : "";
    auto updater = Make(MakeStore());
    updater->UpdateAll(ctx_, "ui").IgnoreError();  // each module's failure is logged, not returned
    EXPECT_EQ(fs::exists(plugin()), usersOwn);
    if (usersOwn) {
      EXPECT_EQ(readAll(plugin()), before);
    }
    EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/hello")));
  }
}

// A deployment cut while it keeps the user's own plug-in (a part copied, or the copy whole and
// the original still there) is done again by the next one: the backup that a reset puts back
// is always the whole plug-in.
TEST_F(UpdaterTest, ACutBackupOfTheUsersPluginIsCompletedByTheNextDeployment) {
  struct Case {
    std::string name;
    // Puts the backup folder into the state that an interrupted deployment leaves behind.
    std::function<void(const std::string& backup, const std::string& own)> cut;
  };
  const std::string own = "own plug-in, long enough to be cut\n";
  // The part copied is the first five characters, "own p", under a ".partial" name, so a cut copy
  // cannot be taken for the finished backup. In the last case the full copy already has its final
  // name while the original still stands at the link's place.
  const std::vector<Case> cases = {
      {"nothing copied", [](const std::string&, const std::string&) {}},
      {"a part copied",
       [](const std::string& backup, const std::string& o) { std::ofstream(backup + ".partial") << o.substr(0, 5); }},
      {"copy whole, original kept",
       [](const std::string& backup, const std::string& o) { writeExecutable(backup, o); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the leftovers of one cut out of the next.
    platform::testing::TempDir dir;
    auto shell = std::make_shared<localShell>(dir.Join("distros"));
    shell->names = {"Debian"};
    shell->wslConf["Debian"] = "[automount]\nroot = /\n";
    settings_->s.IntegratedWslDistros = {"Debian"};
    const std::string modules = dir.Join(".norvak/modules");
    const std::string link = shell->home("Debian") + "/.norvak/cli-plugins/norvak-hello";
    writeExecutable(link, own);
    const std::string backup = modules + "/hello/backup/wsl-cli-plugins/Debian/norvak-hello";
    // Needed before cut, because the stream that writes the partial copy creates no folders.
    fs::create_directories(fs::path(backup).parent_path());
    c.cut(backup, own);
    WSLPlugins wsl(shell, settings_, modules);
    fakeImage image;
    image.reports = "v1";
    fs::create_directories(dir.Join("work"));
    ASSERT_FALSE(wsl.deployCliPluginInWslDistros(ctx_, image, "hello", dir.Join("work"), "ref"));
    EXPECT_EQ(readAll(backup), own);
    EXPECT_EQ(readAll(link), "linux v1");
    ASSERT_FALSE(wsl.resetWslCliPLugin(ctx_, "hello"));
    EXPECT_EQ(readAll(link), own);
    // Equal content would not reveal a lost execute bit, without which the restored plug-in could
    // not be run.
    EXPECT_EQ(fs::status(link).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

// An update links the Linux plug-in into the integrated distribution and a reset of all
// modules puts the user's own back, beside the Windows plug-in's.
TEST_F(UpdaterTest, AnUpdateReachesTheDistributionsAndAResetUndoesIt) {
  // The cast holds because the fixture makes wsl_ a localShell and this test has not replaced it.
  auto shell = std::static_pointer_cast<localShell>(wsl_);
  shell->names = {"Debian"};
  // With "/" as the root, the link's target is a real path on this machine, so readAll can follow
  // it.
  shell->wslConf["Debian"] = "[automount]\nroot = /\n";
  settings_->s.IntegratedWslDistros = {"Debian"};
  const std::string link = shell->home("Debian") + "/.norvak/cli-plugins/norvak-hello";
  writeExecutable(link, "own");
  writeExecutable(plugin(), script("v1.0.0"));
  manifest_->modules = std::vector<Module>{offered("hello", "v1.2.0")};
  auto updater = Make(MakeStore());
  image_->reports = "v1.2.0";
  ASSERT_FALSE(updater->UpdateAll(ctx_, "ui"));
  EXPECT_EQ(readAll(link), "linux v1.2.0");
  EXPECT_TRUE(fs::is_symlink(link));
  ASSERT_FALSE(updater->ResetAll(ctx_, "DesktopReset"));
  EXPECT_EQ(readAll(link), "own");
  EXPECT_FALSE(fs::is_symlink(link));
  // The distribution's backup lies under this folder too, so it may go only after the user's own
  // plug-in is back in place.
  EXPECT_FALSE(fs::exists(dir_.Join(".norvak/modules/hello")));
}

}  // namespace
}  // namespace norvak::corehost::modules
