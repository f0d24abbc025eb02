/*
 * Runs the client against a local TLS flag server and a temporary cache directory, and checks both
 * what goes over the wire and what is left on disk. The fixture starts the server, makes a
 * transport that trusts its certificate and builds clients on request, so a test can simulate a
 * restart by making a second client over the same directory. Two further tests need no server and
 * check the parsing and the user context alone.
 */
#include "common/cmd/corehost/internal/features/unleash/unleash.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/env_testing.h"
#include "standins/flags/flags.h"

namespace norvak::corehost::features::unleash {
namespace {

constexpr const char* kToken = "test-client-token-7";

class UnleashClient : public ::testing::Test {
 protected:
  // The server must be up before its certificate can go into the pool, and the pool must be set
  // before a client connects. ASSERT stops the set-up at the first failure.
  void SetUp() override {
    auto s = standins::flags::Server::Start(kToken);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    auto pool = std::make_shared<httpclient::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(service_->CACertPEM()));
    transport_ = std::make_shared<httpclient::Transport>();
    transport_->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
    transport_->TLSClientConfig->RootCAs = pool;
  }

  // An empty url selects the fixture's server; the failure tests pass a wrong token or a dead
  // address instead. Clients share the transport and the directory, but each has its own in-memory
  // cache.
  std::unique_ptr<Client> NewClient(const std::string& token = kToken, std::string url = "") {
    if (url.empty()) url = service_->URL() + standins::flags::Server::kPath;
    return std::make_unique<Client>(transport_, token, url, dir_.path());
  }
  // Spelled out rather than taken from Client::CacheFile(), so a changed file name makes the tests
  // fail.
  std::string CacheFile() const { return dir_.Join("unleash-v2-norvak-desktop.json"); }
  // A missing file reads as an empty string.
  std::string ReadCache() const {
    std::ifstream in(CacheFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the data is on file before a
  // client reads it.
  void WriteCache(const std::string& data) const { std::ofstream(CacheFile()) << data; }

  UserContext user_ = MakeUserContext(base::Context::Background(), "Norvak Desktop", "uid-1", "rowan@example.com",
                                      false, {"a", "b"}, std::string("4.40.0"));
  std::unique_ptr<standins::flags::Server> service_;
  std::shared_ptr<httpclient::Transport> transport_;
  platform::testing::TempDir dir_;
  base::Context ctx_;
};

TEST_F(UnleashClient, AFetchCarriesTheTokenAndContextAndIsCachedForTheNextStart) {
  // Planted so that the fetch has an old cache file to delete.
  std::ofstream(dir_.Join("unleash-repo-schema-v1-Norvak Desktop.json")) << "{}";
  service_->SetToggles({{"DesktopModules", true, "b"}, {"IdleBalloon", true, ""}});
  auto c = NewClient();
  auto got = c->ListFeatures(ctx_, user_, /*cacheFirst=*/true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)["DesktopModules"].Variant.Name(), "b");
  EXPECT_EQ((*got)["IdleBalloon"].Variant.Name(), "") << "the variant \"disabled\" is no variant";
  auto fetches = service_->Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].Method, "POST");
  EXPECT_EQ(fetches[0].Header.Get("Authorization"), kToken);
  EXPECT_EQ(fetches[0].Header.Get("Content-Type"), "");
  // Compared as text, not as parsed JSON, so the order of the members is checked too.
  EXPECT_EQ(fetches[0].Body,
            R"({"context":{"userId":"uid-1","environment":"production","version":"4.40.0","isDogfoodUser":false,)"
            R"("appName":"Norvak Desktop","email":"rowan@example.com","organizations":"[a][b]"}})");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("unleash-repo-schema-v1-Norvak Desktop.json")));
  struct stat st{};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(base::json::Any::parse(ReadCache())["DesktopModules"],
            base::json::Any::parse(R"({"name":"DesktopModules","enabled":true,"variant":{"name":"b"}})"));

  // A new client (the next pass, the next start) answers from the file without asking.
  auto next = NewClient();
  EXPECT_TRUE(*next->IsEnabled(ctx_, "DesktopModules"));
  EXPECT_FALSE(*next->IsEnabled(ctx_, "NotAToggle"));
  auto cached = next->ListFeatures(ctx_, user_, true);
  ASSERT_TRUE(cached.ok());
  // Also shows that both toggles came back: operator[] above would have added a missing name to
  // got, and the maps would differ.
  EXPECT_EQ(*cached, *got);
  // Still the one request of the first client.
  EXPECT_EQ(service_->Fetches().size(), 1u);
}

// Whatever goes wrong remotely, a remote-first pass answers the cache it had and the file
// keeps what it held: an error answer is never taken for an empty list of toggles.
TEST_F(UnleashClient, AFailedFetchLeavesTheCacheAndFallsBackToIt) {
  const std::string cache = R"({"DesktopModules":{"name":"DesktopModules","enabled":true,"variant":{"name":"b"}}})";
  struct Case {
    std::string name;
    // 0 leaves the server's behaviour alone, and the failure then comes from the token or the
    // address. The 200 cases pass the status check and fail in ParseToggles.
    int status;
    std::string body;
    std::string token = kToken;
    bool unreachable = false;
  } cases[] = {
      {"server error with an empty document", 500, "{}"},
      {"service unavailable with toggles", 503, R"({"toggles":[]})"},
      {"wrong token", 0, "", "wrong-token"},
      {"undecodable answer", 200, "<html>"},
      {"toggles of the wrong shape", 200, R"({"toggles":{"a":1}})"},
      {"unreachable", 0, "", kToken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(cache);
    if (c.status) service_->FailNext(c.status, 1, c.body);
    auto client = c.unreachable ? NewClient(c.token, "https://127.0.0.1:1/v2/feature-flags/proxy/") : NewClient(c.token);
    auto got = client->ListFeatures(ctx_, user_, /*cacheFirst=*/false);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE((*got)["DesktopModules"].Enabled);
    // Compared byte for byte: a rewrite would show, since persist writes indented JSON.
    EXPECT_EQ(ReadCache(), cache);

    // Without a cache to fall back to, the same failure fails the pass.
    std::filesystem::remove(CacheFile());
    if (c.status) service_->FailNext(c.status, 1, c.body);
    // A new client, because the first one still holds the toggles in memory.
    auto fresh = c.unreachable ? NewClient(c.token, "https://127.0.0.1:1/v2/feature-flags/proxy/") : NewClient(c.token);
    // Cache-first on purpose: with no file the cache is empty, the fetch is tried and its error is
    // returned. Remote-first would end in the fallback and answer with an empty map.
    auto none = fresh->ListFeatures(ctx_, user_, /*cacheFirst=*/true);
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  }
}

TEST_F(UnleashClient, ACorruptCacheIsRemovedAndAnUnreadableOneRetried) {
  // Cut off in the middle of a value, so the parse fails and the file is dropped; the client then
  // answers false without an error.
  WriteCache("{\"DesktopModules\": tru");
  auto c = NewClient();
  EXPECT_FALSE(*c->IsEnabled(ctx_, "DesktopModules"));
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));

  // A directory at the file's path makes the read fail with something other than "not found", the
  // case in which the file is not removed and the cache stays unset.
  std::filesystem::create_directory(CacheFile());
  auto d = NewClient();
  auto got = d->IsEnabled(ctx_, "DesktopModules");
  ASSERT_FALSE(got.ok());
  // IsEnabled adds the first prefix and initCache the second; the rest depends on the system's
  // error.
  EXPECT_TRUE(got.error().Message().starts_with("initializing cache: opening cache file: ")) << got.error().Message();
  std::filesystem::remove(CacheFile());
  WriteCache(R"({"DesktopModules":{"name":"DesktopModules","enabled":true,"variant":{"name":""}}})");
  // Must be the same client d: a new one would load the file in any case and prove nothing about
  // the retry.
  EXPECT_TRUE(*d->IsEnabled(ctx_, "DesktopModules")) << "the cache is tried again after a failed load";
}

// The second "x" replaces the first as a whole, giving Enabled false and variant "v". Its "NAME"
// and "Enabled" still match, and the unknown member "other" is ignored.
TEST(UnleashParse, TheLaterToggleOfANameWinsAndMembersMatchInAnyCase) {
  auto got = ParseToggles(R"({"toggles":[{"name":"x","enabled":true},{"NAME":"x","Enabled":false,)"
                          R"("variant":{"name":"v"}}],"other":1})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE((*got)["x"].Enabled);
  EXPECT_EQ((*got)["x"].Variant.Name(), "v");
}

// Covers the branches the fixture's user does not take: staging, a version that is an error, and
// an empty list of organisations.
TEST(UnleashUserContext, StageOrganisationsAndAnUnreadableVersion) {
  auto u = MakeUserContext(base::Context::Background(), "Norvak Desktop", "id", "", true, {},
                           base::Result<std::string>(base::Error::New("no versions file")));
  EXPECT_EQ(u.Environment, "staging");
  EXPECT_EQ(u.Version, "unknown");
  EXPECT_EQ(u.Organizations, "");
  EXPECT_FALSE(u.IsDogfoodUser);
}

}  // namespace
}  // namespace norvak::corehost::features::unleash
