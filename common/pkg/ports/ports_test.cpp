/*
 * Runs label values through the parser, checking either the exact bindings or the exact refusal,
 * and then joins accepted bindings back into a label that must parse to the same list.
 */
#include "common/pkg/ports/ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::ports {
namespace {

TEST(ParsePortAnnotation, BindingsAndRefusals) {
  struct Case {
    std::string value;
    std::vector<PortBinding> want;
    std::string bad;  // the piece the refusal quotes
  };
  std::vector<Case> cases = {
      {"127.0.0.1:8080", {{"127.0.0.1", "8080"}}, ""},
      {"[::]:8080,:81,127.0.0.1:", {{"::", "8080"}, {"", "81"}, {"127.0.0.1", ""}}, ""},
      {":", {{"", ""}}, ""},
      {"0.0.0.0:8000-8002", {{"0.0.0.0", "8000-8002"}}, ""},
      {"8080", {}, "8080"},
      {"::1:80", {}, "::1:80"},
      {"[::1:80", {}, "[::1:80"},
      {"a:1,", {}, ""},
      {"", {}, ""},
      {"[::1]]:80", {}, "[::1]]:80"},
  };
  for (const auto& c : cases) {
    auto got = ParsePortAnnotation(c.value);
    // An empty want marks a refusal. That is unambiguous, because an accepted value has at least
    // one binding, even ":".
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Message(), "label \"" + c.bad + "\" has invalid format, should be [<ip>]:[port]");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
    // The text itself need not come back, only the bindings. "::" must regain its brackets here,
    // or "::" with port 8080 would be refused for too many colons.
    std::vector<std::string> back;
    for (const auto& b : *got) back.push_back(JoinHostPort(b.HostIP, b.HostPort));
    auto again = ParsePortAnnotation(base::Join(back, ","));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.want) << "round trip of " << c.value;
  }
}

}  // namespace
}  // namespace norvak::ports
