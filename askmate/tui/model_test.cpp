/*
 * Checks how the screen model orders reveal, prompt and quit, and how confirmations end when
 * nobody can answer. The fixture plays the program's loop: a test puts a chunk in m.chunks, sends
 * chunkMsg, and hands the returned command to drain, which feeds the resulting messages back into
 * Update. The last two tests cover ConfirmationSlot across threads and the plain text app.
 */
#include <gtest/gtest.h>

#include <thread>

#include "askmate/tui/app.h"

namespace norvak::askmate::tui {
namespace {

namespace program = cli::tui::program;

types::ProxyChunk text(const std::string& t) {
  types::ProxyChunk c;
  c.Choices.push_back({{t}});
  return c;
}

struct ModelFixture : ::testing::Test {
  markdown::Renderer renderer{markdown::Theme{}, false};
  std::shared_ptr<ConfirmationSlot> slot = std::make_shared<ConfirmationSlot>();
  Model m{slot, 40, 10, renderer, "Waiting..."};

  // Delivers the commands' messages as the program would, without waiting for their delays.
  int drain(program::Cmd cmd, int limit = 10000) {
    int steps = 0;
    // Used as a stack: the command Update returns is run before older ones, and a batch runs from
    // its last member to its first.
    std::vector<program::Cmd> todo{std::move(cmd)};
    while (!todo.empty() && steps < limit) {
      program::Cmd c = std::move(todo.back());
      todo.pop_back();
      // A quit drops whatever is still queued; -1 cannot be mistaken for a step count.
      if (c.quit) return -1;
      for (auto& b : c.batch) todo.push_back(std::move(b));
      if (!c.Makes()) continue;
      program::Msg msg = c.Make();
      // Spinner ticks are not passed to Update and do not count towards limit.
      if (std::any_cast<program::SpinnerTickMsg>(&msg)) continue;
      todo.push_back(m.Update(msg));
      ++steps;
    }
    return steps;
  }
};

TEST_F(ModelFixture, SpinnerThenRevealThenPromptAfterTheRevealCaughtUp) {
  EXPECT_NE(m.View().find("Waiting... ✨   "), std::string::npos);
  m.chunks->AddChunk(text("Hello there"));
  program::Cmd tick = m.Update(chunkMsg{});
  EXPECT_EQ(m.state, Receiving);
  EXPECT_TRUE(m.isDisplaying());
  // A prompt during the reveal waits for it.
  EXPECT_FALSE(m.Update(confirmationMsg{"Can I call git?"}));
  EXPECT_FALSE(m.prompting());
  drain(std::move(tick));
  EXPECT_TRUE(m.prompting());
  EXPECT_EQ(m.state, Prompting);
  EXPECT_NE(m.View().find("Hello there"), std::string::npos);
  EXPECT_NE(m.View().find("Can I call git?"), std::string::npos);
  // Answering leaves the record in the text and the value for the agent, without waiting for
  // anyone to take it.
  program::Cmd sel = m.Update(program::KeyMsg{"y"});
  // The key press yields a command; its message has to go back through Update before the prompt is
  // checked as gone.
  drain(std::move(sel));
  EXPECT_FALSE(m.prompting());
  EXPECT_NE(m.View().find("✓"), std::string::npos);
  EXPECT_EQ(slot->Take(), "yes");
}

TEST_F(ModelFixture, QuitWaitsForTheRevealAndEndsTallAnswersEmpty) {
  // Six paragraphs with blank lines between them span 11 lines, more than the 10 the model is
  // built with.
  m.chunks->AddChunk(text("l1\n\nl2\n\nl3\n\nl4\n\nl5\n\nl6"));
  program::Cmd tick = m.Update(chunkMsg{});
  program::Cmd quit = m.Update(finishedReceivingChunks{});
  EXPECT_EQ(m.state, Finished);
  // Calling make directly gives the quit message without its delay, while the reveal is still
  // unfinished; Update then answers with a 100 ms retry instead of a quit.
  program::Msg q = quit.make();
  program::Cmd again = m.Update(q);
  EXPECT_FALSE(again.quit);
  EXPECT_EQ(again.after, std::chrono::milliseconds(100));
  drain(std::move(tick));
  EXPECT_TRUE(m.NeedsFinalRender());
  EXPECT_TRUE(m.Update(quitMsg{}).quit);
  EXPECT_EQ(m.state, EndingTall);
  EXPECT_EQ(m.View(), "");
  // A chunk after the end ends the program at once.
  Model n{slot, 40, 10, renderer, "w"};
  n.Update(finishedReceivingChunks{});
  EXPECT_TRUE(n.Update(chunkMsg{}).quit);
}

TEST_F(ModelFixture, QuitKeysEndAtOnceEvenDuringAPrompt) {
  m.Update(confirmationMsg{"Can I write x?"});
  // The confirmation model itself does nothing on esc, so this key has to be caught outside it.
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(m.Update(program::KeyMsg{k}).quit) << k;
  EXPECT_TRUE(m.prompting());
}

TEST(ConfirmationSlotTest, AnswersNoOnceTheScreenHasEnded) {
  ConfirmationSlot slot;
  std::string got;
  // Take may start before or after Close, and both orders must give "no"; got is read only after
  // join, which makes the thread's write visible.
  std::thread asker([&] { got = slot.Take(); });
  slot.Close();
  asker.join();
  EXPECT_EQ(got, "no");
  EXPECT_EQ(slot.Take(), "no");
}

TEST(TextAppTest, PrintsTheAnswerAndNeverWaitsInStop) {
  TextApp app(true);
  app.Stop();  // before Run, as when the loop ends first
  testing::internal::CaptureStdout();
  types::ProxyChunk c = text("hi");
  c.Status = "Thinking";
  c.SendingFile = "a.txt";
  app.OnChunk(c);
  EXPECT_EQ(app.OnConfirmation("Can I call git?"), "no");
  auto answer = app.Run(base::Context::Background());
  // The file and status lines come before the text, and the question follows "hi" on the same line
  // because the text has no line end. None of these extras reach answer->Text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Collecting:a.txt\nStatus:Thinking\nhiCan I call git?\n");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Text, "hi");
  app.Stop();  // and again after Run has returned
}

}  // namespace
}  // namespace norvak::askmate::tui
