#include "buildengine/util/stack/stack.h"

#include <gtest/gtest.h>

#include "base/error_stack.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::util::stack {
namespace {

Stack stackOf(std::vector<std::string> frames, int pid = 1, std::vector<std::string> cmdline = {"d"}) {
  Stack s;
  for (const auto& f : frames) {
    auto* fr = s.add_frames();
    fr->set_name(f);
    fr->set_file(f + ".go");
    fr->set_line(1);
  }
  s.set_pid(pid);
  for (const auto& c : cmdline) s.add_cmdline(c);
  return s;
}

std::vector<std::string> names(const Stack& s) {
  std::vector<std::string> out;
  for (const auto& f : s.frames()) out.push_back(f.name());
  return out;
}

TEST(CompressStacks, DropsWhatALongerStackShowsAndCutsSharedOuterFrames) {
  // A [a1 a2 x y z] and B [b1 x y z]: B keeps its innermost shared frame.
  auto got = CompressStacks({stackOf({"b1", "x", "y", "z"}), stackOf({"a1", "a2", "x", "y", "z"})});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(names(got[0]), (std::vector<std::string>{"a1", "a2", "x", "y", "z"}));
  EXPECT_EQ(names(got[1]), (std::vector<std::string>{"b1", "x"}));

  // One shared outer frame cuts nothing.
  got = CompressStacks({stackOf({"a1", "z"}), stackOf({"b1", "z"})});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(names(got[1]), (std::vector<std::string>{"b1", "z"}));

  // The same frames of the same process are one stack; of another process, two.
  EXPECT_EQ(CompressStacks({stackOf({"f", "g"}), stackOf({"f", "g"})}).size(), 1u);
  got = CompressStacks({stackOf({"f", "g"}, 1), stackOf({"f", "g"}, 2)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(names(got[1]), std::vector<std::string>{"f"});
  got = CompressStacks({stackOf({"f", "g"}, 1, {"d"}), stackOf({"f", "g"}, 1, {"e"})});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(CompressStacks({}).empty());
}

TEST(Traces, ChainsAndJoinedErrors) {
  EXPECT_TRUE(Traces(base::Error::New("bare")).empty());
  EXPECT_EQ(Format(base::Error::New("bare"), "%+v"), "bare\n");

  // The first member of a joined error that has stacks gives them; a later one is not looked at.
  base::Error joined = base::Join({base::Error::New("none"), Wrap(base::Error::New("second"), stackOf({"s"}, 2)),
                                   Wrap(base::Error::New("third"), stackOf({"t"}, 3))});
  auto t = Traces(joined);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].pid(), 2);

  // Innermost first.
  base::Error chain = Wrap(base::Wrap(Wrap(base::Error::New("inner"), stackOf({"i1", "i2"}, 5)), "mid"),
                           stackOf({"o"}, 6));
  t = Traces(chain);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].pid(), 5);
  EXPECT_EQ(Format(chain, "%v"), "mid: inner");
  EXPECT_EQ(Format(chain, "%q"), "\"mid: inner\"");
  EXPECT_EQ(Format(chain, "%d"), "");
  EXPECT_EQ(Format(base::Error(), "%+v"), "<nil>");
  EXPECT_EQ(Format(chain, "%+v"),
            "mid: inner\n5  d\ni1\n\ti1.go:1\ni2\n\ti2.go:1\n\n6  d\no\n\to.go:1\n\n");
}

__attribute__((noinline)) base::Error helperThatMakesErrors() {
  Helper();
  return Enable(base::Error::New("made in a helper"));
}

TEST(Enable, AddsALocalStackOnceAndLeavesHelpersOut) {
  base::Error err = Enable(base::Error::New("x"));
  auto t = Traces(err);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].pid(), getpid());
  EXPECT_FALSE(t[0].cmdline().empty());
  // A chain with a local stack already is returned as it is.
  EXPECT_EQ(Enable(err), err);
  // A stack record from elsewhere is no local stack.
  base::Error remote = Wrap(base::Error::New("y"), stackOf({"r"}, 9));
  EXPECT_NE(Enable(remote), remote);
  EXPECT_EQ(Traces(Enable(remote)).size(), 2u);

  auto frames = Traces(helperThatMakesErrors());
  ASSERT_EQ(frames.size(), 1u);
  for (const auto& f : frames[0].frames()) {
    EXPECT_EQ(f.name().find("helperThatMakesErrors"), std::string::npos) << f.name();
  }
}

TEST(Record, WireAndJSONForms) {
  Stack s = stackOf({"main.f"}, 300, {"craftmilld", "--debug"});
  s.set_version("v1");
  auto json = protosupport::MarshalJSON(s);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"frames":[{"Name":"main.f","File":"main.f.go","Line":1}],"cmdline":["craftmilld","--debug"],"pid":300,"version":"v1"})");
  Stack back;
  ASSERT_FALSE(protosupport::Unmarshal(protosupport::Marshal(s), back));
  EXPECT_TRUE(protosupport::Equal(&s, &back));
  EXPECT_EQ(protosupport::Unmarshal(std::string("\x18", 1), back).Message(), "unexpected EOF");
  EXPECT_EQ(protosupport::Unmarshal(std::string("\x1a\x01\x00", 3), back).Message(),
            "proto: wrong wireType = 2 for field Pid");
}

}  // namespace
}  // namespace norvak::buildengine::util::stack
