// The interactive app in a real terminal: tmux runs this test binary as the app's driver in a
// pane of a known size, and the test reads the pane back and types into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "askmate/tui/app.h"
#include "askmate/tui/tmux_testing.h"
#include "base/file.h"
#include "base/process.h"
#include "platform/env_testing.h"

namespace norvak::askmate::tui {
namespace {

using namespace std::chrono_literals;

// Builds the smallest chunk that carries answer text: one Choice whose Delta holds t as its
// Content.
types::ProxyChunk text(const std::string& t) {
  types::ProxyChunk c;
  c.Choices.push_back({{t}});
  return c;
}

using testing::waitForFile;

// The driver: run by the tests below inside tmux, never on its own.
TEST(TerminalDriver, DISABLED_Show) {
  // Without ASKTERM_DIR the driver skips itself, so a plain run with disabled tests enabled
  // neither opens the app nor waits for files.
  const std::string dir = getenv("ASKTERM_DIR") ? getenv("ASKTERM_DIR") : "";
  if (dir.empty()) GTEST_SKIP();
  // Read only after the skip above, because a std::string cannot be built from the null that
  // getenv gives for an unset name; start() sets both variables together.
  const bool tall = std::string(getenv("ASKTERM_SCENARIO")) == "tall";
  common::QuillonConfig cfg;
  cfg.BackendConfig.BaseURL = "https://assist.example";
  cfg.ClientConfig.ShellOut = tall;
  App app(base::Context::Background(), cfg);
  // Written by the agent thread and read by this one only after join(), so it needs no lock.
  std::string consent;
  // Plays the assistant's side on a second thread, feeding chunks while Run occupies this one.
  std::thread agent([&] {
    waitForFile(dir + "/go");  // the test reads the spinner first
    types::ProxyChunk status;
    status.Status = "Collecting project structure...";
    app.OnChunk(status);
    if (tall) {
      // Five paragraphs with blank lines between them take at least nine rows, more than the six
      // of the tall scenario's pane, so the whole answer can be found only in the pane's history.
      for (int i = 1; i <= 5; ++i) app.OnChunk(text("L" + std::to_string(i) + ".\n\n"));
      types::ProxyChunk exec;
      // The file this command writes is the test's evidence of whether and when it ran.
      exec.Exec = {"echo ran > '" + dir + "/shell-out'"};
      app.OnChunk(exec);
    } else {
      // The sentence is split over two chunks and has bold markers; the test looks for it joined
      // and without the asterisks.
      app.OnChunk(text("Your container **exits** "));
      app.OnChunk(text("because its command ends: café ✨.\n"));
      consent = app.OnConfirmation("Can I call list_containers?");
      app.OnChunk(text("\nRun `norvak ps -a` to see it.\n"));
      types::ProxyChunk exec;
      exec.Exec = {"norvak ps -a"};
      exec.QuestionAnswerId = "qa-7";
      app.OnChunk(exec);
    }
    app.Stop();
  });
  auto answer = app.Run(base::Context::Background());
  agent.join();
  ASSERT_TRUE(answer.ok());
  // Written after Run has returned and the agent has ended, so the file's appearance tells the
  // test that the app is done.
  std::ofstream(dir + "/result") << "consent=" << consent << "\ntext=" << answer->Text.size()
                                 << "\ncommands=" << answer->Commands.size() << "\n";
  waitForFile(dir + "/exit");  // the pane stays until the test has read it
}

// The pane is declared after the folder and so destroyed before it: the tmux server is killed
// while the folder with its socket still exists.
struct TerminalFixture : ::testing::Test {
  platform::testing::TempDir dir;
  testing::Pane pane{dir.Join("tmux.sock")};

  void SetUp() override {
    if (!testing::Pane::Available()) GTEST_SKIP() << "tmux is not installed";
  }
  // Lets the driver leave its last wait. It also runs after a failed ASSERT, so the driver is
  // released then too.
  void TearDown() override { std::ofstream(dir.Join("exit")).put('x'); }

  void start(const std::string& scenario, int width, int height) {
    // Resolved here because /proc/self names whichever process reads it; inside the pane that
    // would no longer be this test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = "env ASKTERM_DIR='" + dir.path() + "' ASKTERM_SCENARIO=" + scenario +
                                " NORVAK_CLIPBOARD_FILE='" + dir.Join("clipboard") + "' SHELL=/bin/sh '" + self +
                                "' --gtest_also_run_disabled_tests --gtest_filter=TerminalDriver.DISABLED_Show";
    pane.Start(command, width, height);
  }
  std::string screen(bool history = false) { return pane.Screen(history); }
  bool waitForScreen(const std::string& want, bool history = false) { return pane.WaitForScreen(want, history); }
};

TEST_F(TerminalFixture, SpinnerRevealPromptAndTheCommandOnTheClipboard) {
  start("short", 80, 24);
  // The answer holds a ✨ of its own, so the spinner has to be seen before the "go" file lets the
  // driver send any text.
  ASSERT_TRUE(waitForScreen("✨")) << screen();
  std::ofstream(dir.Join("go")).put('x');
  ASSERT_TRUE(waitForScreen("Can I call list_containers?")) << screen();
  const std::string prompt = screen();
  EXPECT_NE(prompt.find("• Collecting project structure..."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Your container exits because its command ends: café ✨."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Yes  No"), std::string::npos) << prompt;
  // The answer's own ✨ is followed by a full stop, so the blanks in this search keep it from
  // matching.
  EXPECT_EQ(prompt.find("✨   "), std::string::npos) << "the spinner stays gone: " << prompt;
  pane.Keys({"y"});
  ASSERT_TRUE(waitForFile(dir.Join("result")));
  const std::string done = screen();
  EXPECT_NE(done.find("✓  Can I call list_containers?  Yes"), std::string::npos) << done;
  EXPECT_NE(done.find("Run norvak ps -a to see it."), std::string::npos) << done;
  EXPECT_NE(done.find("The command norvak ps -a was copied to your clipboard!"), std::string::npos) << done;
  EXPECT_NE(done.find("Helpful"), std::string::npos) << done;
  // Text is empty in this scenario, while the suggested command is still returned.
  EXPECT_EQ(*base::ReadFile(dir.Join("result")), "consent=yes\ntext=0\ncommands=1\n");
  EXPECT_EQ(*base::ReadFile(dir.Join("clipboard")), "norvak ps -a");
}

TEST_F(TerminalFixture, ATallAnswerIsPrintedWholeAndShellOutAsksBeforeRunning) {
  start("tall", 60, 6);
  ASSERT_TRUE(waitForScreen("✨")) << screen();
  std::ofstream(dir.Join("go")).put('x');
  // Waiting for the prompt first gives the next check its meaning: the app has reached the command
  // and no key has been sent yet.
  ASSERT_TRUE(waitForScreen("Run echo ran")) << screen(true);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("shell-out")));
  pane.Keys({"y"});
  ASSERT_TRUE(waitForFile(dir.Join("result")));
  EXPECT_EQ(*base::ReadFile(dir.Join("shell-out")), "ran\n");
  // Read with history, since the first paragraphs have scrolled out of the six rows.
  const std::string all = screen(true);
  for (int i = 1; i <= 5; ++i) EXPECT_NE(all.find("L" + std::to_string(i) + "."), std::string::npos) << i << all;
  EXPECT_FALSE(std::filesystem::exists(dir.Join("clipboard")));
  const std::string result = *base::ReadFile(dir.Join("result"));
  EXPECT_NE(result.find("commands=1"), std::string::npos);
  EXPECT_EQ(result.find("text=0\n"), std::string::npos) << "the final print is the text result: " << result;
}

}  // namespace
}  // namespace norvak::askmate::tui
