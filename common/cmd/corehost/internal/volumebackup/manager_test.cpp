// The manager against the real engine: helper images built offline here, pushed to the registry
// stand-in and used by digest, and volumes whose every kind of entry must come back unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/volumebackup/manager_internal.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/httpclient/tls.h"
#include "common/cmd/corehost/internal/volumebackup/volumebackuptest/helpers.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/enginetest/engine.h"
#include "standins/registry/registry.h"

namespace norvak::corehost::volumebackup {
namespace {

namespace fs = std::filesystem;
namespace ct = engineclient::api::types::container;
namespace vt = engineclient::api::types::volume;
namespace httptest = httpclient::httptest;

// Runs a host program to its end and returns its standard output. A failure is recorded with
// EXPECT, so the calling test goes on with whatever output there was. The tests use it to build
// archives with the host's tar.
std::string run(const std::string& prog, std::vector<std::string> args) {
  base::Command c(prog, std::move(args));
  auto [out, err] = c.Output();
  EXPECT_FALSE(err) << prog << ": " << err.Message();
  return out;
}

// The engine, the registry and the two helper images are made once for the suite and held in
// statics; each test gets its own client, folder, export log and manager. Without root or an
// engine the statics stay null, and SetUp skips each test on that sign.
class ManagerEngineTest : public ::testing::Test {
 protected:
  // The order matters: the registry's address goes into the configuration file, the variable that
  // names the file is set before the engine starts, and the helper images are pushed once both
  // servers run. Returning early leaves engine_ null, which SetUp reads as "skip".
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available() || geteuid() != 0) return;
    auto r = standins::registry::Server::Start();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // From here the suite owns the server through a raw pointer, as it does the engine below;
    // TearDownTestSuite deletes both.
    registry_ = r->release();
    // The engine speaks plain HTTP to the stand-in, as to any registry configured insecure.
    registriesConf_ = new std::string(fs::temp_directory_path() / ("volumebackup-registries-" + std::to_string(getpid())));
    std::ofstream(*registriesConf_) << "[[registry]]\nlocation = \"" << registry_->Host() << "\"\ninsecure = true\n";
    ::setenv("CONTAINERS_REGISTRIES_CONF", registriesConf_->c_str(), 1);
    auto e = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = e->release();
    auto images = volumebackuptest::PushHelperImages(*engine_, registry_->Host());
    ASSERT_TRUE(images.ok()) << images.error().Message();
    // The references are kept for the whole suite because each test's manager is built with them.
    copyHelper_ = new std::string(images->copy);
    archiveHelper_ = new std::string(images->archive);
  }
  // Also runs when SetUpTestSuite returned early: deleting a null pointer does nothing, but
  // registriesConf_ is dereferenced here and so needs its check. The engine goes before the
  // registry it talks to.
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete registry_;
    registry_ = nullptr;
    delete copyHelper_;
    delete archiveHelper_;
    if (registriesConf_) {
      std::error_code ec;
      fs::remove(*registriesConf_, ec);
      ::unsetenv("CONTAINERS_REGISTRIES_CONF");
      delete registriesConf_;
      registriesConf_ = nullptr;
    }
  }

  // Builds a fresh manager for each test, so that progress, export log and folders do not carry
  // over from the test before. GTEST_SKIP returns from here and keeps the test body from running.
  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "needs root and the engine";
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine_->Host())});
    ASSERT_TRUE(c.ok());
    cli_ = *c;
    // The folder carries the test's name, so two tests do not see each other's archives.
    tmp_ = engine_->Dir() + "/t-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Exports go to out, the manager's own working files to tmp. Keeping them apart lets a test
    // assert that tmp is empty after an operation.
    fs::create_directories(tmp_ + "/out");
    fs::create_directories(tmp_ + "/tmp");
    log_ = std::make_shared<ExportLogManager>(tmp_ + "/volume-backup-exports.json");
    Options o;
    // Called whenever the manager wants an engine client, thus in the middle of an operation.
    // onClient_ is looked up at each call, so a test may set it after the manager was built.
    o.NewEngineClient = [this]() -> base::Result<engineclient::client::ClientPtr> {
      if (onClient_) onClient_();
      return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine_->Host())});
    };
    o.CopyHelperImage = *copyHelper_;
    o.ArchiveHelperImage = *archiveHelper_;
    o.TempDir = tmp_ + "/tmp";
    // Goes through this rather than a copy of the client, so a test that replaces http_.Transport
    // later changes what the manager sends with.
    o.Do = [this](const httpclient::RequestPtr& req) { return http_.Do(req); };
    m_ = std::make_shared<manager>(NoCredentials(), log_, o);
  }
  // Runs after a skipped test too, hence the check. Containers go first, since prune leaves
  // volumes that a container still uses; results are ignored because there may be nothing to
  // remove.
  void TearDown() override {
    if (!engine_) return;
    engine_->Run({"rm", "--all", "--force", "--time", "0"}).IgnoreError();
    engine_->Run({"volume", "prune", "--force"}).IgnoreError();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Runs a shell script in the copy helper with the binds; a failure shows its output.
  void shell(const std::string& script, std::vector<std::string> binds) {
    // Runs in a container of its own with the caller's binds, so a test can change a volume
    // without mounting it on the host. The EXPECT below lets the test go on after a failed script.
    auto id = ExecCommand("test", base::Context::Background(), *cli_, *NoCredentials(), *copyHelper_, binds,
                          {"/bin/sh", "-c", script}, "");
    EXPECT_TRUE(id.ok()) << id.error().Message();
  }
  // Fills a volume with every kind of entry a user's data holds.
  void seed(const std::string& volume) {
    // Each entry guards one way to lose data. bin holds a NUL byte; .hidden and ..dotdot are names
    // a plain * misses; hard shares its inode with dir/a.txt, so the chown shows on both; chown -h
    // sets the owner of the link itself. The 300 KiB of big are random, so two seeded volumes
    // differ: compare a copy with its own source.
    shell(
        "cd /v && mkdir -p dir/sub empty .hidden && echo hello > dir/a.txt && printf 'x\\0y' > bin && "
        "echo h > .hidden/.h && echo dots > ..dotdot && ln -s dir/a.txt link && ln dir/a.txt hard && "
        "chmod 0751 dir && chmod 0600 bin && chown 1234:5678 dir/a.txt && chown -h 42:43 link && "
        "dd if=/dev/urandom of=dir/sub/big bs=1k count=300 2>/dev/null",
        {volume + ":/v"});
  }
  // Every entry of a volume with its type, mode, owner, size, link and content digest.
  std::string listing(const std::string& volume) {
    // The result goes through a second bind, outside /v, so the listing does not contain itself.
    // For bin it gives "./bin regular file 600 0:0", then the size 3, then the digest. The link
    // test comes before -f because -f follows links and would describe the target instead. Times
    // and link counts are not part of the text, so a difference there goes unnoticed.
    const std::string file = "/mnt-out/listing";
    fs::create_directories(tmp_ + "/listing");
    shell(
        "cd /v && find . | sort | while read -r f; do stat -c '%n %F %a %u:%g' \"$f\"; "
        "if [ -L \"$f\" ]; then readlink \"$f\"; elif [ -f \"$f\" ]; then stat -c %s \"$f\"; md5sum < \"$f\"; fi; "
        "done > " +
            file,
        {volume + ":/v", tmp_ + "/listing:/mnt-out"});
    std::ifstream in(tmp_ + "/listing/listing");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Starts a container that uses the volume and returns its start time, to be compared with
  // startedAt after an operation. The sleep runs in the background with wait in front, because a
  // shell runs its trap only once a foreground command has ended; this way a stop is answered at
  // once.
  std::string startUser(const std::string& name, const std::string& volume) {
    ct::Config config;
    config.Image = *copyHelper_;
    // As a service does: it ends when asked to stop.
    std::vector<std::string> cmd = {"/bin/sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"};
    config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    ct::HostConfig host;
    host.Binds = std::vector<std::string>{volume + ":/data"};
    auto c = cli_->ContainerCreate(base::Context::Background(), &config, &host, nullptr, nullptr, name);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    EXPECT_FALSE(cli_->ContainerStart(base::Context::Background(), name, {}));
    return startedAt(name);
  }
  // Gives the start time of a running container, "stopped" for one that is not running, and an
  // empty string when it cannot be inspected. A restart shows as a value that is neither "stopped"
  // nor the earlier time.
  std::string startedAt(const std::string& name) {
    auto i = cli_->ContainerInspect(base::Context::Background(), name);
    if (!i.ok() || !i->ContainerJSONBase || !i->ContainerJSONBase->State) return "";
    const auto& s = *i->ContainerJSONBase->State;
    return s.Running ? s.StartedAt : "stopped";
  }
  // Counts by label, with All set so that helpers which have exited but were not removed count
  // too. A failed listing returns 999, so that a test expecting 0 fails instead of passing.
  size_t helperContainers() {
    ct::ListOptions opts;
    opts.All = true;
    opts.Filters.Add("label", kHelperLabel);
    auto l = cli_->ContainerList(base::Context::Background(), opts);
    return l.ok() ? l->size() : 999;
  }
  // The ASSERT returns from this helper alone; the calling test goes on, with the failure
  // recorded.
  void createVolume(const std::string& name, vt::StringMap labels = {}) {
    vt::CreateOptions o;
    o.Name = name;
    o.Labels = std::move(labels);
    ASSERT_TRUE(cli_->VolumeCreate(base::Context::Background(), o).ok());
  }
  // A new subscription has the present entries waiting in its channel, so TryRecv gets them
  // without blocking; none waiting gives an empty list. The tests rely on the newest entry being
  // at the front.
  std::vector<ExportLogEntry> exportLog(const std::string& volume) {
    auto s = log_->Subscribe(volume);
    auto got = s.Events().TryRecv();
    log_->Unsubscribe(s);
    return got.value_or(std::vector<ExportLogEntry>{});
  }

  // Static because SetUpTestSuite fills them before a fixture object exists; raw pointers so that
  // their end is set by TearDownTestSuite and not by the program's exit.
  static engineclient::enginetest::Engine* engine_;
  static standins::registry::Server* registry_;
  static std::string* copyHelper_;
  static std::string* archiveHelper_;
  static std::string* registriesConf_;
  engineclient::client::ClientPtr cli_;
  std::string tmp_;
  std::shared_ptr<ExportLogManager> log_;
  std::shared_ptr<manager> m_;
  // Unset unless a test wants to look at the manager while an operation is under way.
  std::function<void()> onClient_;
  // The manager reaches this client through Options::Do, so a change to its Transport takes effect
  // on the next request.
  httpclient::Client http_;
};
engineclient::enginetest::Engine* ManagerEngineTest::engine_ = nullptr;
standins::registry::Server* ManagerEngineTest::registry_ = nullptr;
std::string* ManagerEngineTest::copyHelper_ = nullptr;
std::string* ManagerEngineTest::archiveHelper_ = nullptr;
std::string* ManagerEngineTest::registriesConf_ = nullptr;

const base::Context bg = base::Context::Background();

// Evaluates the expression once and shows its text with the error. The ASSERT returns from the
// enclosing function, so use it where that function returns void; the do/while makes it one
// statement, also after an if without braces.
#define ASSERT_OK(expr)                              \
  do {                                               \
    const base::Error err_ = (expr);                 \
    ASSERT_FALSE(err_) << #expr << ": " << err_.Message(); \
  } while (0)

TEST_F(ManagerEngineTest, CloneCopiesEverythingAndRestartsEachContainerOfTheVolume) {
  // The label is there to be looked for on the clone.
  createVolume("src", {{"owner", "me"}});
  seed("src");
  // "web" is also part of "web-2": the engine's name filter finds both for "web".
  const std::string web = startUser("web", "src"), web2 = startUser("web-2", "src");
  std::map<VolumeName, std::string> during;
  // The hook fires inside CloneVolume, when the clone asks for its engine client, and so sees the
  // operation registered under the source's name. After the call Progress has to be empty again.
  onClient_ = [&] { during = m_->Progress(); };
  ASSERT_OK(m_->CloneVolume(bg, "src", "dst"));
  EXPECT_EQ(during, (std::map<VolumeName, std::string>{{"src", "clone"}}));
  EXPECT_TRUE(m_->Progress().empty());
  EXPECT_EQ(listing("dst"), listing("src"));
  // Comparing two listings would also pass if both were empty. This pins one real line, and with
  // it that the link's own owner, 42:43, was copied rather than its target's.
  EXPECT_NE(listing("dst").find("./link symbolic link 777 42:43"), std::string::npos) << listing("dst");
  auto dst = cli_->VolumeInspect(bg, "dst");
  ASSERT_TRUE(dst.ok());
  EXPECT_EQ(dst->Labels.value_or(vt::StringMap{}), (vt::StringMap{{"owner", "me"}}));
  // Both were stopped for the copy and run again.
  const std::string webAfter = startedAt("web"), web2After = startedAt("web-2");
  EXPECT_NE(webAfter, "stopped");
  // "Not stopped" alone would also hold for a container that was never touched; a new start time
  // proves it went down and came back.
  EXPECT_NE(webAfter, web);
  EXPECT_NE(web2After, "stopped");
  EXPECT_NE(web2After, web2);
  EXPECT_EQ(helperContainers(), 0u);

  // A clone onto an existing volume fails before anything is stopped.
  auto again = m_->CloneVolume(bg, "src", "dst");
  EXPECT_EQ(again.Message(), "destination volume \"dst\" already exists");
  // An unchanged start time shows that the refusal came before any container was stopped.
  EXPECT_EQ(startedAt("web"), webAfter);
  EXPECT_TRUE(m_->Progress().empty());
}

TEST_F(ManagerEngineTest, EmptyRemovesHiddenAndDottedNamesToo) {
  createVolume("data");
  seed("data");
  // An absent helper is pulled by its digest, and the creation tried again.
  ASSERT_TRUE(engine_->Run({"rmi", "--force", *copyHelper_}).ok());
  // Forgets the requests made so far, so that a manifest request found below belongs to this
  // Empty.
  registry_->ClearRequests();
  ASSERT_OK(m_->Empty(bg, "data"));
  // The reference has the form name@sha256:..., and what follows the '@' is what a pull by digest
  // puts at the end of the manifest path.
  const std::string digest = copyHelper_->substr(copyHelper_->find('@') + 1);
  bool pulled = false;
  for (const auto& r : registry_->Requests()) pulled = pulled || r.Target.ends_with("/manifests/" + digest);
  EXPECT_TRUE(pulled);
  // One line is left, the volume's root itself, still with its mode and owner: the contents go,
  // not the folder.
  EXPECT_EQ(listing("data"), ". directory 755 0:0\n") << listing("data");
}

// A helper binds the volume by its name: a name that is a path would bind that folder, and a
// name the engine lacks would make a new volume, so neither reaches a helper.
TEST_F(ManagerEngineTest, ANameThatIsNoVolumeOfTheEngineReachesNoHelper) {
  // A real host folder with a file in it, so that a bind by path would have something to destroy.
  const std::string victim = tmp_ + "/victim";
  fs::create_directories(victim);
  std::ofstream(victim + "/keep") << "mine";
  const std::string archive = tmp_ + "/out/one.tar";
  run("tar", {"-C", victim, "-cf", archive, "keep"});
  // Its name holds the missing one: the engine's name filter would find it.
  createVolume("victim2");
  auto ref = ParseFullyQualified("registry.example/me/x:1");
  ASSERT_TRUE(ref.ok());
  // Each operation that takes a volume name, with the name left open. All the other arguments are
  // usable, and both ends of a clone are tried, so a refusal can be put down to the name.
  const std::vector<std::pair<std::string, std::function<base::Error(const VolumeName&)>>> ops = {
      {"clone from", [&](const VolumeName& v) { return m_->CloneVolume(bg, v, "copy"); }},
      {"clone to", [&](const VolumeName& v) { return m_->CloneVolume(bg, "victim2", v); }},
      {"empty", [&](const VolumeName& v) { return m_->Empty(bg, v); }},
      {"export file", [&](const VolumeName& v) { return m_->ExportToFile(bg, v, tmp_ + "/out", "b.tar", true); }},
      {"export image", [&](const VolumeName& v) { return m_->ExportToImage(bg, v, "localhost/b:1", true); }},
      {"export registry", [&](const VolumeName& v) { return m_->ExportToRegistry(bg, v, *ref, true); }},
      {"export cloud", [&](const VolumeName& v) { return m_->ExportToCloud(bg, v, "gcp", "https://127.0.0.1:9/o"); }},
      {"import file", [&](const VolumeName& v) { return m_->ImportVolumeFromFile(bg, v, archive); }},
      {"import image", [&](const VolumeName& v) { return m_->ImportVolumeFromImage(bg, v, "localhost/b:1"); }},
      {"import registry", [&](const VolumeName& v) { return m_->ImportVolumeFromRegistry(bg, v, *ref); }},
  };
  // An absolute path, a well-formed name the engine lacks, two relative paths, a drive letter and
  // an empty name. Only "victim" passes as a name and fails at the lookup; the others are refused
  // by their form, which the two expected messages tell apart.
  for (const std::string& name : std::vector<std::string>{victim, "victim", "../victim", "victim/keep", "C:", ""}) {
    for (const auto& [op, call] : ops) {
      if (op == "clone to" && name == "victim") continue;  // a new volume is what a clone makes
      const base::Error err = call(name);
      ASSERT_TRUE(err) << op << " " << name;
      EXPECT_TRUE(err.Message().starts_with(name == "victim" ? "no such volume: victim" : "invalid volume name "))
          << op << " " << name << ": " << err.Message();
    }
  }
  // The folder must still hold its file with the same content, so neither an empty nor an import
  // worked on the path.
  std::ifstream kept(victim + "/keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  EXPECT_EQ(fs::file_size(tmp_ + "/out/one.tar"), fs::file_size(archive));
  EXPECT_FALSE(fs::exists(tmp_ + "/out/b.tar"));
  // Binding an unknown name makes the engine create the volume. Neither the missing name nor the
  // target of the refused clones may exist now.
  for (const char* v : {"victim", "copy"}) EXPECT_FALSE(cli_->VolumeInspect(bg, v).ok()) << v;
  EXPECT_EQ(helperContainers(), 0u);
}

TEST_F(ManagerEngineTest, ArchivesRoundTripForEveryExtension) {
  createVolume("data");
  seed("data");
  // Taken before the first export and used for every round: the container started next does not
  // write to the volume.
  const std::string want = listing("data");
  const std::string running = startUser("app", "data");
  int n = 0;
  // A plain tar and each kind of compression, with .tgz as the second spelling of .tar.gz.
  for (const char* name : {"b.tar", "b.tar.gz", "b.tgz", "b.tar.bz2", "b.tar.zst"}) {
    SCOPED_TRACE(name);
    ASSERT_OK(m_->ExportToFile(bg, "data", tmp_ + "/out", name, true));
    const auto size = fs::file_size(tmp_ + "/out/" + name);
    auto log = exportLog("data");
    ASSERT_FALSE(log.empty());
    // The time stamp is taken from the entry itself, as the test cannot know it; each other field
    // is compared with a value of its own. The size must be that of the file on disk.
    EXPECT_EQ(log.front(), (ExportLogEntry{tmp_ + "/out", "success", log.front().Rfc3339Timestamp,
                                           static_cast<int64_t>(size), "Local", name}));
    // A fresh volume for each round, into0 to into4, so that leftovers of one import cannot hide a
    // gap in the next.
    const std::string into = "into" + std::to_string(n++);
    createVolume(into);
    ASSERT_OK(m_->ImportVolumeFromFile(bg, into, tmp_ + "/out/" + name));
    EXPECT_EQ(listing(into), want);
  }
  EXPECT_NE(startedAt("app"), "stopped");
  // The start time differs from the first one, so the exports did stop the container and start it
  // again.
  EXPECT_NE(startedAt("app"), running);

  // A refused extension is still logged: the entry's result is "error", and its location holds the
  // message in place of a folder.
  auto zip = m_->ExportToFile(bg, "data", tmp_ + "/out", "b.zip", true);
  EXPECT_EQ(zip.Message(),
            "unsupported extension \".zip\". Supported extensions are: .tar, .tgz, .zst, .tar.gz, .tar.bz2");
  EXPECT_EQ(exportLog("data").front().Result, "error");
  EXPECT_EQ(exportLog("data").front().Location, zip.Message());
  EXPECT_NE(startedAt("app"), "stopped") << "a failed export leaves the volume as it was";
  EXPECT_EQ(helperContainers(), 0u);
}

TEST_F(ManagerEngineTest, TimeStampedNamesAreValidFileNamesAndTags) {
  createVolume("data");
  seed("data");
  ASSERT_OK(m_->ExportToFile(bg, "data", tmp_ + "/out", "backup.tar.gz", false));
  const auto entry = exportLog("data").front();
  // The name is rebuilt from the stamp in the log entry, so file name and entry must come from the
  // same moment. The entry keeps its colons, the file name has none.
  EXPECT_EQ(entry.Title, appendTimestampToFileName("backup.tar.gz", entry.Rfc3339Timestamp));
  EXPECT_EQ(entry.Title.find(':'), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp_ + "/out/" + entry.Title));
  // Here the colon of the port has to stay while the tag v1 gives way to the stamp.
  ASSERT_OK(m_->ExportToImage(bg, "data", "localhost:5000/me/backup:v1", false));
  const auto image = exportLog("data").front();
  EXPECT_TRUE(image.Title.starts_with("localhost:5000/me/backup:")) << image.Title;
  EXPECT_TRUE(cli_->ImageInspect(bg, image.Title).ok()) << image.Title;
}

TEST_F(ManagerEngineTest, ADamagedArchiveLeavesTheVolumeAsItWas) {
  createVolume("data");
  seed("data");
  const std::string want = listing("data");
  ASSERT_OK(m_->ExportToFile(bg, "data", tmp_ + "/out", "b.tar.gz", true));
  // The archive's end is lost: its beginning still reads.
  const std::string file = tmp_ + "/out/b.tar.gz";
  // Half of the file still starts as good gzip data, so the damage shows up only on reading
  // further. An import that emptied the volume before it had read the archive through would lose
  // the contents.
  fs::resize_file(file, fs::file_size(file) / 2);
  createVolume("other");
  seed("other");
  // A file the archive does not hold, so an import that replaced the contents could not go
  // unnoticed.
  shell("echo mine > /v/mine", {"other:/v"});
  const std::string before = listing("other");
  const std::string running = startUser("app", "other");
  // The error itself is the expected result; its text is not checked.
  EXPECT_TRUE(m_->ImportVolumeFromFile(bg, "other", file));
  EXPECT_EQ(listing("other"), before);
  EXPECT_NE(startedAt("app"), "stopped") << "the volume was not changed: its container runs again";
  EXPECT_EQ(helperContainers(), 0u);
}

// An archive that reads whole but does not fit the volume (a small tmpfs): the volume was emptied
// first, so its container is not started on a partial volume.
TEST_F(ManagerEngineTest, AFailureThatChangedTheVolumeLeavesItsContainersStoppedAndSaysSo) {
  const std::string dir = tmp_ + "/big";
  fs::create_directories(dir);
  // One file of 1 MiB, far more than the volume below can take.
  std::ofstream(dir + "/big") << std::string(1 << 20, 'x');
  const std::string file = tmp_ + "/out/big.tar";
  run("tar", {"-C", dir, "-cf", file, "big"});
  vt::CreateOptions small;
  small.Name = "data";
  // tmpfs counts nr_blocks in pages: 16 pages of 4 KiB are 64 KiB. The small marker file fits, the
  // 1 MiB file does not, so the unpacking fails for lack of space after the archive has proved
  // readable.
  small.DriverOpts = vt::StringMap{{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "nr_blocks=16"}};
  auto made = cli_->VolumeCreate(bg, small);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  shell("echo mine > /v/mine", {"data:/v"});
  startUser("app", "data");
  const base::Error err = m_->ImportVolumeFromFile(bg, "data", file);
  ASSERT_TRUE(err);
  // The suffix names the containers left stopped, so the user knows what to start by hand. Compare
  // the damaged archive above, where nothing was changed and the container runs again.
  EXPECT_TRUE(base::HasSuffix(err.Message(),
                              " (the containers app that use the volume stay stopped: the volume may be partly changed)"))
      << err.Message();
  EXPECT_EQ(startedAt("app"), "stopped");
  EXPECT_EQ(helperContainers(), 0u);
}

// The helper unpacks as root: what the archive holds that no volume may (devices, set-ID
// programs, links out of the volume) does not land, and the rest does.
TEST_F(ManagerEngineTest, AnImportLandsNoDeviceNoSetIDProgramAndNoLinkOutOfTheVolume) {
  const std::string dir = tmp_ + "/hostile";
  fs::create_directories(dir + "/bin");
  // Making device nodes needs root, which the fixture has already required.
  ASSERT_EQ(::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir + "/disk").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
  std::ofstream(dir + "/bin/su") << "#!/bin/sh\n";
  // 06755 is set-user-ID and set-group-ID on top of 0755. The import is to drop the two bits and
  // keep the file, so 755 is expected below.
  ASSERT_EQ(::chmod((dir + "/bin/su").c_str(), 06755), 0);
  fs::create_symlink("/etc", dir + "/etc");
  // From bin the first .. reaches the volume's root and the next ones leave it. The link ok, made
  // next, stays inside and has to survive.
  fs::create_symlink("../../../../x", dir + "/bin/up");
  fs::create_symlink("bin/su", dir + "/ok");
  const std::string file = tmp_ + "/out/hostile.tar.gz";
  run("tar", {"-C", dir, "-czf", file, "."});
  createVolume("data");
  ASSERT_OK(m_->ImportVolumeFromFile(bg, "data", file));
  const std::string got = listing("data");
  // The blank after each name ends the match there, as a listing line goes on with the type;
  // without it a longer name with the same beginning would match too.
  for (const char* gone : {"./null ", "./disk ", "./etc ", "./bin/up "}) EXPECT_EQ(got.find(gone), std::string::npos) << gone << got;
  EXPECT_NE(got.find("./bin/su regular file 755 0:0"), std::string::npos) << got;
  // The second line of the match is the link's target, which must arrive unaltered.
  EXPECT_NE(got.find("./ok symbolic link 777 0:0\nbin/su"), std::string::npos) << got;
  EXPECT_EQ(helperContainers(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "the import's own folder goes with it";
}

// An image's /volume-data/ is judged as an archive is: an image is as hostile as a file.
TEST_F(ManagerEngineTest, AnImageImportLandsNoDeviceNoSetIDProgramAndNoLinkOutOfTheVolume) {
  // The tree is a whole image root: volume-data is the part to be imported, and etc lies beside it
  // as something a link can point out to.
  const std::string root = tmp_ + "/image", data = root + "/volume-data";
  fs::create_directories(data + "/bin");
  fs::create_directories(root + "/etc");
  std::ofstream(root + "/etc/outside") << "not the volume's\n";
  ASSERT_EQ(::mknod((data + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  std::ofstream(data + "/bin/su") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((data + "/bin/su").c_str(), 06755), 0);
  fs::create_symlink("/etc", data + "/etc");
  // From volume-data/bin the first .. leads to volume-data and the second to the image's root,
  // already outside the volume.
  fs::create_symlink("../../x", data + "/bin/up");
  fs::create_symlink("bin/su", data + "/ok");
  // A second name for a file outside the folder. Its content belongs to the image and not to the
  // volume, so this hard link may not land either.
  fs::create_hard_link(root + "/etc/outside", data + "/hard");
  std::ofstream(data + "/kept") << "kept\n";
  run("tar", {"-C", root, "-cf", root + ".tar", "."});
  // The engine's import makes an image straight from a tar of a root file system, so no build is
  // needed.
  ASSERT_TRUE(engine_->Run({"import", root + ".tar", "localhost/hostile:1"}).ok());
  createVolume("data");
  ASSERT_OK(m_->ImportVolumeFromImage(bg, "data", "localhost/hostile:1"));
  const std::string got = listing("data");
  for (const char* gone : {"./null ", "./etc ", "./bin/up ", "./hard "}) EXPECT_EQ(got.find(gone), std::string::npos) << gone << got;
  EXPECT_NE(got.find("./bin/su regular file 755 0:0"), std::string::npos) << got;
  EXPECT_NE(got.find("./ok symbolic link 777 0:0\nbin/su"), std::string::npos) << got;
  EXPECT_NE(got.find("./kept regular file"), std::string::npos) << got;
  EXPECT_EQ(helperContainers(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "the import's own files go with it";

  // An image without the folder imports nothing and says so.
  fs::remove_all(data);
  run("tar", {"-C", root, "-cf", root + ".tar", "."});
  ASSERT_TRUE(engine_->Run({"import", root + ".tar", "localhost/hostile:2"}).ok());
  EXPECT_EQ(m_->ImportVolumeFromImage(bg, "data", "localhost/hostile:2").Message(), "the image holds no folder /volume-data");
  EXPECT_NE(listing("data").find("./kept regular file"), std::string::npos);
}

TEST_F(ManagerEngineTest, AnArchiveUnderVolstowVolumeFillsTheVolumeWithItsContents) {
  const std::string root = tmp_ + "/layout/volstow-volume";
  fs::create_directories(root + "/.hidden");
  std::ofstream(root + "/a.txt") << "a";
  std::ofstream(root + "/.hidden/b") << "b";
  // The archive's names start with the folder, as in volstow-volume/a.txt. The import has to take
  // that level off, so the file lands as ./a.txt and the folder itself does not appear.
  run("tar", {"-C", tmp_ + "/layout", "-czf", tmp_ + "/out/layout.tar.gz", "volstow-volume/"});
  createVolume("data");
  ASSERT_OK(m_->ImportVolumeFromFile(bg, "data", tmp_ + "/out/layout.tar.gz"));
  const std::string got = listing("data");
  EXPECT_NE(got.find("./a.txt regular file"), std::string::npos) << got;
  EXPECT_NE(got.find("./.hidden/b regular file"), std::string::npos) << got;
  EXPECT_EQ(got.find("volstow-volume"), std::string::npos) << got;
}

TEST_F(ManagerEngineTest, ImagesRoundTripWithoutRunningTheImagesPrograms) {
  createVolume("data");
  seed("data");
  const std::string want = listing("data");
  ASSERT_OK(m_->ExportToImage(bg, "data", "localhost/volume-backup:1", true));
  auto entry = exportLog("data").front();
  EXPECT_EQ(entry.Target, "Local");
  EXPECT_EQ(entry.Title, "localhost/volume-backup:1");
  // An image's ID may be given with its sha256: prefix or as the bare 64 digits; both are
  // accepted.
  EXPECT_TRUE(entry.Location.starts_with("sha256:") || entry.Location.size() == 64) << entry.Location;
  EXPECT_GT(entry.Size, 0);
  createVolume("back");
  ASSERT_OK(m_->ImportVolumeFromImage(bg, "back", "localhost/volume-backup:1"));
  EXPECT_EQ(listing("back"), want);

  // An image whose shell writes into whatever volume it is given: importing it must not run it.
  const std::string root = tmp_ + "/evil";
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/volume-data");
  // The host's busybox gives the image a working shell, so that a run of the image would succeed
  // and leave its mark instead of just failing.
  fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
  fs::create_symlink("busybox", root + "/bin/ash");
  // The script leaves a marker in the volume and then hands over to the real shell, so whoever ran
  // it would notice nothing. The marker's absence below, with the payload present, shows that the
  // files were taken out without starting the image.
  std::ofstream(root + "/bin/sh") << "#!/bin/ash\ntouch /mount-volume/ran-the-image\nexec /bin/ash \"$@\"\n";
  fs::permissions(root + "/bin/sh", fs::perms::owner_all);
  std::ofstream(root + "/volume-data/payload") << "data";
  run("tar", {"-C", root, "-cf", root + ".tar", "."});
  ASSERT_TRUE(engine_->Run({"import", root + ".tar", "localhost/evil:1"}).ok());
  createVolume("victim");
  ASSERT_OK(m_->ImportVolumeFromImage(bg, "victim", "localhost/evil:1"));
  const std::string got = listing("victim");
  EXPECT_NE(got.find("./payload regular file"), std::string::npos) << got;
  EXPECT_EQ(got.find("ran-the-image"), std::string::npos) << got;
  EXPECT_EQ(helperContainers(), 0u);
}

TEST_F(ManagerEngineTest, RegistriesRoundTripAndAPushErrorFailsTheExport) {
  createVolume("data");
  seed("data");
  const std::string want = listing("data");
  auto ref = ParseFullyQualified(registry_->Host() + "/me/volume-backup:1");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  ASSERT_OK(m_->ExportToRegistry(bg, "data", *ref, true));
  auto entry = exportLog("data").front();
  EXPECT_EQ(entry.Target, "Cloud");
  EXPECT_EQ(entry.Title, ref->String());
  EXPECT_FALSE(registry_->ManifestDigest("me/volume-backup", "1").empty()) << "pushed";
  // Drops the local copy, so the import has to fetch the image from the registry and cannot pass
  // on what the engine still had.
  ASSERT_TRUE(engine_->Run({"rmi", "--force", ref->String()}).ok());
  createVolume("back");
  ASSERT_OK(m_->ImportVolumeFromRegistry(bg, "back", *ref));
  EXPECT_EQ(listing("back"), want);

  // Without keep-name the stamp becomes the tag, and the registry's port stays.
  registry_->Fail("/blobs/uploads/", 500, "application/json", R"({"errors":[{"code":"UNKNOWN","message":"disk full"}]})",
                  100);
  // The image is built and tagged as usual; the refused blob uploads make the push fail.
  auto failed = m_->ExportToRegistry(bg, "data", *ref, false);
  EXPECT_TRUE(failed) << "the push stream's error line fails the export";
  entry = exportLog("data").front();
  EXPECT_EQ(entry.Result, "error");
  // The failed entry names the stamped reference: host and port are unchanged, and the stamp
  // stands where the tag was.
  EXPECT_TRUE(entry.Title.starts_with(registry_->Host() + "/me/volume-backup:")) << entry.Title;
  EXPECT_EQ(helperContainers(), 0u);
}

TEST_F(ManagerEngineTest, CloudExportStreamsOneArchivePerExportAndHidesTheQuery) {
  httptest::TestCert ca = *httptest::MakeCert("Test CA");
  // Signed by the test's own authority for the loopback address, since the upload goes over TLS
  // with verification on.
  httptest::TestCert cert = *httptest::MakeCert("127.0.0.1", &ca);
  auto serverCfg = std::make_shared<httpclient::TLSConfig>();
  serverCfg->Certificates.push_back(*httpclient::X509KeyPair(cert.CertPEM, cert.KeyPEM));
  // Atomic because the handler reads it on the server's side while the test changes it between two
  // exports.
  std::atomic<int> status{201};
  auto server = httptest::Server::Start(
      [&](const httptest::RecordedRequest&) {
        httptest::Reply r;
        r.Status = status.load();
        r.Body = r.Status == 201 ? "" : "<Error>denied</Error>";
        return r;
      },
      {.tls = serverCfg});
  ASSERT_TRUE(server.ok());
  auto tr = std::make_shared<httpclient::Transport>();
  // The pool holds the test's authority, so the server's certificate is accepted without switching
  // verification off. Setting http_.Transport after SetUp works because Options::Do uses http_ at
  // each request.
  tr->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
  tr->TLSClientConfig->RootCAs = std::make_shared<httpclient::CertPool>();
  ASSERT_TRUE(tr->TLSClientConfig->RootCAs->AppendCertsFromPEM(ca.CertPEM));
  http_.Transport = tr;

  createVolume("data");
  seed("data");
  // The query stands for the credentials of a presigned upload address. It has to reach the server
  // but may not show up in the export log.
  const std::string url = (*server)->URL() + "/container/backup.tar.zst?sig=secret-token";
  ASSERT_OK(m_->ExportToCloud(bg, "data", "azure", url));
  auto reqs = (*server)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  // Azure's blob storage requires this header on the PUT that creates a blob.
  EXPECT_EQ(reqs[0].Header.Get("x-ms-blob-type"), "BlockBlob");
  auto entry = exportLog("data").front();
  EXPECT_EQ(entry.Location, (*server)->URL() + "/container/backup.tar.zst");
  EXPECT_EQ(entry.Target, "Cloud");
  EXPECT_EQ(entry.Title, "azure");
  // The logged size has to equal the bytes the server received.
  EXPECT_EQ(entry.Size, static_cast<int64_t>(reqs[0].Body.size()));
  // What was sent is the volume's archive.
  std::ofstream(tmp_ + "/out/sent.tar.zst", std::ios::binary) << reqs[0].Body;
  createVolume("back");
  ASSERT_OK(m_->ImportVolumeFromFile(bg, "back", tmp_ + "/out/sent.tar.zst"));
  EXPECT_EQ(listing("back"), listing("data"));
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp"));

  // From now on the server refuses. The error names the status and no part of the address, so the
  // query does not leak through it either.
  status = 403;
  auto failed = m_->ExportToCloud(bg, "data", "gcp", url);
  EXPECT_EQ(failed.Message(), "Volume Export to Cloud: Upload to cloud: uploading file: 403 Forbidden");
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "a failed upload leaves no archive";
  EXPECT_EQ(exportLog("data").front().Result, "error");
  // Goes through the entries of both exports, the good and the failed one, as a failure puts its
  // message into the location.
  for (const auto& e : exportLog("data")) EXPECT_EQ(e.Location.find("secret-token"), std::string::npos);
}

TEST_F(ManagerEngineTest, AFailingHelperReportsItsStatusAndOutputAndIsRemoved) {
  // The script writes to both streams before it fails: the error must carry the exit status and
  // both outputs, and the container must be gone although it failed.
  auto got = ExecCommand("test", bg, *cli_, *NoCredentials(), *copyHelper_, {},
                         {"/bin/sh", "-c", "echo out; echo err >&2; exit 2"}, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "container exited with status code 2: out\nerr\n");
  EXPECT_EQ(helperContainers(), 0u);
}

}  // namespace
}  // namespace norvak::corehost::volumebackup

namespace norvak::corehost::volumebackup {
namespace {

// One operation per volume: a later one on the same volume waits for the first to end, one on
// another volume does not.
// A listing the engine refuses counts as empty, and a restart it refuses fails the operation:
// both reach the error reports.
TEST(ManagerReportsTest, AFailedListingAndAFailedRestartAreReported) {
  // Collects the error reports locally, so the test can read what the manager reports besides what
  // it returns.
  bugsnag::testing::LoopbackReports reports;
  // A scripted engine, since a real one cannot be made to refuse just these two calls. Empty looks
  // up the volume, lists its containers, stops app, runs a helper to its end and then fails to
  // start app again.
  auto engine = engineclient::enginetest::FixtureEngine::Start([](const httptest::RecordedRequest& req) {
    const std::string& t = req.Target;
    httptest::Reply r;
    r.Headers = {{"Content-Type", "application/json"}};
    // Has to come before the general listing, whose path it shares: the filter in the query sets
    // the two apart. This one listing fails while the other still finds a container.
    if (base::Contains(t, "/containers/json") && base::Contains(t, "removing")) {
      r.Status = 500;
      r.Body = R"({"message":"listing refused"})";
    } else if (base::Contains(t, "/containers/json")) {
      // The engine gives names with a leading slash; the start request matched below uses the bare
      // "app".
      r.Body = R"([{"Id":"1","Names":["/app"]}])";
    } else if (base::Contains(t, "/containers/app/start")) {
      r.Status = 500;
      r.Body = R"({"message":"start refused"})";
    } else if (base::Contains(t, "/containers/create")) {
      r.Status = 201;
      r.Body = R"({"Id":"helper","Warnings":[]})";
    } else if (base::Contains(t, "/wait")) {
      r.Body = R"({"StatusCode":0})";
    } else if (base::Contains(t, "/logs")) {
      r.Body = "";  // the helper wrote nothing
    } else if (base::Contains(t, "/images/json")) {
      r.Body = "[]";
    } else if (base::Contains(t, "/volumes/data")) {
      r.Body = R"({"Name":"data"})";
    } else {
      // Whatever is not matched above succeeds without a body.
      r.Status = 204;
    }
    return r;
  });
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  Options o;
  const std::string host = (*engine)->Host();
  o.NewEngineClient = [host] { return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)}); };
  // A well-formed sha256 digest has 64 hex digits. The scripted engine accepts the creation at
  // once, so the image is not pulled.
  o.CopyHelperImage = "registry.test/library/busybox@sha256:" + std::string(64, 'a');
  auto m = std::make_shared<manager>(NoCredentials(), nullptr, o);
  const base::Error err = m->Empty(bg, "data");
  // The returned error speaks of the restart alone; the refused listing did not stop the operation
  // and has to be looked for in the reports.
  EXPECT_EQ(err.Message(), "Volume Empty: Restart containers: Error response from daemon: start refused");
  std::vector<std::string> texts;
  // Keeps the message of each report's first exception, for the two searches below.
  for (const auto& e : reports.Events()) texts.push_back(e["exceptions"][0]["message"].get<std::string>());
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t == "listing removing containers using volume data: Error response from daemon: listing refused";
  })) << base::Join(texts, "\n");
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t == "Error response from daemon: start refused"; }))
      << base::Join(texts, "\n");
}

TEST(VolumeLocksTest, ALaterOperationOnTheVolumeWaits) {
  volumeLocks locks;
  std::mutex mu;
  std::vector<std::string> events;
  // Both threads write to events, hence the mutex.
  auto note = [&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  };
  auto first = locks.Lock({"data"});
  {
    // Taken on the thread that still holds "data": if volumes shared one lock, the test would hang
    // here.
    auto other = locks.Lock({"logs"});  // not held up
  }
  // Room for one value, so TrySend succeeds even if the main thread has not reached Recv yet.
  base::Channel<bool> waiting(1);
  base::Task later("later", [&] {
    (void)waiting.TrySend(true);
    // One of the two names is free and the other is held; the operation has to wait until it can
    // have both.
    auto held = locks.Lock({"backup", "data"});
    note("later runs");
  });
  ASSERT_TRUE(waiting.Recv().has_value());
  // Noted before the lock is released. The other way round the later operation could get in first,
  // and the expected order would depend on timing.
  note("first ends");
  first.reset();
  // After the join no other thread touches events, so it is read without the mutex.
  later.Join();
  EXPECT_EQ(events, (std::vector<std::string>{"first ends", "later runs"}));
}

TEST(NamesTest, TimeStampsMakeValidFileNamesAndTags) {
  // In a file name the stamp goes before the whole double extension, and other dots stay:
  // my.data.tar.gz keeps "my.data". In an image name it replaces the tag, a digest is dropped, and
  // the colon of a port is not taken for a tag. The stamp's ':' and '+' turn into '-', so +01:00
  // ends as -01-00.
  struct Case {
    std::string in, stamp, want;
  } files[] = {
      {"backup.tar.gz", "2026-01-02T03:04:05+01:00", "backup-2026-01-02T03-04-05-01-00.tar.gz"},
      {"my.data.tar.gz", "2026-01-02T03:04:05Z", "my.data-2026-01-02T03-04-05Z.tar.gz"},
      {"data", "2026-01-02T03:04:05Z", "data-2026-01-02T03-04-05Z"},
  }, tags[] = {
      {"me/backup:v1", "2026-01-02T03:04:05+01:00", "me/backup:2026-01-02T03-04-05-01-00"},
      {"localhost:5000/me/backup", "2026-01-02T03:04:05Z", "localhost:5000/me/backup:2026-01-02T03-04-05Z"},
      {"localhost:5000/me/backup:v1@sha256:abc", "2026-01-02T03:04:05Z", "localhost:5000/me/backup:2026-01-02T03-04-05Z"},
  };
  for (const auto& c : files) EXPECT_EQ(appendTimestampToFileName(c.in, c.stamp), c.want) << c.in;
  for (const auto& c : tags) {
    EXPECT_EQ(tagImageWithTimestamp(c.in, c.stamp), c.want) << c.in;
    // Equal text is not enough: the result must also parse as an image reference, as the engine
    // will be given it.
    EXPECT_TRUE(engineclient::reference::ParseNormalizedNamed(tagImageWithTimestamp(c.in, c.stamp)).ok()) << c.in;
  }
  // The log keeps the stamp's own form.
  const std::string now = rfc3339Now();
  EXPECT_TRUE(base::ParseRFC3339(now).ok()) << now;
  // Without fractions a UTC stamp such as 2026-01-02T03:04:05Z has 20 characters. With an offset
  // it has 25: the sign is at index 19, two digits follow, and the colon is at index 22.
  EXPECT_TRUE((now.size() == 20 && now.back() == 'Z') || (now.size() == 25 && now[22] == ':')) << now;
}

TEST(NamesTest, CompressionFollowsTheExtension) {
  // An empty err marks a name that is accepted. An empty program with it means a plain tar without
  // compression, which is a success and not a missing answer.
  struct Case {
    std::string name, program, err;
  } cases[] = {
      {"b.tar", "", ""},           {"b.tar.gz", "pigz -6 -k", ""}, {"b.tgz", "pigz -6 -k", ""},
      {"b.tar.bz2", "bzip2", ""},  {"b.tar.zst", "zstdmt", ""},
      {"b.zip", "", "unsupported extension \".zip\". Supported extensions are: .tar, .tgz, .zst, .tar.gz, .tar.bz2"},
      {"backup", "", "unsupported extension \"\". Supported extensions are: .tar, .tgz, .zst, .tar.gz, .tar.bz2"},
  };
  for (const auto& c : cases) {
    auto got = getCompressionCommand(c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The message quotes the extension found, and a name without a dot gives an empty one.
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.program) << c.name;
  }
  // Of the host path only the file name is kept, put under /volstow in the helper. The program and
  // its flags are one argument, as tar expects after --use-compress-program. With -C and "." the
  // archive holds the folder's contents, hidden names included, without the folder's own name in
  // front.
  EXPECT_EQ(*getExportToFileCommand("/x/b.tar.gz"),
            (std::vector<std::string>{"tar", "--use-compress-program", "pigz -6 -k", "-cvf", "/volstow/b.tar.gz", "-C",
                                      "/volstow-volume", "."}));
}

}  // namespace
}  // namespace norvak::corehost::volumebackup
