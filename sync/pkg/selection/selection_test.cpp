#include "sync/pkg/selection/selection.h"

#include <gtest/gtest.h>

namespace norvak::sync::selection {
namespace {

TEST(Selections, Validity) {
  Selection s;
  EXPECT_EQ(EnsureValid(&s).Message(), "no selection mechanisms present");
  s.set_all(true);
  EXPECT_FALSE(EnsureValid(&s));
  s.set_labelselector("a=b");
  EXPECT_EQ(EnsureValid(&s).Message(), "multiple selection mechanisms present");
  Selection specs;
  specs.add_specifications("one");
  specs.add_specifications("");
  EXPECT_EQ(EnsureValid(&specs).Message(), "empty specification");
  EXPECT_EQ(EnsureValid(nullptr).Message(), "nil selection");
}

TEST(Selections, Names) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", ""},
      {"web-1", ""},
      {"\xce\xb1\xce\xb2\xce\xb3-\xd9\xa3", ""},  // Greek letters, an Arabic-Indic digit
      {"1web", "name does not start with Unicode letter"},
      {"-web", "name does not start with Unicode letter"},
      {"a_b", "invalid name character at index 1: '_'"},
      {"ab\xc3\xa9.", "invalid name character at index 4: '.'"},
      {"defaults", "\"defaults\" is disallowed as a name"},
      {"abcdef01-2345-6789-abcd-ef0123456789", "name must not be a UUID"},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", "name must not be a UUID"},
      {"0bcdef01-2345-6789-abcd-ef0123456789", "name does not start with Unicode letter"},
      {"abcdef0123456789abcdef0123456789", ""},
  };
  for (const auto& c : cases) {
    auto err = EnsureNameValid(c.name);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(Selections, LabelsAndSelectors) {
  for (const std::string& ok : {std::string("app"), std::string("example.com/app"), std::string("a.b_c-d"),
                                std::string(63, 'x')})
    EXPECT_FALSE(EnsureLabelKeyValid(ok)) << ok;
  for (const char* bad : {"", "-app", "Example.com/app", "a/b/c", "/app", "app/"})
    EXPECT_TRUE(EnsureLabelKeyValid(bad)) << bad;
  EXPECT_TRUE(EnsureLabelKeyValid(std::string(64, 'x')));
  EXPECT_FALSE(EnsureLabelValueValid(""));
  EXPECT_TRUE(EnsureLabelValueValid("a b"));
  EXPECT_TRUE(EnsureLabelValueValid(std::string(64, 'v')));

  struct Case {
    std::string selector;
    Labels labels;
    bool want;
  } cases[] = {
      {"", {}, true},
      {"app=web", {{"app", "web"}}, true},
      {"app==web", {{"app", "db"}}, false},
      {"app!=web", {}, true},
      {"app!=web", {{"app", "web"}}, false},
      {"tier in (front, back),app", {{"tier", "back"}, {"app", "x"}}, true},
      {"tier in (front,back),app", {{"tier", "back"}}, false},
      {"tier notin (front,back)", {{"tier", "mid"}}, true},
      {"tier notin (front,back)", {}, true},
      {"!app", {{"app", "x"}}, false},
      {"!app", {}, true},
  };
  for (const auto& c : cases) {
    auto s = ParseLabelSelector(c.selector);
    ASSERT_TRUE(s.ok()) << c.selector << ": " << s.error().Message();
    EXPECT_EQ((*s)->Matches(c.labels), c.want) << c.selector;
  }
  for (const char* bad : {"app=web,", "tier in (a", "tier in a", "app=we b", "tier within (a)", "a=b)"})
    EXPECT_FALSE(ParseLabelSelector(bad).ok()) << bad;
}

}  // namespace
}  // namespace norvak::sync::selection
