#include "cli/compose/tables.h"

#include <gtest/gtest.h>

namespace norvak::cli::compose {
namespace {

std::string result(const base::Result<Value>& v) { return v.ok() ? v->dump() : "error: " + v.error().Message(); }

TEST(ComposeTablesTest, InterpolatedValuesAreConvertedByWhereTheyStand) {
  struct Case {
    std::string path, text, want;  // want "text": no conversion at that path
  };
  const std::vector<Case> cases = {
      {"services.web.deploy.replicas", "3", "3"},
      {"services.web.ports.[].published", "-8080", "-8080"},
      {"services.web.ports.[].target", "80x", R"(error: strconv.Atoi: parsing "80x": invalid syntax)"},
      {"services.web.ulimits.nofile", "1024", "1024"},
      {"services.web.ulimits.nofile.soft", "20000", "20000"},
      {"services.web.deploy.update_config.max_failure_ratio", "0.25", "0.25"},
      {"services.web.deploy.rollback_config.max_failure_ratio", "1/4", R"(error: strconv.ParseFloat: parsing "1/4": invalid syntax)"},
      {"services.web.tty", "ON", "true"},
      {"services.web.volumes.[].volume.nocopy", "n", "false"},
      {"networks.back.external", "maybe", "error: invalid boolean: maybe"},
      {"configs.app.external", "Yes", "true"},
      // "*" stands for one key, "[]" only for a list element
      {"services.web.ports.published", "8080", "text"},
      {"services.[].tty", "true", "text"},
      {"services.web.deploy.replicas.extra", "3", "text"},
      {"services.web.image", "3", "text"},
      {"services", "3", "text"},
  };
  for (const Case& c : cases) {
    const Cast* cast = CastFor(c.path);
    EXPECT_EQ(cast ? result((*cast)(c.text)) : "text", c.want) << c.path;
  }
}

TEST(ComposeTablesTest, SchemaFormats) {
  struct Case {
    std::string format;
    Value value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ports", "8080:80/tcp", true},  {"ports", "127.0.0.1:8080:80", true}, {"ports", "3000-3005", true},
      {"ports", 8080, true},           {"ports", "http", false},             {"ports", "80:80/xyz", false},
      {"ports", true, false},          {"duration", "1m30s", true},          {"duration", "90", false},
      {"duration", 90, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCheckers().at(c.format)(c.value), c.ok) << c.format << " " << c.value.dump();
  }
}

TEST(ComposeTablesTest, TheInterpolationPatternNamesWhatFollowsTheDollar) {
  const base::Regexp& re = DefaultPattern();
  auto group = [&](const std::vector<std::string>& m, const std::string& name) {
    for (size_t i = 0; i < re.SubexpNames().size(); ++i) {
      if (re.SubexpNames()[i] == name) return m.at(i);
    }
    return std::string("no group");
  };
  struct Case {
    std::string text, group, want;
  };
  const std::vector<Case> cases = {
      {"a $$ b", "escaped", "$"},
      {"$HOME/x", "named", "HOME"},
      {"${Tag:-latest}", "braced", "Tag:-latest"},
      {"${NEED?must be set}", "braced", "NEED?must be set"},
      {"${9lives}", "invalid", ""},
  };
  for (const Case& c : cases) {
    auto m = re.FindStringSubmatch(c.text);
    ASSERT_FALSE(m.empty()) << c.text;
    EXPECT_EQ(group(m, c.group), c.want) << c.text;
  }
  EXPECT_TRUE(re.FindStringSubmatch("no dollar").empty());
}

}  // namespace
}  // namespace norvak::cli::compose
