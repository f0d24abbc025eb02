#include "common/cmd/addonward/admin/generate.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/addonward/admin/admin_testing.h"

#include "base/format.h"
#include "common/cmd/addonward/admin/folder.h"
#include "common/pkg/paths/paths.h"
#include "registry/service/service.h"
#include "standins/registry/registry.h"

namespace norvak::addonward::admin {
namespace {

namespace fs = std::filesystem;
namespace rr = ::norvak::registry::remote;
using ::testing::Contains;
using ::testing::HasSubstr;

using testing::Read;

// A working folder, a registry stand-in holding org/ext 1.0.0 for linux/amd64 and arm64, and a
// pipe folder of the test's own in which no desktop proxy listens.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Init(paths::ModeHost);
    auto r = standins::registry::Server::Start();
    ASSERT_TRUE(r.ok());
    reg_ = std::move(*r);
    char tmpl[] = "/tmp/addonward-generate-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ / "pipes");
    ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    ::setenv("ProgramData", (dir_ / "ProgramData").c_str(), 1);
    o_.ExtensionsFile = (dir_ / "extensions.txt").string();
    o_.OutputDir = dir_.string();
    o_.NoDesktopProxy = true;
    o_.registry.endpoint = [this](const std::string&) { return reg_->URL(); };
    o_.registry.credentials = ::norvak::registry::service::NewStaticCredentialStore(std::nullopt);
    o_.print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
    o_.printOut = o_.print;

    testing::PushImage(*reg_, "org/ext", "1.0.0", R"({"title":"ext"})");
  }
  void TearDown() override {
    ::unsetenv("NORVAK_PIPE_DIR");
    ::unsetenv("ProgramData");
    reg_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void input(const std::string& text) { std::ofstream(dir_ / "extensions.txt", std::ios::binary) << text; }
  std::string list() { return Read(dir_ / "extension-marketplace/marketplace.json"); }

  std::unique_ptr<standins::registry::Server> reg_;
  fs::path dir_;
  generateOptions o_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GenerateTest, BuildsTheFolderAndListsRepositoriesWithoutTags) {
  input("# pinned below\r\n  org/ext:1.0.0 # a comment\r\n\r\norg/missing\n#\n");
  auto err = runGenerate(o_);
  ASSERT_TRUE(err);
  EXPECT_EQ("failed to fetch 1 extensions", err.Message());
  EXPECT_EQ("{\n  \"extensions\": [\n    \"org/ext\",\n    \"org/missing\"\n  ]\n}", list());
  auto md = ReadLocalMetadata("org/ext", (dir_ / "extension-marketplace").string());
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ("1.0.0", md->metadata.LatestVersion.Tag);
  EXPECT_TRUE(fs::exists(dir_ / "extension-marketplace/last-updated"));
  EXPECT_THAT(lines_, Contains(HasSubstr("with 2 extensions")).Times(2));

  // Only the named repositories are fetched; the list still names every entry.
  o_.ExtensionRepos = "org/ext:1.0.0";
  EXPECT_FALSE(runGenerate(o_));
  EXPECT_THAT(list(), HasSubstr("org/missing"));
}

TEST_F(GenerateTest, CommentsOnlyGiveAnEmptyList) {
  input("# nothing yet\n#\n");
  EXPECT_FALSE(runGenerate(o_));
  EXPECT_EQ("{\n  \"extensions\": null\n}", list());
  EXPECT_FALSE(fs::exists(dir_ / "extension-marketplace/last-updated"));
}

TEST_F(GenerateTest, FailuresBeforeAndDuringTheFetch) {
  input("org/ext:1.0.0\norg/other\n");
  o_.NoDesktopProxy = false;
  auto proxy = runGenerate(o_);
  ASSERT_TRUE(proxy);
  EXPECT_THAT(proxy.Message(), HasSubstr("cannot connect to Norvak Desktop proxy (use '--no-desktop-proxy'"));
  EXPECT_THAT(list(), HasSubstr("\"org/ext:1.0.0\"")) << "the first list write keeps the tags";

  o_.NoDesktopProxy = true;
  o_.Timeout = std::chrono::nanoseconds(1);
  auto late = runGenerate(o_);
  ASSERT_TRUE(late);
  EXPECT_EQ("failed to fetch 2 extensions", late.Message());

  o_.Timeout = {};
  o_.ExtensionsFile = (dir_ / "absent.txt").string();
  EXPECT_THAT(runGenerate(o_).Message(), HasSubstr("absent.txt"));
}

}  // namespace
}  // namespace norvak::addonward::admin
