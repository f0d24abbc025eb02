/*
 * Exercises the opt-out list against a real settings loader and the message boxes against a shell
 * script that stands in for the UI program. The fixture puts the home folder below a temporary
 * root, and each Run builds a new loader, factory and Alert over it. Two Runs in one test
 * therefore share nothing but what was stored on disk.
 */
#include "common/cmd/corehost/internal/alert/alert.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::alert {
namespace {

// One user's machine below a temporary root; each Run is one backend run over its settings.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders.env().Set("HOME", folders.root() + "/home");
    // The paths are process-wide state, so they are reset before Init here and again in TearDown;
    // otherwise one test's folders could leak into the next.
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  void TearDown() override { paths::testing::Reset(); }

  // The default callback returns an empty path, which Alert takes as a UI program that is not
  // installed. The loader and factory members are replaced on each call, so after a second Run
  // they belong to that run.
  std::shared_ptr<Alert> Run(std::function<std::string()> executable = [] { return std::string(); }) {
    corehost::settings::HostInfo host;
    host.Cpus = 2;
    host.VMDir = [root = folders.root()]() -> base::Result<std::string> { return root + "/vm"; };
    loader = settingsloader::New(nullptr, host, {});
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that loading
    // succeeded.
    EXPECT_FALSE(loader->Initialize(base::Context::Background()));
    factory = component::NewFactory(loader);
    return std::make_shared<Alert>(factory, std::move(executable));
  }

  platform::testing::ScopedFolders folders;
  std::shared_ptr<settingsloader::SettingsLoader> loader;
  std::shared_ptr<component::Factory> factory;
};

TEST_F(AlertTest, AnOptOutIsKeptAcrossRuns) {
  auto first = Run();
  EXPECT_FALSE(first->IsOptedOut("wsl-slow"));
  first->OptOutMessageBox("wsl-slow");
  first->OptOutMessageBox("wsl-slow");
  // An empty identifier is never recorded, and never opted out.
  first->OptOutMessageBox("");
  EXPECT_TRUE(first->IsOptedOut("wsl-slow"));
  EXPECT_FALSE(first->IsOptedOut(""));

  // This run has its own loader, so a positive answer has to come from what the first run stored.
  auto second = Run();
  EXPECT_TRUE(second->IsOptedOut("wsl-slow"));
  EXPECT_FALSE(second->IsOptedOut("other"));
  EXPECT_FALSE(second->IsOptedOut(""));
  // Recorded once, whatever the number of requests.
  auto seen = loader->GetSettings()["DisplayedElectronPopup"];
  EXPECT_EQ(seen, base::json::Any::array({"wsl-slow"})) << seen.dump();
}

TEST_F(AlertTest, MessageBoxesRunTheUIProgramAndReportItsFailure) {
  const std::string ui = folders.root() + "/ui";
  // The script finds the kind as its tenth argument, because show passes five pairs of flag and
  // value with --kind last. For "error" it exits with 4, which has to come back as an error from
  // the call; the other two kinds exit with 0.
  const std::string record = folders.root() + "/argv";
  // Records its arguments, one per line, and exits as the kind asks.
  std::ofstream(ui) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\n"
                    << "[ \"${10}\" = error ] && exit 4\nexit 0\n";
  ::chmod(ui.c_str(), 0755);
  auto alert = Run([ui] { return ui; });
  struct Case {
    std::function<base::Error()> show;
    std::string button, kind;
    bool fails;
  } cases[] = {
      {[&] { return alert->DisplayInfoMessageBox("T", "a description"); }, "Close", "info", false},
      {[&] { return alert->DisplayWarningMessageBox("T", "a description"); }, "Close", "warning", false},
      {[&] { return alert->DisplayErrorMessageBox("T", "a description"); }, "Quit", "error", true},
  };
  for (const auto& c : cases) {
    base::Error err = c.show();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.kind << ": " << err.Message();
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The description contains a space and still fills a single line, which shows that it arrives
    // as one argument.
    EXPECT_EQ(all, "--name\nmessage-box\n--title\nT\n--description\na description\n--button\n" + c.button +
                       "\n--kind\n" + c.kind + "\n")
        << c.kind;
  }
  // Without the UI program there is no box to show.
  EXPECT_TRUE(Run()->DisplayInfoMessageBox("T", "D"));
}

}  // namespace
}  // namespace norvak::corehost::alert
