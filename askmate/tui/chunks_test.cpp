/*
 * Pins down the exact text, blank lines included, that a sequence of chunks produces, and the form
 * of the feedback links. The table test feeds each case to a new Chunks, since marks and
 * separators depend on everything added before. The other tests cover commands, ids, blocks added
 * by the UI and the indent at given widths.
 */
#include "askmate/tui/chunks.h"

#include <gtest/gtest.h>

namespace norvak::askmate::tui {
namespace {

types::ProxyChunk text(const std::string& t) {
  types::ProxyChunk c;
  c.Choices.push_back({{t}});
  return c;
}
types::ProxyChunk status(const std::string& s) {
  types::ProxyChunk c;
  c.Status = s;
  return c;
}

TEST(ChunksTest, StatusLinesAndTextMakeOneMarkdownText) {
  struct Case {
    const char* name;
    std::vector<types::ProxyChunk> chunks;
    std::string want;
  };
  // The file name takes the line, so "Reading" never appears in the text, yet both fields are
  // counted as updates.
  types::ProxyChunk fileAndStatus;
  fileAndStatus.SendingFile = "compose.yaml";
  fileAndStatus.Status = "Reading";
  types::ProxyChunk tool;
  tool.Name = "list_containers";
  // With neither status nor text this chunk is not stored, so the text after it still counts as
  // the first and gets no blank lines.
  types::ProxyChunk onlyExec;
  onlyExec.Exec = {"norvak ps"};
  onlyExec.QuestionAnswerId = "qa1";
  const Case cases[] = {
      {"a progress status before any text keeps its dots", {status("Collecting project structure...")},
       "+ Collecting project structure...\n"},
      {"text then a status: blank lines and one more newline, the mark decided on arrival",
       {status("Thinking hard"), text("Hello"), text(" world"), status("Calling git")},
       "+ Thinking hard...\n\n\nHello world\n\n\n+ Calling git ✔️\n"},
      {"a file and a status make one line and count twice, so the next status is marked done",
       {fileAndStatus, status("Searching docs")}, "+ Collecting compose.yaml ✔️\n+ Searching docs ✔️\n"},
      {"a tool call", {tool}, "+ Calling list_containers...\n"},
      {"no mark for what is not a step, a cross for a refused file",
       {status("Failed to list MCP tools"), status("Will NOT send .env because it seems to contain secrets")},
       "+ Failed to list MCP tools\n+ Will NOT send .env because it seems to contain secrets ❌\n"},
      {"a chunk of commands and an id only adds no text", {onlyExec, text("x")}, "x"},
      {"leading marks before the step word", {status("🔎 Searching the web")}, "+ 🔎 Searching the web...\n"},
  };
  for (const auto& c : cases) {
    Chunks ch;
    for (const auto& chunk : c.chunks) ch.AddChunk(chunk);
    EXPECT_EQ(ch.Text(), c.want) << c.name;
  }
}

TEST(ChunksTest, CommandsIdsAndBlocksOfTheUI) {
  Chunks ch;
  types::ProxyChunk a;
  a.Exec = {"one"};
  a.QuestionAnswerId = "first";
  types::ProxyChunk b = text("answer");
  b.Exec = {"two"};
  b.QuestionAnswerId = "second";
  ch.AddChunk(a);
  ch.AddChunk(b);
  // A wholly empty chunk must leave the commands, the id and the text as they were.
  ch.AddChunk(types::ProxyChunk{});
  EXPECT_EQ(ch.ExecCommands(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ch.QuestionAnswerId(), "second");
  ch.AddText("record");
  // Two newlines close the unfinished "answer" and two more open the block, which makes four in a
  // row.
  EXPECT_EQ(ch.Text(), "answer\n\n\n\nrecord\n\n");
  // A reader that already holds the first 6 bytes receives only the rest and ends up with the full
  // text.
  std::string copy = "answer";
  ch.AppendTextSince(copy);
  EXPECT_EQ(copy, ch.Text());

  Chunks empty;
  empty.AddText("r");
  // With no text before it, the block brings only its own two newlines on each side.
  EXPECT_EQ(empty.Text(), "\n\nr\n\n");
}

TEST(ChunksTest, FeedbackLinksSitNearTheRightEdge) {
  const std::string wide = FeedbackLinks("id1", "https://a.example", 40);
  // 40 - 31 leaves 9 columns of indent.
  EXPECT_EQ(wide.substr(0, 9), std::string(9, ' '));
  EXPECT_NE(wide.find("https://a.example/feedback?id=id1&feedback=positive"), std::string::npos);
  EXPECT_NE(wide.find("https://a.example/feedback?id=id1&feedback=negative"), std::string::npos);
  EXPECT_TRUE(wide.ends_with("\n\n\n"));
  // At exactly 31 columns the indent is gone and the links start at the left edge.
  EXPECT_NE(FeedbackLinks("id1", "https://a.example", 31).substr(0, 1), " ");
}

}  // namespace
}  // namespace norvak::askmate::tui
