/*
 * Runs the clone, the one-shot command and the `.norvak` migration against an engine and checks
 * the files, logs, containers and stored records they leave. One private run folder and one clone
 * world serve the whole suite, while each test gets its own client, store, status service and
 * broker task. The suite's setup enters the private run and binds the engine's socket before a
 * test makes its client. A failure there is kept as text and fails the tests in SetUp. Sources are
 * host folders, so what a container writes can be read back directly.
 */
#include "worktable/pkg/manager/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/strings.h"
#include "base/task.h"
#include "platform/env_testing.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/manager/engine_socket_testing.h"
#include "worktable/pkg/manager/migrate.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::manager {
namespace {

using gitcredentials::testing::CloneWorld;
namespace fs = std::filesystem;

// The engine with the Git helper image and a repository server (the clone tests' world).
class HelpersTest : public ::testing::Test {
 protected:
  // With no engine it returns before runDir_ is set, and SetUp takes the null pointer as the sign
  // to skip. Later failures go into failure_ instead.
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    runDir_ = new platform::testing::TempDir();
    if (base::Error err = testing::EnterPrivateRun(runDir_->path())) {
      failure_ = err.Message();
      return;
    }
    w_ = gitcredentials::testing::NewCloneWorld(failure_, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH);
    // The world reports trouble through failure_, so both the pointer and the text are checked
    // before its engine's socket is bound.
    if (w_ && failure_.empty()) {
      if (base::Error err = testing::BindEngineSocket(w_->engine->Socket())) failure_ = err.Message();
    }
  }
  // The world goes while the private run is still in place, and the folder under both goes last.
  // Deleting null pointers does nothing, so a skipped suite passes through here too.
  static void TearDownTestSuite() {
    delete w_;
    w_ = nullptr;
    testing::LeavePrivateRun();
    delete runDir_;
    runDir_ = nullptr;
  }
  void SetUp() override {
    if (!runDir_) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
    auto c = norvak::NewNorvakClient();
    ASSERT_TRUE(c.ok());
    client_ = *c;
    auto s = store::NewStore({store::WithStorePath(dir_.Join("store"))});
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
    service_ = storeevents::NewService(*broker_, *store_);
    // Start gets a task of its own, which ends once TearDown has stopped the broker.
    brokerTask_ = base::Task("broker", [this] { broker_->Start(); });
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no broker task was started.
    // Otherwise Stop comes before Join, which waits for Start to return.
    if (!brokerTask_.Joinable()) return;
    broker_->Stop();
    brokerTask_.Join();
  }

  // A record whose source is a fresh host folder holding files (path → content), which the
  // helper's user may write to.
  devenvs::DevEnv source(const std::string& name, const std::map<std::string, std::string>& files) {
    devenvs::DevEnv e = devenvs::NewEnv(name, devenvs::kSourceFS);
    e.HostDir = dir_.Join(name);
    // The working folder lies inside the store's folder from SetUp: "built" has its code in built
    // and its record's folder in store/built.
    e.WorkingDir = dir_.Join("store/" + name);
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(e.HostDir + "/" + path).parent_path());
      std::ofstream(e.HostDir + "/" + path) << text;
    }
    // An empty files map creates no folder in the loop, and the iterator below throws on a missing
    // one.
    fs::create_directories(e.HostDir);
    // Modes are set explicitly because the umask narrows those given at creation. The iterator
    // does not visit the top folder itself, hence the separate chmod after it.
    for (const auto& f : fs::recursive_directory_iterator(e.HostDir)) ::chmod(f.path().c_str(), 0777);
    ::chmod(e.HostDir.c_str(), 0777);
    // An Error is true when it holds a failure, so EXPECT_FALSE asserts success.
    EXPECT_FALSE(store_->Add(e));
    return e;
  }
  // A record that is not stored: its name and labels are enough for the helpers. For "helpers" the
  // second label is env=helpers, by which the tests list leftover containers.
  static devenvs::DevEnv env(const std::string& name) {
    devenvs::DevEnv e;
    e.Name = name;
    e.Labels = {std::string(devenvs::kLabel), "env=" + name};
    return e;
  }

  static inline platform::testing::TempDir* runDir_ = nullptr;
  static inline CloneWorld* w_ = nullptr;
  static inline std::string failure_;
  engineclient::client::ClientPtr client_;
  platform::testing::TempDir dir_;
  // Members are destroyed in reverse order, so the service goes before the store and the broker it
  // was built on.
  std::unique_ptr<events::Broker> broker_ = events::NewBroker();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<storeevents::Service> service_;
  base::Task brokerTask_;
};

// Replaces the image's entry point, so the container runs just the given words.
engineclient::api::types::container::Config command(std::vector<std::string> entrypoint) {
  engineclient::api::types::container::Config c;
  c.Image = std::string(devenvs::kGitHelperImage);
  c.Entrypoint = engineclient::api::types::strslice::StrSlice(entrypoint.begin(), entrypoint.end());
  c.AttachStdout = c.AttachStderr = true;
  return c;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string readHost(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(HelpersTest, ARepositoryIsClonedIntoTheVolumeAndOneShotCommandsReadItPullingAMissingImageOnce) {
  devenvs::DevEnv e = env("helpers");
  progress::MemoryLogger logger;
  auto parsed = urlparser::ParseURL(w_->Base() + "repo", "s");
  // The clone container's image, when the engine lacks it, is pulled once on the way.
  const std::string pulls = w_->dir.path() + "/bin/pulls";
  ASSERT_TRUE(w_->engine->Run({"rmi", std::string(devenvs::kGitHelperImage)}).ok());
  // The clone container's removal is handed back; once it is joined the container is gone.
  base::Task removal;
  ASSERT_FALSE(Clone(base::Context::Background(), logger, parsed.RepoURL, e.Labels, e.SourceMount(), parsed, &removal))
      << logger.lines;
  // A single line naming the image stands for a single pull. The file is then removed so that the
  // next count starts from nothing.
  EXPECT_EQ(readHost(pulls), std::string(devenvs::kGitHelperImage) + "\n");
  fs::remove(pulls);
  // A joinable task shows that the removal was handed over and not done inside Clone.
  ASSERT_TRUE(removal.Joinable());
  removal.Join();
  auto cloner = w_->engine->Run({"ps", "-aq", "--filter", "label=env=helpers"});
  ASSERT_TRUE(cloner.ok());
  EXPECT_EQ(base::TrimSpace(*cloner), "");
  EXPECT_TRUE(base::HasPrefix(logger.lines, "Preparing to clone inside a volume\nInstalling credential helpers... done\n"))
      << logger.lines;

  struct {
    std::vector<std::string> cmd;
    int64_t status;
    std::string output;
  } cases[] = {
      {{"cat", "/com.norvak.devenvironments.code/README"}, 0, "main\n"},
      // A failing command is its status, not an error; its standard error goes to the log.
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
  };
  for (const auto& c : cases) {
    auto got = runGitHelper(base::Context::Background(), *client_, e, command(c.cmd));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->output, c.output);
  }
  // A command whose image the engine lacks pulls it once, then runs.
  ASSERT_TRUE(w_->engine->Run({"rmi", std::string(devenvs::kGitHelperImage)}).ok());
  // The first round finds no image and pulls it; the second finds it, so the count must still be
  // one line.
  for (int i = 0; i < 2; ++i) {
    auto got = runGitHelper(base::Context::Background(), *client_, e, command({"cat", "/com.norvak.devenvironments.code/README"}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->output, "main\n");
    std::ifstream in(pulls);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              std::string(devenvs::kGitHelperImage) + "\n");
  }
  fs::remove(pulls);

  // A cancelled command ends with the context's error, its container gone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  // The command sleeps for 60 seconds against a limit of 1.5, so only the context can end it in
  // time.
  auto cut = runGitHelper(ctx, *client_, e, command({"sleep", "60"}));
  cancel();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(base::Is(cut.error(), base::ErrDeadlineExceeded)) << cut.error().Message();
  // The context has expired by now, so the container's removal cannot depend on it. The -a flag
  // lists stopped containers too.
  auto left = w_->engine->Run({"ps", "-aq", "--filter", "label=env=helpers"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(base::TrimSpace(*left), "");
}

TEST_F(HelpersTest, OldDescriptionsBecomeTheProjectsComposeFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string language;
    std::vector<std::string> composeHas;  // parts of compose-dev.yaml afterwards
    std::map<std::string, std::string> after;  // files and their contents afterwards
    // Whether `.norvak` exists at the end; "kept" has false because it never had that folder.
    bool oldFolderLeft;
    std::string logged;  // a line of the log
  };
  // In "built" the name Norvakfile.dev is taken, so the build file lands in Norvakfile.devenv and
  // the taken one keeps its text. In "generated" the .keep file is there just to make the folder
  // exist.
  const std::vector<Case> cases = {
      {"kept", {{"compose-dev.yaml", "services: {}\n"}}, "", {"services: {}"}, {}, false, ""},
      {"built",
       {{".norvak/config.json", R"({"norvakfile":"Norvakfile"})"}, {".norvak/Norvakfile", "FROM scratch\n"},
        {"Norvakfile.dev", "taken\n"}},
       "",
       {"context: .", "norvakfile: Norvakfile.devenv", "init: true", "/var/run/norvak.sock", "- sleep"},
       {{"Norvakfile.devenv", "FROM scratch\n"}, {"Norvakfile.dev", "taken\n"}},
       true,
       "Migration: no .norvak/norvak-compose.yaml detected"},
      {"generated", {{".norvak/.keep", ""}}, "COBOL", {"image: norvak/dev-environments-default:stable-1"}, {}, true,
       "Unsupported language \"COBOL\" - using default base image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devenvs::DevEnv e = source(c.name, c.files);
    DotNorvakMigrator m(*client_, *service_, *store_, "", c.language);
    progress::MemoryLogger logger;
    ASSERT_FALSE(m.Migrate(base::Context::Background(), logger, e)) << logger.lines;
    const std::string compose = readHost(e.HostDir + "/compose-dev.yaml");
    for (const auto& part : c.composeHas) EXPECT_TRUE(base::Contains(compose, part)) << compose;
    for (const auto& [path, text] : c.after) EXPECT_EQ(readHost(e.HostDir + "/" + path), text) << path;
    EXPECT_EQ(fs::exists(e.HostDir + "/.norvak"), c.oldFolderLeft);
    if (!c.logged.empty()) {
      EXPECT_TRUE(base::Contains(logger.lines, c.logged)) << logger.lines;
    }
    auto stored = store_->GetByID(e.ID);
    ASSERT_TRUE(stored.ok());
    // A project that had its file is left alone: no migration status.
    EXPECT_EQ(stored->State.Reason, c.name == "kept" ? "" : "running .norvak migration");
  }
}

TEST_F(HelpersTest, WrittenFilesHoldTheContentByteForByte) {
  devenvs::DevEnv e = source("written", {});
  DotNorvakMigrator m(*client_, *service_, *store_, "", "");
  // A shell's echo takes a lone "-n" as its option, and some expand backslashes: the file holds
  // the content and one line feed, whatever it is.
  int i = 0;
  // The second text holds a literal backslash and t, a real line feed, quotes, a variable and
  // backticks, none of which may be interpreted.
  for (const std::string content : {"-n", "one\\tstill one\nline \"two\" $HOME `x`"}) {
    SCOPED_TRACE(content);
    // The leading slash lets the same name follow both the container's code folder and the host
    // folder, as in /out0.txt.
    const std::string name = "/out" + std::to_string(i++) + ".txt";
    ASSERT_FALSE(m.writeFile(base::Context::Background(), e, std::string(devenvs::kCodeFolder) + name, content));
    EXPECT_EQ(readHost(e.HostDir + name), content + "\n");
  }
}

}  // namespace
}  // namespace norvak::worktable::manager
