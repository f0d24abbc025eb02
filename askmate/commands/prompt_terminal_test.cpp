// The chat's prompt in a real terminal: tmux runs this test binary as the prompt's driver in a
// pane, and the test types into the pane and reads it back, attributes included.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "askmate/commands/prompt.h"
#include "askmate/tui/tmux_testing.h"
#include "platform/env_testing.h"

namespace norvak::askmate::commands {
namespace {

namespace pane = tui::testing;

// The driver: run by the test below inside tmux, never on its own. One prompt, as the chat
// shows it, with a history; the line entered goes to a file.
TEST(PromptDriver, DISABLED_Line) {
  const char* dir = std::getenv("ASKPROMPT_DIR");
  if (dir == nullptr) GTEST_SKIP();
  winsize ws{};
  ASSERT_EQ(::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws), 0);
  Prompt prompt({"run redis", "build the image"}, ws.ws_col);
  cli::tui::program::Program ui(prompt, {});
  ASSERT_FALSE(ui.Run());
  std::ofstream(std::string(dir) + "/result") << prompt.Text();
  pane::waitForFile(std::string(dir) + "/exit");  // the pane stays until the test has read it
}

// The prompt's line as shown: its plain text and the column where reverse video (the cursor's
// cell) starts, or -1; trailing blanks (the cursor's cell at the end among them) left out.
struct Line {
  std::string text;
  int cursor = -1;
};

Line promptLine(const std::string& screen) {
  std::istringstream lines(screen);
  for (std::string l; std::getline(lines, l);) {
    if (l.find(">>> ") == std::string::npos) continue;
    Line out;
    int column = 0;
    bool reverse = false;
    for (size_t i = 0; i < l.size();) {
      if (l[i] == '\x1b' && i + 1 < l.size() && l[i + 1] == '[') {
        const size_t end = l.find_first_of("ABCDHJKmhl", i + 2);
        if (end == std::string::npos) break;
        if (l[end] == 'm') {
          std::istringstream params(l.substr(i + 2, end - i - 2));
          for (std::string p; std::getline(params, p, ';');) {
            if (p == "7") reverse = true;
            if (p == "0" || p == "27" || p.empty()) reverse = false;
          }
          if (reverse && out.cursor < 0) out.cursor = column;
        }
        i = end + 1;
        continue;
      }
      // One column per character: the line holds no wide ones.
      if ((static_cast<unsigned char>(l[i]) & 0xC0) != 0x80) ++column;
      out.text += l[i++];
    }
    while (out.text.ends_with(' ')) out.text.pop_back();
    return out;
  }
  return {};
}

TEST(ChatPromptInATerminal, WordMovesBlinkAndTheFinalFrame) {
  if (!pane::Pane::Available()) GTEST_SKIP() << "tmux is not installed";
  platform::testing::TempDir dir;
  pane::Pane term(dir.Join("tmux.sock"));
  struct Exit {
    std::string path;
    ~Exit() { std::ofstream(path).put('x'); }
  } exit{dir.Join("exit")};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  term.Start("env ASKPROMPT_DIR='" + dir.path() + "' '" + self +
                 "' --gtest_also_run_disabled_tests --gtest_filter=PromptDriver.DISABLED_Line",
             80, 8);
  auto line = [&] { return promptLine(term.Screen(false, true)); };
  auto showing = [&](const std::string& text, int cursor) {
    return pane::waitFor([&] {
      Line l = line();
      return l.text == text && l.cursor == cursor;
    });
  };
  const std::string placeholder = ">>> Message Quillon (/new for a new thread, /bye to quit, /? for help)";
  ASSERT_TRUE(showing(placeholder, 4)) << term.Screen(false, true);
  // Left alone, the cursor's cell goes dark and lights again.
  EXPECT_TRUE(showing(placeholder, -1)) << term.Screen(false, true);
  EXPECT_TRUE(showing(placeholder, 4)) << term.Screen(false, true);

  term.Type("run the café");
  ASSERT_TRUE(showing(">>> run the café", 16)) << term.Screen(false, true);
  term.Keys({"M-b"});
  EXPECT_TRUE(showing(">>> run the café", 12)) << term.Screen(false, true);
  term.Keys({"M-b"});
  EXPECT_TRUE(showing(">>> run the café", 8)) << term.Screen(false, true);
  term.Keys({"M-f"});
  EXPECT_TRUE(showing(">>> run the café", 11)) << term.Screen(false, true);
  term.Type("ir");
  EXPECT_TRUE(showing(">>> run their café", 13)) << term.Screen(false, true);
  term.Keys({"C-a", "M-f"});
  EXPECT_TRUE(showing(">>> run their café", 7)) << term.Screen(false, true);
  term.Keys({"M-f", "M-f"});
  EXPECT_TRUE(showing(">>> run their café", 18)) << term.Screen(false, true);
  term.Keys({"Enter"});
  ASSERT_TRUE(pane::waitForFile(dir.Join("result"))) << term.Screen(false, true);
  std::ifstream result(dir.Join("result"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), "run their café");
  // The last frame shows the prompt and the text only: no cursor, placeholder or suggestion.
  EXPECT_TRUE(showing(">>> run their café", -1)) << term.Screen(false, true);
}

}  // namespace
}  // namespace norvak::askmate::commands
