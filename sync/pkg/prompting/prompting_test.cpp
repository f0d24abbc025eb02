#include "sync/pkg/prompting/prompting.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvak::sync::prompting {
namespace {

class Recorder : public Prompter {
 public:
  base::Error Message(const std::string& text) override {
    texts.push_back(text);
    return {};
  }
  base::Result<std::string> Prompt(const std::string& text) override {
    if (text == "fail") return base::Error::New("no");
    return "answer to " + text;
  }
  std::vector<std::string> texts;
};

TEST(Registry, RegistersMessagesPromptsAndUnregisters) {
  auto r = std::make_shared<Recorder>();
  EXPECT_EQ(RegisterPrompterWithIdentifier("", r).Message(), "empty identifier");
  ASSERT_FALSE(RegisterPrompterWithIdentifier("pmtr_a", r));
  EXPECT_EQ(RegisterPrompterWithIdentifier("pmtr_a", std::make_shared<Recorder>()).Message(), "identifier collision");

  EXPECT_FALSE(Message("", "nobody"));
  EXPECT_FALSE(Message("pmtr_a", "hello"));
  EXPECT_EQ(r->texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(*Prompt("pmtr_a", "q"), "answer to q");
  EXPECT_EQ(Prompt("pmtr_a", "fail").error().Message(), "unable to prompt: no");
  EXPECT_EQ(Prompt("", "q").error().Message(), "prompter not found");

  UnregisterPrompter("pmtr_a");
  EXPECT_EQ(Message("pmtr_a", "gone").Message(), "prompter not found");
}

}  // namespace
}  // namespace norvak::sync::prompting
