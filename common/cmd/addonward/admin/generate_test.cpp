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
#include "platform/env_testing.h"
#include "common/pkg/paths/paths.h"
#include "registry/service/service.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "standins/registry/layout.h"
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
    // The folder exists but stays empty, so dialing the proxy fails whether or not a real desktop
    // runs on the machine.
    fs::create_directories(dir_ / "pipes");
    ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    ::setenv("ProgramData", (dir_ / "ProgramData").c_str(), 1);
    o_.ExtensionsFile = (dir_ / "extensions.txt").string();
    o_.OutputDir = dir_.string();
    // Bypassed by default because nothing listens; the failure test switches the proxy on again to
    // see the refusal.
    o_.NoDesktopProxy = true;
    o_.registry.endpoint = [this](const std::string&) { return reg_->URL(); };
    o_.registry.credentials = ::norvak::registry::service::NewStaticCredentialStore(std::nullopt);
    o_.print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
    // Both printers fill the same list, so a test here cannot tell which of the two a line came
    // through.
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
  // Binary mode keeps "\r\n" exactly as the test wrote it on any platform.
  void input(const std::string& text) { std::ofstream(dir_ / "extensions.txt", std::ios::binary) << text; }
  std::string list() { return Read(dir_ / "extension-marketplace/marketplace.json"); }

  std::unique_ptr<standins::registry::Server> reg_;
  fs::path dir_;
  generateOptions o_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GenerateTest, BuildsTheFolderAndListsRepositoriesWithoutTags) {
  // Mixes what an administrator's file may hold: both line ends, indentation, a blank line, a
  // comment after an entry and a lone '#'. Only two entries remain.
  input("# pinned below\r\n  org/ext:1.0.0 # a comment\r\n\r\norg/missing\n#\n");
  auto err = runGenerate(o_);
  ASSERT_TRUE(err);
  // The count is for org/missing alone; org/ext is still written in full, as the checks below
  // show.
  EXPECT_EQ("failed to fetch 1 extensions", err.Message());
  EXPECT_EQ("{\n  \"extensions\": [\n    \"org/ext\",\n    \"org/missing\"\n  ]\n}", list());
  auto md = ReadLocalMetadata("org/ext", (dir_ / "extension-marketplace").string());
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ("1.0.0", md->metadata.LatestVersion.Tag);
  EXPECT_TRUE(fs::exists(dir_ / "extension-marketplace/last-updated"));
  // Twice because the list file is written before the fetch with tags and after it without.
  EXPECT_THAT(lines_, Contains(HasSubstr("with 2 extensions")).Times(2));

  // Only the named repositories are fetched; the list still names every entry.
  o_.ExtensionRepos = "org/ext:1.0.0";
  // org/missing is not tried this time, so nothing fails and the run succeeds.
  EXPECT_FALSE(runGenerate(o_));
  EXPECT_THAT(list(), HasSubstr("org/missing"));
}

TEST_F(GenerateTest, CommentsOnlyGiveAnEmptyList) {
  input("# nothing yet\n#\n");
  // An empty list is no error.
  EXPECT_FALSE(runGenerate(o_));
  EXPECT_EQ("{\n  \"extensions\": null\n}", list());
  // With nothing to fetch the time of the last update is not written either.
  EXPECT_FALSE(fs::exists(dir_ / "extension-marketplace/last-updated"));
}

TEST_F(GenerateTest, FailuresBeforeAndDuringTheFetch) {
  input("org/ext:1.0.0\norg/other\n");
  o_.NoDesktopProxy = false;
  auto proxy = runGenerate(o_);
  ASSERT_TRUE(proxy);
  EXPECT_THAT(proxy.Message(), HasSubstr("cannot connect to Norvak Desktop proxy (use '--no-desktop-proxy'"));
  // The proxy is tried after the first list write and before the second, so a refusal leaves the
  // tagged list on disk.
  EXPECT_THAT(list(), HasSubstr("\"org/ext:1.0.0\"")) << "the first list write keeps the tags";

  o_.NoDesktopProxy = true;
  // One nanosecond has passed before any request is made.
  o_.Timeout = std::chrono::nanoseconds(1);
  auto late = runGenerate(o_);
  ASSERT_TRUE(late);
  // An expired deadline counts as a failure of each entry, also of org/ext, which the registry
  // holds; it is not reported as a fetch that could not start.
  EXPECT_EQ("failed to fetch 2 extensions", late.Message());

  // Back to zero, meaning no deadline, so that the missing input file is the only cause of the
  // next error.
  o_.Timeout = {};
  o_.ExtensionsFile = (dir_ / "absent.txt").string();
  EXPECT_THAT(runGenerate(o_).Message(), HasSubstr("absent.txt"));
}

// The program as an administrator runs it, against a registry reached at its port, which
// skopeo filled as a publisher's push would: an entry with the registry's address lists every
// platform's size and creation time, the labels and the index's digest, caches the icon and
// keeps the port in the list file.
TEST_F(GenerateTest, TheProgramDescribesWhatSkopeoPushedToARegistryAtItsPort) {
  if (!base::LookPath("skopeo").ok()) GTEST_SKIP() << "skopeo is not installed (scripts/setup installs it)";
  auto icons = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& req) {
    if (req.Target == "/icon.svg") return httpclient::httptest::Reply{.Body = "<svg/>"};
    return httpclient::httptest::Reply{.Status = 404};
  });
  ASSERT_TRUE(icons.ok());
  namespace sr = standins::registry;
  sr::LayoutImage image;
  // The title has spaces around it on purpose: the metadata is expected to hold it trimmed, as
  // "Ported".
  image.labels = {{"org.opencontainers.image.title", " Ported "},
                  {"com.norvak.desktop.extension.icon", (*icons)->URL() + "/icon.svg"},
                  {"com.norvak.extension.categories", "tools"}};
  image.created = "2024-05-06T07:08:09Z";
  std::map<std::string, sr::Layout> pushed;
  for (const char* tag : {"1.0.0", "1.2.0"}) {
    // Each tag gets a different layer, so the two versions differ in digest and a mix-up of tags
    // shows.
    image.layer = std::string("layer of ") + tag;
    auto layout = sr::WriteLayout((dir_ / "layout" / tag).string(), tag, image);
    ASSERT_TRUE(layout.ok()) << layout.error().Message();
    // Both repositories receive both tags. The pinned entry could thus find 1.2.0 too, and ends at
    // 1.0.0 only if its tag is honoured.
    for (const char* repo : {"org/ported", "org/pinned"}) {
      ASSERT_FALSE(sr::SkopeoCopy(*reg_, (dir_ / "skopeo").string(), (dir_ / "layout" / tag).string(), tag,
                                  std::string(repo) + ":" + tag));
    }
    pushed[tag] = *layout;
  }
  // Confirms that the push kept the index byte for byte; the digest comparisons further down rest
  // on this.
  EXPECT_EQ(pushed["1.2.0"].indexDigest, reg_->ManifestDigest("org/ported", "1.2.0"));

  const std::string ported = reg_->Host() + "/org/ported";
  const std::string pinned = reg_->Host() + "/org/pinned";
  // Three entries: one free to take the newest version, one pinned, and one the registry does not
  // have. Each begins with host and port, so the port's colon must not be read as a tag.
  input(ported + "\n" + pinned + ":1.0.0 # pinned\n" + reg_->Host() + "/org/absent\n");
  base::Command addonward(NORVAK_ADDONWARD_PATH, {"generate", "--no-desktop-proxy", "-e", o_.ExtensionsFile,
                                                  "--outputDir", dir_.string()});
  // The program gets exactly these variables and nothing inherited, so the caller's home, proxy or
  // credentials settings cannot change the outcome.
  addonward.Env = std::vector<std::string>{"HOME=" + dir_.string(), "ProgramData=" + (dir_ / "ProgramData").string(),
                                           "NORVAK_PIPE_DIR=" + (dir_ / "pipes").string(), "PATH=/usr/bin:/bin"};
  std::string out, err;
  addonward.Stdout = base::Stdio::Capture(&out);
  addonward.Stderr = base::Stdio::Capture(&err);
  // A non-zero exit is expected here, so the exit code is checked below instead of the returned
  // error.
  addonward.Run().IgnoreError();
  // The absent repository fails alone.
  EXPECT_EQ(1, addonward.ExitCode()) << err;
  EXPECT_THAT(err, HasSubstr("Error: failed to fetch 1 extensions"));
  EXPECT_THAT(err, HasSubstr("2 out of 3 extensions updated"));
  // The tag of the pinned entry is gone and the absent repository is still listed.
  EXPECT_EQ(base::Sprintf("{\n  \"extensions\": [\n    \"%s\",\n    \"%s\",\n    \"%s/org/absent\"\n  ]\n}",
                          ported, pinned, reg_->Host()),
            list());
  auto md = ReadLocalMetadata(ported, (dir_ / "extension-marketplace").string());
  ASSERT_TRUE(md.ok()) << md.error().Message() << err;
  const auto& v = md->metadata.LatestVersion;
  // Of 1.0.0 and 1.2.0 the higher version is the latest.
  EXPECT_EQ("1.2.0", v.Tag);
  EXPECT_EQ(pushed[v.Tag].indexDigest, v.ManifestListDigest);
  auto pinnedMd = ReadLocalMetadata(pinned, (dir_ / "extension-marketplace").string());
  ASSERT_TRUE(pinnedMd.ok()) << pinnedMd.error().Message() << err;
  EXPECT_EQ("1.0.0", pinnedMd->metadata.LatestVersion.Tag);
  EXPECT_EQ(pushed["1.0.0"].indexDigest, pinnedMd->metadata.LatestVersion.ManifestListDigest);
  // Asserted, not just expected, because the first platform is indexed below.
  ASSERT_EQ(2u, v.Platforms.size());
  for (const auto& p : v.Platforms) {
    EXPECT_EQ("linux", p.OS);
    // The size is looked up by architecture, so platforms whose sizes were swapped would fail if
    // their layers differ.
    EXPECT_EQ(pushed[v.Tag].layerSizes.at(p.Arch), p.Size) << p.Arch;
    EXPECT_EQ("2024-05-06T07:08:09Z", base::FormatRFC3339(*p.Created.t));
  }
  EXPECT_EQ("amd64", v.Platforms[0].Arch);
  EXPECT_EQ("Ported", v.Labels.at("org.opencontainers.image.title"));
  // Both slashes of "host:port/org/ported" become underscores while the port's colon stays.
  const std::string key = reg_->Host() + "_org_ported";
  // The label points to the default folder under ProgramData although the file was written below
  // the output folder, where the next check finds it.
  EXPECT_EQ("file://" + (dir_ / "ProgramData/NorvakDesktop/extension-marketplace").string() + "/" + key +
                "/127_0_0_1/icon.svg",
            v.Labels.at("com.norvak.desktop.extension.icon"));
  EXPECT_EQ("<svg/>", Read(dir_ / "extension-marketplace" / key / "127_0_0_1/icon.svg"));
  EXPECT_EQ(std::vector<std::string>{"tools"}, md->metadata.Categories.value_or(std::vector<std::string>{}));
  (*icons)->Close();
}

}  // namespace
}  // namespace norvak::addonward::admin

namespace norvak::addonward::admin {
namespace {

// The program's bash completion, loaded into a real bash the way a user loads it, completes
// what a user types; the completion command itself stays out of the help.
TEST(CompletionTest, BashCompletesTheProgramsCommandsFlagsAndFiles) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("extensions.txt")) << "";
  // Each case: the words after the program's name, the last one being typed; the candidates.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ge", "generate\n"},
      {"''", "init\ngenerate\napply\n"},
      {"generate --ti", "--timeout\n"},
      {"generate -e ext", "extensions.txt\n"},  // a flag's value: the folder's files
      {"nosuch ''", "\n"},
  };
  // After bash -c the argument following the script becomes $0, here the program's path. The
  // helper c puts it in front of the typed words, so COMP_CWORD=$# is the index of the last word:
  // for "generate --ti" it is 2, the position of "--ti". Exit status 9 marks a completion script
  // that did not load.
  std::string script =
      "source <(\"$0\" completion bash) || exit 9\n"
      "c() { COMP_WORDS=(\"$0\" \"$@\"); COMP_CWORD=$#; __addonward_complete; printf '%s\\n' \"${COMPREPLY[@]}\"; echo --; }\n";
  std::string want;
  for (const auto& [words, candidates] : cases) {
    // The words are pasted in unquoted for bash to split, and '' turns into an empty last word, as
    // after typing a space.
    script += "c " + words + "\n";
    // The "--" line closes each case. Without candidates printf still prints one empty line, hence
    // the "\n" expected for "nosuch".
    want += candidates + "--\n";
  }
  base::Command bash("bash", {"-c", script, NORVAK_ADDONWARD_PATH});
  // File completion looks in the current folder, which holds only extensions.txt.
  bash.Dir = dir.path();
  auto [got, bashErr] = bash.Output();
  ASSERT_FALSE(bashErr) << bashErr.Message();
  EXPECT_EQ(got, want);

  base::Command help(NORVAK_ADDONWARD_PATH, {"--help"});
  auto [out, err] = help.Output();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("generate"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("completion")));
}

}  // namespace
}  // namespace norvak::addonward::admin
