/*
 * Tests address building, entry validation, digest checks, the manifest fetcher, the HTTP
 * downloader and the JSON keys of the records. The fetcher tests use the real HTTP downloader
 * against a loopback server: LoopbackDownloader notes the address the fetcher asked for, then
 * sends only its path to that server. A test can so check both the product address and the decoded
 * answer without leaving the machine. FetcherTest holds the settings and version stubs, whose
 * results a test changes between calls to reach the next outcome.
 */
#include "common/pkg/backend/modules/modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "base/json.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/backend/modules/manifest_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::backend::modules {
namespace {

namespace httptest = httpclient::httptest;
using Bodies = std::map<std::string, std::string>;

// Validate looks only at a digest's form, so 64 repeated hex letters will do; two different values
// are needed to show a mismatch.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// A loopback HTTP server: answers with the body registered for the path (404 otherwise); the
// path "/hang" gets no answer until its client goes or the server stops.
class TestServer {
 public:
  explicit TestServer(Bodies bodies) {
    // The handler takes the map over, so the bodies live as long as the handler that looks them
    // up.
    auto s = httptest::Server::Start([bodies = std::move(bodies)](const httptest::RecordedRequest& req) {
      httptest::Reply reply;
      if (req.Target == "/hang") {
        reply.Raw = [](netconn::Conn& conn) {
          char b;
          conn.Read(&b, 1).IgnoreError();  // returns once either side closes
        };
        return reply;
      }
      auto it = bodies.find(req.Target);
      reply.Status = it == bodies.end() ? 404 : 200;
      reply.Body = it == bodies.end() ? "no such file" : it->second;
      return reply;
    });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string Base() const { return server_->URL(); }
  // Includes requests that are still waiting for an answer. The cancellation test depends on this,
  // as it polls from a second thread while "/hang" is open.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.Target);
    return out;
  }

 private:
  std::unique_ptr<httptest::Server> server_;
};

// Counts its calls so that a test can show the settings were not read. The default result selects
// the production site, and a test may put an error in its place.
struct FixedSettings : SettingsAccessor {
  base::Result<Settings> result = Settings{};
  int calls = 0;
  base::Result<Settings> GetSettings(const base::Context&) override {
    ++calls;
    return result;
  }
};

// The default version leads to "/modules/4.40/modules.json", the path that the fetcher tests
// register on their servers.
struct FixedVersion : VersionLoader {
  base::Result<std::string> result = std::string("4.40.0");
  base::Result<std::string> Load() override { return result; }
};

// Sends the manifest address's path to the loopback server through the real HTTP downloader.
struct LoopbackDownloader : Downloader {
  // Must be set from the server's Base() before a fetch, because the host of the requested address
  // is dropped and this one takes its place.
  std::string base;
  std::vector<std::string> asked;
  base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& address) override {
    // Noted before parsing, so an address that fails to parse is recorded too.
    asked.push_back(address);
    // The member named base does not hide the namespace here, since the lookup of a name before
    // "::" considers only namespaces, types and templates.
    auto url = base::ParseURL(address);
    if (!url.ok()) return url.error();
    return NewHTTPDownloader()->DownloadFile(ctx, base + url->Path);
  }
};

std::string ModuleJSON(std::string name, std::string image, std::string version, std::string digest) {
  // %q adds the quotes around each value. Keys left out, such as "label" and "type", do not make
  // decoding fail.
  return base::Sprintf(R"({"name":%q,"version":%q,"source":{"image":%q,"digest":%q}})", name, version, image, digest);
}

// Keeps the order of the modules, so ElementsAre checks both which entries survived and how they
// are ordered.
std::vector<std::string> Names(const std::vector<Module>& mods) {
  std::vector<std::string> out;
  for (auto& m : mods) out.push_back(m.Name);
  return out;
}

TEST(GetManifestURL, TakesMajorMinor) {
  struct Case {
    std::string version;
    bool nightly;
    std::string want;  // "" for an error
  } cases[] = {
      {"4.40.0", false, "https://desktop.norvak.com/modules/4.40/modules.json"},
      {"4.40.0-beta.1", false, "https://desktop.norvak.com/modules/4.40/modules.json"},
      {"12.3.7", true, "https://desktop-stage.norvak.com/modules/12.3/modules.json"},
      {"1", false, ""},
      {"4.40", false, ""},
  };
  for (const auto& c : cases) {
    auto got = GetManifestURL(c.version, c.nightly);
    // An empty want selects the error branch, which also checks that the message quotes the
    // refused version.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.version;
      EXPECT_THAT(got.error().Message(), testing::HasSubstr(base::Quote(c.version)));
    } else {
      ASSERT_TRUE(got.ok()) << c.version;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The short forms "v1" and "v1.2" pass, but a pre-release needs all three numbers, so "v1.2-rc.1"
// fails. Leading zeros fail both in "v01.2.3" and in the numeric pre-release of "v1.2.3-01".
TEST(Validate, VersionsNamespaceAndDigest) {
  struct Case {
    std::string image, version, digest, wantErr;
  } cases[] = {
      {"norvak/x", "v1", kDigestA, ""},
      {"norvak/x", "v1.2", kDigestA, ""},
      {"norvak/x", "v1.2.3", kDigestA, ""},
      {"norvak/x", "v1.2.3-rc.1", kDigestA, ""},
      {"norvak/x", "v1.2.3+build.5", kDigestA, ""},
      {"norvak/x", "v1.2.3-rc.1+b", kDigestA, ""},
      {"norvak/x@" + kDigestA, "v1.0.0", kDigestA, ""},
      {"norvak/x", "1.2.3", kDigestA, R"(invalid version "1.2.3")"},
      {"norvak/x", "v01.2.3", kDigestA, R"(invalid version "v01.2.3")"},
      {"norvak/x", "v1.2-rc.1", kDigestA, R"(invalid version "v1.2-rc.1")"},
      {"norvak/x", "v1.2.3-01", kDigestA, R"(invalid version "v1.2.3-01")"},
      {"norvak/x", "", kDigestA, R"(invalid version "")"},
      {"other/x", "v1", kDigestA, "image 'other/x' is not from the 'norvak' namespace"},
      {"norvak/x", "v1", "", R"(invalid digest "")"},
      {"norvak/x", "v1", "sha256:abc", R"(invalid digest "sha256:abc")"},
      {"norvak/x@" + kDigestB, "v1", kDigestA, "image 'norvak/x@" + kDigestB + "' does not match digest " + kDigestA},
  };
  for (const auto& c : cases) {
    Module m;
    m.Name = "m";
    m.Source.Image = c.image;
    m.Version = c.version;
    m.Source.Digest = c.digest;
    auto err = Validate(m);
    // Success becomes an empty string, so one comparison covers both the passing rows and the
    // exact error texts.
    EXPECT_EQ(err ? err.Message() : "", c.wantErr) << c.image << " " << c.version << " " << c.digest;
  }
}

TEST(VerifyDigest, AcceptsOnlyTheManifestDigest) {
  Module m;
  m.Name = "scan";
  // sha256("abc")
  m.Source.Digest = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // An error converts to true when it holds a failure, so false means that the content matched.
  EXPECT_FALSE(VerifyDigest(m, "abc"));
  auto err = VerifyDigest(m, "abd");
  ASSERT_TRUE(err);
  // StartsWith stops after the manifest's digest, so the computed digest at the end of the message
  // is not compared.
  EXPECT_THAT(err.Message(), testing::StartsWith("digest mismatch for module 'scan': manifest has " + m.Source.Digest));
}

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() {
    logger::testing::CapturedLog::Get();
    folders.env().Set("USERPROFILE", folders.root());
    // Cleared so that a value set on the machine running the tests cannot leak into them.
    folders.env().Unset("STAGE_NAME");
  }
  // Each call builds a new fetcher over the same shared stubs, so a later change to
  // settings->result or version->result also reaches fetchers made earlier.
  ManifestFetcher Fetcher() { return NewManifestFetcher(settings, version, remote, local); }

  platform::testing::ScopedFolders folders;
  std::shared_ptr<FixedSettings> settings = std::make_shared<FixedSettings>();
  std::shared_ptr<FixedVersion> version = std::make_shared<FixedVersion>();
  std::shared_ptr<LoopbackDownloader> remote = std::make_shared<LoopbackDownloader>();
  std::shared_ptr<Downloader> local = NewFileDownloader();
};

// Four entries go in and two come out: "second" fails on its namespace and "unpinned" on its empty
// digest, which puts "third" at index 1.
TEST_F(FetcherTest, DropsInvalidModulesInOrder) {
  // Manifest has no JSON tags. This test writes the key as "modules" and others write "Modules",
  // and both must decode into the same field.
  std::string manifest = R"({"modules":[)" + ModuleJSON("first", "norvak/a", "v1.0.0", kDigestA) + "," +
                         ModuleJSON("second", "other/x", "v1.0.0", kDigestA) + "," +
                         ModuleJSON("third", "norvak/c", "v2", kDigestB) + "," +
                         ModuleJSON("unpinned", "norvak/d", "v2", "") + "]}";
  TestServer server(Bodies{{"/modules/4.40/modules.json", manifest}});
  remote->base = server.Base();
  auto got = Fetcher().Get(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(Names(*got), testing::ElementsAre("first", "third"));
  EXPECT_EQ((*got)[1].Source.Digest, kDigestB);
  EXPECT_THAT(remote->asked, testing::ElementsAre("https://desktop.norvak.com/modules/4.40/modules.json"));
  EXPECT_THAT(logger::testing::CapturedLog::Get().Matching("skipping invalid module"),
              testing::ElementsAre("skipping invalid module 'second': image 'other/x' is not from the 'norvak' namespace",
                                   "skipping invalid module 'unpinned': invalid digest \"\""));
  EXPECT_EQ(logger::testing::CapturedLog::Get().Matching("fetching manifest from https://desktop.norvak.com/modules/4.40/").size(), 1u);
}

TEST_F(FetcherTest, NightlyUsesStagingSite) {
  settings->result = Settings{.UseNightlyBuildUpdates = true};
  TestServer server(Bodies{{"/modules/4.40/modules.json", R"({"Modules":[]})"}});
  remote->base = server.Base();
  auto got = Fetcher().Get(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // The path on the loopback server is the same for either site, so only the recorded address
  // shows that staging was chosen.
  EXPECT_THAT(remote->asked, testing::ElementsAre("https://desktop-stage.norvak.com/modules/4.40/modules.json"));
}

// Moves the failure from step to step: first decoding, then the settings, then the version, and
// last a 404 from the server.
TEST_F(FetcherTest, FailuresEndGet) {
  TestServer server(Bodies{{"/modules/4.40/modules.json", "{not json"}});
  remote->base = server.Base();
  EXPECT_TRUE(Fetcher().Get(base::Context::Background()).error());  // decoding

  settings->result = base::Error::New("settings unreadable");
  EXPECT_EQ(Fetcher().Get(base::Context::Background()).error().Message(), "settings unreadable");

  // Restored first because loadRemoteFile reads the settings before the version, and their error
  // would hide the one wanted next.
  settings->result = Settings{};
  // Loading this version succeeds; it is GetManifestURL that refuses it.
  version->result = std::string("1");
  auto dev = Fetcher().Get(base::Context::Background());
  EXPECT_THAT(dev.error().Message(), testing::HasSubstr(R"("1")"));

  version->result = std::string("9.9.0");  // the server has no manifest for 9.9
  auto missing = Fetcher().Get(base::Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), testing::HasSubstr("404 Not Found"));
}

TEST_F(FetcherTest, TestStageReadsHomeManifestOnlyWhenEnabled) {
  std::filesystem::create_directories(folders.root() + "/.norvak/modules");
  std::ofstream(folders.root() + "/.norvak/modules/test-modules.json")
      << R"({"Modules":[)" << ModuleJSON("local", "norvak/l", "v1.0.0", kDigestA) << "]}";
  TestServer server(Bodies{{"/modules/4.40/modules.json", R"({"Modules":[)" + ModuleJSON("remote", "norvak/r", "v1", kDigestA) + "]}"}});
  remote->base = server.Base();
  folders.env().Set("STAGE_NAME", "test");

  // A fetcher as the product builds it ignores the switch.
  auto product = Fetcher().Get(base::Context::Background());
  ASSERT_TRUE(product.ok()) << product.error().Message();
  EXPECT_THAT(Names(*product), testing::ElementsAre("remote"));

  // From here on, reading the settings would make Get fail. The counter and the address list start
  // afresh, so the checks below see only what the local path does.
  settings->result = base::Error::New("settings must not be read");
  settings->calls = 0;
  remote->asked.clear();
  auto fetcher = Fetcher();
  // The flag belongs to this one fetcher, so the others built by Fetcher() keep ignoring
  // STAGE_NAME.
  EnableTestStage(fetcher);
  auto got = fetcher.Get(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(Names(*got), testing::ElementsAre("local"));
  EXPECT_EQ(settings->calls, 0);
  EXPECT_TRUE(remote->asked.empty());
  EXPECT_EQ(logger::testing::CapturedLog::Get().Matching("fetching local manifest from .norvak/modules/test-modules.json").size(), 1u);

  // Any other stage downloads.
  folders.env().Set("STAGE_NAME", "prod");
  // The remote path needs usable settings again. The fetcher is the same one as before, which
  // shows that STAGE_NAME is looked up on each Get.
  settings->result = Settings{};
  auto other = fetcher.Get(base::Context::Background());
  ASSERT_TRUE(other.ok());
  EXPECT_THAT(Names(*other), testing::ElementsAre("remote"));

  folders.env().Set("STAGE_NAME", "test");
  folders.env().Unset("USERPROFILE");
  folders.env().Set("NORVAK_FOLDERS_ROOT", "");
  folders.env().Unset("HOME");
  // An unset and an empty home folder are treated alike, and the fetcher does not fall back to the
  // remote manifest, so the call must fail.
  EXPECT_TRUE(fetcher.Get(base::Context::Background()).error());
}

TEST(HTTPDownloader, ContextEndAbortsAStalledDownload) {
  TestServer server(Bodies{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The main thread blocks in the download while this one waits for the request to arrive.
  // Cancelling earlier could end the call at DownloadFile's first context check, before a transfer
  // had begun.
  std::thread canceller([&] {
    // Cancel once the server holds the request.
    while (server.Paths().empty()) std::this_thread::yield();
    cancel();
  });
  auto got = NewHTTPDownloader()->DownloadFile(ctx, server.Base() + "/hang");
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
}

// The scheme is refused before a connection is tried, so no server is needed.
TEST(HTTPDownloader, RejectsOtherSchemes) {
  auto got = NewHTTPDownloader()->DownloadFile(base::Context::Background(), "ftp://example.invalid/x");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), testing::HasSubstr(R"(unsupported scheme "ftp")"));
}

TEST(Records, JSONKeys) {
  Module m;
  m.Name = "n";
  m.Source.Sizes = {{"amd64", 5}};
  // Empty fields tagged omitempty, such as "changelog", vanish, while untouched ones such as
  // "label" appear as empty strings. The text is compared whole, so the order of the keys counts
  // too.
  auto out = base::json::Marshal(ModuleList{{m}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"modules":[{"currentVersion":"","label":"","name":"n","source":{"digest":"","image":"",)"
            R"("sizes":{"amd64":5},"type":""},"type":"","version":""}]})");
  // An empty list is dropped with its key, not written as [].
  EXPECT_EQ(*base::json::Marshal(ModuleList{}), "{}");
}

}  // namespace
}  // namespace norvak::backend::modules
