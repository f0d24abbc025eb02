/*
 * Checks the compose loader against real files in a temporary folder, and the env file parser on
 * plain strings. The fixture's load runs a long chain of options, from the environment and the
 * search for files to the finished Project, and keeps the warnings for the tests to read. Tests
 * that need exact control over environment or profiles build their ProjectOptions themselves.
 * Results are read from the merged YAML tree or from the text written from it.
 */
#include "common/pkg/composeloader/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/env_testing.h"

namespace norvak::composeloader {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so neither the folder nor the collected
// warnings carry over.
class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "norvak-compose-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before a test can
    // call load.
    std::ofstream(dir_ + "/" + rel) << text;
  }
  base::Result<Project> load(std::vector<std::string> files, const std::string& wd) {
    // This option stands first in the list so that warnings from the later ones, such as the file
    // search, are caught too.
    ProjectOption warn = [this](ProjectOptions& o) {
      o.Warn = [this](const std::string& w) { warnings_.push_back(w); };
      return base::Error();
    };
    // WithOsEnv comes before WithDotEnv, which skips names already held, so the process wins over
    // ".env". WithDotEnv in turn comes before WithConfigFileEnv, so a COMPOSE_FILE set in ".env"
    // can count.
    auto o = NewProjectOptions(std::move(files), {warn, WithWorkingDirectory(wd), WithOsEnv(), WithEnvFiles(), WithDotEnv(),
                                                  WithConfigFileEnv(), WithDefaultConfigPath(), WithEnvFiles(),
                                                  WithDotEnv(), WithResolvedPaths(true)});
    if (!o.ok()) return o.error();
    return ProjectFromOptions(*o);
  }
  std::string dir_;
  std::vector<std::string> warnings_;
};

// The search starts two folders below the files. compose.yaml stands before compose.yml in the
// default names, so the latter shows up only in the warning and its service "other" is absent. In
// the merge the later image replaces the earlier one while the port lists are joined, 1 + 1 = 2.
// The project is named after the working folder, not the folder holding the file.
TEST_F(LoaderTest, FindsFileAndOverrideUpwards) {
  write("compose.yaml", "services:\n  web:\n    image: a\n    ports: [\"80:80\"]\n");
  write("compose.yml", "services:\n  other:\n    image: x\n");
  write("compose.override.yml", "services:\n  web:\n    image: b\n    ports: [\"81:81\"]\n");
  fs::create_directories(dir_ + "/sub/deeper");
  auto p = load({}, dir_ + "/sub/deeper");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->ComposeFiles.size(), 2u);
  EXPECT_EQ(p->ComposeFiles[0], dir_ + "/compose.yaml");
  EXPECT_EQ(p->ComposeFiles[1], dir_ + "/compose.override.yml");
  EXPECT_EQ(ScalarOf(p->Services()["web"], "image"), "b");
  EXPECT_EQ(p->Services()["web"]["ports"].size(), 2u);
  EXPECT_FALSE(p->Services()["other"]);
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_NE(warnings_[0].find("Found multiple config files with supported names: "), std::string::npos);
  EXPECT_EQ(warnings_[1], "Using " + dir_ + "/compose.yaml");
  EXPECT_EQ(p->Name, "deeper");
}

// TAG is set in both places and ONLY just in ".env", which shows the precedence and the fallback.
// The name field is interpolated as well: "${ONLY}proj" becomes "dotproj".
TEST_F(LoaderTest, EnvFileInterpolationAndProcessEnvWins) {
  write(".env", "TAG=fromfile\nONLY=dot\n");
  write("compose.yaml", "name: ${ONLY}proj\nservices:\n  web:\n    image: busybox:${TAG}\n");
  platform::testing::ScopedEnv tag;
  tag.Set("TAG", "fromenv");
  auto p = load({dir_ + "/compose.yaml"}, dir_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(ScalarOf(p->Services()["web"], "image"), "busybox:fromenv");
  EXPECT_EQ(p->Name, "dotproj");
}

// The default "none" can only appear if ".env" was skipped, as that file sets TAG to "x". A value
// that is not a boolean must fail the load rather than count as false.
TEST_F(LoaderTest, DisabledEnvFileMustBeABoolean) {
  write(".env", "TAG=x\n");
  write("compose.yaml", "services:\n  web:\n    image: busybox:${TAG:-none}\n");
  {
    // The inner block ends this object's life before the second one sets the same variable.
    platform::testing::ScopedEnv off;
    off.Set("COMPOSE_DISABLE_ENV_FILE", "true");
    auto p = load({dir_ + "/compose.yaml"}, dir_);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(ScalarOf(p->Services()["web"], "image"), "busybox:none");
  }
  platform::testing::ScopedEnv bad;
  bad.Set("COMPOSE_DISABLE_ENV_FILE", "sometimes");
  EXPECT_FALSE(load({dir_ + "/compose.yaml"}, dir_).ok());
}

// A service without profiles is kept whatever is active, so "web" stays, "db" matches and "debug"
// is dropped. The secret's file is never written: its path is made absolute without the file
// having to exist.
TEST_F(LoaderTest, ProfilesAndPathsAndProjectName) {
  write("compose.yaml",
        "services:\n  web:\n    image: a\n  db:\n    image: b\n    profiles: [db]\n  debug:\n    image: c\n"
        "    profiles: [debug]\n    build: ./ctx\nsecrets:\n  s:\n    file: ./s.txt\n");
  auto o = NewProjectOptions({dir_ + "/compose.yaml"},
                             {WithWorkingDirectory(dir_), WithResolvedPaths(true), WithProfiles({"db"})});
  ASSERT_TRUE(o.ok());
  // WithOsEnv is not among the options above, so this entry is put in by hand before the project
  // is loaded.
  o->Environment["COMPOSE_PROJECT_NAME"] = "named";
  auto p = ProjectFromOptions(*o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto names = p->ServiceNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(ScalarOf(p->Model["secrets"]["s"], "file"), dir_ + "/s.txt");
  EXPECT_EQ(p->Name, "named");
  auto text = p->MarshalYAML();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("name: named"), std::string::npos);
}

// Label and environment values are texts: written back, they read as the same texts, while
// the model's other values keep their kinds.
TEST_F(LoaderTest, TextValuesThatLookLikeOtherKindsAreWrittenQuoted) {
  write("compose.yaml",
        "services:\n  web:\n    image: a\n    init: true\n    labels:\n      on: \"true\"\n      n: \"8080\"\n"
        "    environment:\n      FLAG: \"no\"\n      UNSET:\n    ports:\n      - published: 8080\n        target: 80\n");
  auto p = load({}, dir_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto text = p->MarshalYAML();
  ASSERT_TRUE(text.ok());
  YAML::Node back = YAML::Load(*text)["services"]["web"];
  for (const auto& [map, key, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"labels", "on", "true"}, {"labels", "n", "8080"}, {"environment", "FLAG", "no"}}) {
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag shows whether the writer
    // used quotes, which the scalar's text alone would not.
    EXPECT_EQ(back[map][key].Tag(), "!") << map << "." << key << " in\n" << *text;
    EXPECT_EQ(back[map][key].Scalar(), want);
  }
  EXPECT_TRUE(back["environment"]["UNSET"].IsNull()) << *text;
  EXPECT_EQ(back["init"].Tag(), "?") << *text;
  EXPECT_EQ(back["ports"][0]["published"].Tag(), "?") << *text;
}

// The service's own image wins over the one merged in by "<<". The list "A=1", "B=2" has to become
// a mapping before the override is applied, so that B is replaced by name, A survives and C is
// added.
TEST_F(LoaderTest, MergeKeysAndMappingsWrittenAsLists) {
  write("compose.yaml",
        "x-base: &base\n  image: a\n  environment: [\"A=1\", \"B=2\"]\n"
        "services:\n  web:\n    <<: *base\n    image: own\n");
  write("compose.override.yml", "services:\n  web:\n    environment:\n      B: three\n      C: \"4\"\n");
  auto p = load({}, dir_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  YAML::Node web = p->Services()["web"];
  EXPECT_FALSE(web["<<"]);
  EXPECT_EQ(ScalarOf(web, "image"), "own");
  EXPECT_EQ(ScalarOf(web["environment"], "A"), "1");
  EXPECT_EQ(ScalarOf(web["environment"], "B"), "three");
  EXPECT_EQ(ScalarOf(web["environment"], "C"), "4");
}

// The environment is left empty, so NOPE is missing whatever the process has set. In the alias
// case each level holds ten of the one before: a stands for 10 scalars, b for 100, and g for
// 10,000,000, from a text of a few lines.
TEST_F(LoaderTest, BadInput) {
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"not a map", "- a\n", "top-level object must be a mapping"},
      {"no image", "services:\n  web:\n    ports: []\n", "neither an image nor a build context"},
      {"required var", "services:\n  web:\n    image: ${NOPE:?set it}\n", "required variable NOPE is missing a value"},
      {"broken yaml", "services: [\n", "parsing"},
      {"services list", "services:\n  - web\n", "services must be a mapping"},
      {"a service named by a list", "services:\n  ? [web]\n  : {image: x}\n", "mapping keys must be strings"},
      {"a nested key that is a mapping", "services:\n  web:\n    image: x\n    ? {a: b}\n    : c\n",
       "mapping keys must be strings"},
      {"aliases that expand to billions",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nservices: {}\n",
       "too large"},
  };
  for (const Case& c : cases) {
    ProjectOptions o;
    o.WorkingDir = dir_;
    auto p = LoadText(c.text, dir_ + "/compose.yaml", o);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_NE(p.error().Message().find(c.err), std::string::npos) << c.name << ": " << p.error().Message();
  }
}

// B sees A although lookup is empty, because variables read earlier in the text count; its
// backslash and n become a newline. E is present with an empty value, since at would throw for an
// absent key. A line without a name and an unclosed quote are errors.
TEST(EnvFileTest, Forms) {
  auto env = ParseEnvFile("# c\nA=1\nexport B=\"x${A}\\n\"\nC='lit $A' \nD=plain # comment\nE=\n", {});
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->at("A"), "1");
  EXPECT_EQ(env->at("B"), "x1\n");
  EXPECT_EQ(env->at("C"), "lit $A");
  EXPECT_EQ(env->at("D"), "plain");
  EXPECT_EQ(env->at("E"), "");
  EXPECT_FALSE(ParseEnvFile("=x\n").ok());
  EXPECT_FALSE(ParseEnvFile("A=\"open\n").ok());
}

}  // namespace
}  // namespace norvak::composeloader
