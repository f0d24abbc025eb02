/*
 * Runs the template functions through their maps, as a template would, with arguments and results
 * written as JSON. A table of cases covers results and error texts in one comparison, because the
 * helper turns either outcome into a string. The remaining tests cover what the table cannot
 * express and compare the header map with the basic one.
 */
#include "cli/templates/templates.h"

#include <cmath>

#include <gtest/gtest.h>

namespace norvak::cli::templates {
namespace {

struct Call {
  std::string func;
  std::string args;  // a JSON array
  std::string want;  // the result as JSON, or the error's text after "error: "
};

std::string call(const FuncMap& funcs, const Call& c) {
  auto it = funcs.find(c.func);
  if (it == funcs.end()) return "no function";
  std::vector<Value> args;
  // The range-for keeps the parsed temporary array alive until the loop ends.
  for (const Value& a : Value::parse(c.args)) args.push_back(a);
  auto got = it->second(args);
  if (!got.ok()) return "error: " + got.error().Message();
  // Dumping as JSON keeps the type visible: a text comes back in quotes, so the result of json,
  // itself a text, shows its inner quotes escaped.
  return got->dump();
}

TEST(TemplatesTest, BasicFunctions) {
  const std::vector<Call> cases = {
      // json: no HTML escaping, no trailing white space, any value
      {"json", R"([{"b":"<a&b>","a":[1,2]}])", R"("{\"a\":[1,2],\"b\":\"<a&b>\"}")"},
      {"json", R"(["x"])", R"("\"x\"")"},
      {"json", R"([null])", R"("null")"},
      {"split", R"(["a,b,,c", ","])", R"(["a","b","","c"])"},
      {"split", R"(["", ","])", R"([""])"},
      {"join", R"([["a","b","c"], ", "])", R"("a, b, c")"},
      {"join", R"([[], "-"])", R"("")"},
      {"title", R"(["hello wide-world_x o'neil"])", R"("Hello Wide-World_x O'Neil")"},
      {"title", R"(["élan vital"])", R"("Élan Vital")"},
      {"lower", R"(["MiXeD ÄÖ"])", R"("mixed äö")"},
      {"upper", R"(["MiXeD äö"])", R"("MIXED ÄÖ")"},
      {"pad", R"(["x", 2, 1])", R"("  x ")"},
      {"pad", R"(["", 2, 1])", R"("")"},
      {"truncate", R"(["abcdef", 3])", R"("abc")"},
      {"truncate", R"(["abc", 3])", R"("abc")"},
      {"truncate", R"(["abc", 10])", R"("abc")"},
      // what a template gets wrong is an error of the rendering, never a crash
      {"pad", R"(["x", 2])", "error: wrong number of args for pad: want 3 got 2"},
      {"truncate", R"([3, 3])", "error: wrong type for value in truncate; expected string; got number"},
      {"join", R"(["a", ","])", "error: wrong type for value in join; expected []string; got string"},
      {"join", R"([["a", 1], ","])", "error: wrong type for value in join; expected string; got number"},
  };
  for (const Call& c : cases) {
    // The function and its arguments are appended so that a failing row can be told from the
    // others.
    EXPECT_EQ(call(BasicFunctions(), c), c.want) << c.func << " " << c.args;
  }
}

TEST(TemplatesTest, AValueWithoutAJSONFormFailsTheRendering) {
  // NaN cannot be written in a JSON argument list, so this value is built directly and does not go
  // through call.
  auto got = BasicFunctions().at("json")({Value(std::nan(""))});
  EXPECT_FALSE(got.ok());
}

TEST(TemplatesTest, HeaderFunctionsShowTheColumnNamesAsWritten) {
  for (const auto& [name, fn] : BasicFunctions()) {
    // pad is the one basic function without a header counterpart; a new basic function missing
    // from the header map fails below.
    if (name == "pad") {
      EXPECT_FALSE(HeaderFunctions().contains(name));
      continue;
    }
    SCOPED_TRACE(name);
    ASSERT_TRUE(HeaderFunctions().contains(name));
    // The same three arguments go to functions that normally take one or two, which shows that the
    // header versions ignore count and types.
    auto got = HeaderFunctions().at(name)({Value("CONTAINER ID"), Value(","), Value(2)});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Value("CONTAINER ID"));
  }
  // Without a first argument there is nothing to hand back, so this is an error.
  EXPECT_FALSE(HeaderFunctions().at("upper")({}).ok());
  EXPECT_EQ(FormatterNames(), std::set<std::string>{"FullHeader"});
}

}  // namespace
}  // namespace norvak::cli::templates
