#include "cli/tui/program/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace norvak::cli::tui::program {
namespace {

TEST(ProgramTest, KeysWidthsAndCuts) {
  EXPECT_EQ(ParseKeys("q\x1b\x03\r\t \x1b[D\x1b[C\x7fé\x01"),
            (std::vector<std::string>{"q", "esc", "ctrl+c", "enter", "tab", " ", "left", "right", "backspace", "é",
                                      "ctrl+a"}));
  // Alt with a character comes as Esc and the character together; Esc before a control key or
  // an arrow's introducer stays Esc.
  EXPECT_EQ(ParseKeys("\x1b" "b\x1b" "f\x1b" "B\x1b\x1b[D\x1b["),
            (std::vector<std::string>{"alt+b", "alt+f", "alt+B", "esc", "left", "esc", "["}));
  EXPECT_EQ(DisplayWidth("\x1b[1mab\x1b[0m✨é\x1b]8;;u\x1b\\x\x1b]8;;\x1b\\"), 6);
  EXPECT_EQ(TruncateToWidth("\x1b[1mabc\x1b[0mdef", 2), "\x1b[1mab\x1b[0m\x1b[0m");
  EXPECT_EQ(TruncateToWidth("abc", 3), "abc");
}

struct Counter : Model {
  int seen = 0;
  Cmd Init() override { return Do([] { return Msg(std::string("init")); }); }
  Cmd Update(const Msg& msg) override {
    if (const auto* s = std::any_cast<std::string>(&msg)) {
      ++seen;
      if (*s == "stop") return Quit();
    }
    return {};
  }
  std::string View() override { return "seen " + std::to_string(seen) + "\n"; }
};

// Messages from another task are taken in order; once the program has ended a send is dropped
// instead of waiting.
TEST(ProgramTest, SendsAreTakenAndDroppedOnceEnded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  Counter model;
  Program p(model, {.Input = in[0], .Output = fds[1]});
  std::thread sender([&] {
    EXPECT_TRUE(p.Send(std::string("a")));
    EXPECT_TRUE(p.Send(std::string("stop")));
  });
  EXPECT_FALSE(p.Run());
  sender.join();
  EXPECT_FALSE(p.Send(std::string("late")));
  EXPECT_EQ(model.seen, 3);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_NE(out.find("seen 3"), std::string::npos);
  for (int fd : {fds[0], in[0], in[1]}) ::close(fd);
}

}  // namespace
}  // namespace norvak::cli::tui::program
