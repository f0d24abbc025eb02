#include "worktable/pkg/linguist/linguist.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/linguist/linguist_testing.h"

namespace norvak::worktable::linguist {
namespace {

namespace fs = std::filesystem;

TEST(MainLanguageTest, TheLargestShareWinsAndBuildFilesDoNotCount) {
  struct {
    const char* out;
    const char* want;  // the language, or the error
    bool ok;
  } cases[] = {
      {R"({"Go":{"size":60,"percentage":"60.00"},"Shell":{"size":40,"percentage":"40.00"}})", "Go", true},
      {R"({"Shell":{"size":90,"percentage":"90.00"},"Java":{"size":5,"percentage":"5.00"},"C":{"size":5,"percentage":"4.99"}})",
       "Java", true},
      {R"({"Norvakfile":{"size":1,"percentage":"50"},"Shell":{"size":1,"percentage":"50"}})", "no languages detected", false},
      {R"({})", "no languages detected", false},
      {R"({"Go":{"size":1,"percentage":"lots"}})", "strconv.ParseFloat: parsing \"lots\": invalid syntax", false},
  };
  for (const auto& c : cases) {
    auto got = MainLanguage(c.out);
    ASSERT_EQ(got.ok(), c.ok) << c.out;
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.out;
  }
  EXPECT_FALSE(MainLanguage("not json"));
}

// The tool's stand-in image over volumes of the engine, whose command line is podman's on a
// service of the test's own.
class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine on this machine";
    auto started = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    engine_ = std::move(*started);
    ASSERT_TRUE(engine_->ImportBusybox().ok());
    ASSERT_FALSE(testing::ImportDetectionImage(*engine_, NORVAK_LINGUIST_SCRIPT, kTestImage));
    // The engine's command line as worktable runs it: by name, from a folder of the search path.
    cli_ = engine_->Dir() + "/norvak";
    ASSERT_FALSE(engine_->WriteCommandLine(cli_));
  }

  void fill(const std::string& volume, const std::string& script) {
    ASSERT_TRUE(engine_->Run({"run", "--rm", "-v", volume + ":/v", "localhost/busybox:latest", "sh", "-c", script}).ok());
  }

  static constexpr const char* kTestImage = "localhost/linguist:7.20.0";
  std::unique_ptr<engineclient::enginetest::Engine> engine_;
  std::string cli_;
};

TEST_F(DetectionTest, TheToolRunsOverTheVolumeAndItsMainLanguageIsFoundOrItsFailureReported) {
  fill("repo-go", "mkdir /v/cmd && for i in 1 2 3; do echo 'package main // some go code here' >> /v/cmd/main.go; done; "
                  "echo 'echo hi' > /v/run.sh; echo 'all:' > /v/Makefile");
  fill("repo-build", "echo 'FROM x' > /v/Norvakfile; echo 'echo hi' > /v/run.sh");
  progress::MemoryLogger logger;
  // Under make (ctest run from `make test VAR=value`) the environment holds a text that is no
  // shell word; the engine's command line must run all the same.
  ::setenv("MAKEOVERRIDES", "${-*-command-variables-*-}", 1);
  // The usage event of the context learns the language.
  auto ctx = analytics::WithEvent(base::Context::Background(), analytics::NewEvent());
  auto lang = GetRepositoryLanguage(ctx, "repo-go", logger, {cli_, kTestImage});
  ::unsetenv("MAKEOVERRIDES");
  ASSERT_TRUE(lang.ok()) << lang.error().Message();
  EXPECT_EQ(*lang, "Go");
  EXPECT_EQ((*analytics::CurrentEvent(ctx))->DetectedLanguage, "Go");
  EXPECT_EQ(logger.lines, "Detecting main repo language...\n");
  auto none = GetRepositoryLanguage(ctx, "repo-build", logger, {cli_, kTestImage});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no languages detected");
  EXPECT_EQ((*analytics::CurrentEvent(ctx))->DetectedLanguage, "");
  // A tool that cannot run is an error that carries what the engine said about it.
  struct {
    const char* image;
    const char* said;
  } broken[] = {
      {"localhost/no-such-tool:1", "no-such-tool"},
      {"localhost/busybox:latest", "--json"},  // an image whose entry point is not the tool
  };
  for (const auto& b : broken) {
    logger.lines.clear();
    auto failed = GetRepositoryLanguage(base::Context::Background(), "repo-go", logger, {cli_, b.image});
    ASSERT_FALSE(failed.ok()) << b.image;
    EXPECT_TRUE(base::HasPrefix(failed.error().Message(), "exit status ")) << failed.error().Message();
    EXPECT_NE(failed.error().Message().find(b.said), std::string::npos) << failed.error().Message();
    EXPECT_NE(base::As<base::ExitError>(failed.error()), nullptr) << b.image;
    EXPECT_TRUE(base::HasSuffix(logger.lines, "Detecting main repo language...\n")) << logger.lines;
  }
}

}  // namespace
}  // namespace norvak::worktable::linguist
