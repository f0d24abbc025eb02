/*
 * Tests the cache against a scripted engine in the same process. The fixture installs the engine
 * as the cache's handler; a test then calls Populate, sends requests through Lookup with a writer
 * that keeps the status and body, and compares them with what the engine served. The engine logs
 * the calls it receives and can be told to fail one path, which covers the order of recording and
 * the handling of failures. DecodeList is also tested directly with lists of the wrong shape.
 */
#include "common/cmd/corehost/internal/apicache/apicache.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::corehost::apicache {
namespace {

// Keeps what Lookup writes. The status starts at 0, not 200, so an answer that never called
// WriteHeader would show up in the status check.
class memoryWriter : public proxy::ResponseWriter {
 public:
  ::norvak::httpclient::Header& header() override { return h; }
  void WriteHeader(int code) override { status = code; }
  base::Error Write(const char* data, size_t n) override {
    body.append(data, n);
    return {};
  }
  base::Error Flush() override { return {}; }
  base::Result<proxy::Hijacked> Hijack() override { return base::Error::New("no"); }
  void Abort() override {}
  ::norvak::httpclient::Header h;
  int status = 0;
  std::string body;
};

// Builds a request as Lookup reads it. The host is empty by default, so a "/volumes" request is
// taken for the engine's list and not for the volume-contents service.
proxy::Request request(const std::string& method, const std::string& path, const std::string& query = "",
                       const std::string& host = "") {
  proxy::Request r;
  r.Method = method;
  r.Path = path;
  r.RawQuery = query;
  r.Host = host;
  r.Body = ::norvak::httpclient::StringBody("");
  return r;
}

// An engine with two containers whose ids share a prefix, two images, a network and a plugin.
struct engine {
  std::vector<std::string> asked;
  // Compared with the path alone, without the query, and answered with the status only, no body.
  // While it is empty the engine answers the cache's calls with 200.
  std::string failing;  // a path answered failingStatus
  int failingStatus = 500;
  void serve(proxy::ResponseWriter& w, proxy::Request& r) {
    asked.push_back(r.Method + " " + r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery));
    const std::map<std::string, std::string> lists = {
        {"/v1.43/volumes", R"({"Volumes":[{"Name":"data"}]})"},
        {"/v1.43/containers/json", R"([{"Id":"abcd1111","Names":["/web"]},{"Id":"abcd2222","Names":["/db"]}])"},
        {"/v1.43/images/json", R"([{"Id":"sha256:0123456789abcdef"},{"Id":"sha256:fedcba9876543210"}])"},
        {"/v1.43/networks", R"([{"Id":"net0123","Name":"bridge"}])"},
        {"/v1.43/plugins", R"([{"Id":"plug42","Name":"vieux/sshfs"}])"},
    };
    if (r.Path == failing) {
      w.WriteHeader(failingStatus);
      return;
    }
    auto it = lists.find(r.Path);
    // A path that is no list echoes itself, for example {"path":"/v1.43/info"}, so a test can tell
    // from the body which recorded call an answer came from.
    std::string body = it != lists.end() ? it->second : R"({"path":")" + r.Path + R"("})";
    w.header().Set("Content-Type", "application/json");
    // An old, fixed date, so that the lookup test can tell a fresh Date header from the recorded
    // one.
    w.header().Set("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
    w.WriteHeader(200);
    w.Write(body.data(), body.size()).IgnoreError();
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache.SetNorvak([this](proxy::ResponseWriter& w, proxy::Request& r) { e.serve(w, r); });
  }
  // Declared before the cache, so it is destroyed after it: the handler installed in SetUp refers
  // to this engine. Each test gets its own fixture, hence an empty call log.
  engine e;
  Cache cache;
};

TEST_F(CacheTest, NothingIsAnsweredBeforePopulateOrAfterInvalidate) {
  memoryWriter w;
  EXPECT_FALSE(cache.Lookup(w, request("HEAD", "/_ping")));
  // Populate returns an error that is true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE(cache.Populate(base::Context::Background()));
  EXPECT_TRUE(cache.Lookup(w, request("HEAD", "/_ping")));
  cache.Invalidate();
  memoryWriter after;
  EXPECT_FALSE(cache.Lookup(after, request("HEAD", "/_ping")));
}

TEST_F(CacheTest, PopulateRecordsEveryListAndItemInOrder) {
  ASSERT_FALSE(cache.Populate(base::Context::Background()));
  // The exact sequence matters: each list comes before its items, because the items are read from
  // the list. The ping alone has no version, each image takes two calls, and no volume-contents
  // call appears because no fetcher is set.
  EXPECT_EQ(e.asked, (std::vector<std::string>{
                         "HEAD /_ping", "GET /v1.43/version", "GET /v1.43/info", "GET /v1.43/volumes",
                         "GET /v1.43/volumes/data", "GET /v1.43/containers/json?all=true",
                         "GET /v1.43/containers/abcd1111/json", "GET /v1.43/containers/abcd2222/json",
                         "GET /v1.43/images/json", "GET /v1.43/images/sha256:0123456789abcdef/json",
                         "GET /v1.43/images/sha256:0123456789abcdef/history",
                         "GET /v1.43/images/sha256:fedcba9876543210/json",
                         "GET /v1.43/images/sha256:fedcba9876543210/history", "GET /v1.43/networks",
                         "GET /v1.43/networks/net0123", "GET /v1.43/plugins", "GET /v1.43/plugins/plug42/json"}));
}

TEST_F(CacheTest, LookupAnswersFromTheRecordingOrWithTheEnginesErrors) {
  ASSERT_FALSE(cache.Populate(base::Context::Background()));
  // For a call that is not answered, status and body are placeholders and are not compared.
  struct tc {
    std::string method, path, query;
    bool answered;
    int status;
    std::string body;  // a part of it
  };
  const std::vector<tc> cases = {
      {"GET", "/v1.41/containers/json", "", true, 200, "[]"},
      // "/version" is a route of its own, not a version in front of one.
      {"GET", "/version", "", true, 200, "/v1.43/version"},
      {"GET", "/v1.43/info", "", true, 200, "/v1.43/info"},
      {"GET", "/v1.43/containers/abcd1111/logs", "", false, 0, ""},
      {"GET", "/v1/info", "", false, 0, ""},
      {"GET", "/v1.43", "", false, 0, ""},
      {"GET", "/infos", "", false, 0, ""},
      {"GET", "/v1.41/containers/json", "all=1", true, 200, "abcd2222"},
      {"GET", "/containers/json", "all=true&size=1", false, 0, ""},
      {"GET", "/v1.43/containers/web/json", "", true, 200, "/v1.43/containers/abcd1111/json"},
      {"GET", "/v1.43/containers/abcd2/json", "", true, 200, "/v1.43/containers/abcd2222/json"},
      {"GET", "/v1.43/containers/abcd/json", "", true, 400, "multiple IDs found with provided prefix: abcd"},
      {"GET", "/v1.43/containers/zzz/json", "", true, 404, "No such container: zzz"},
      {"GET", "/images/sha256:0123456789abcdef/json", "", true, 200, "0123456789abcdef/json"},
      {"GET", "/images/0123456789ab/history", "", true, 200, "0123456789abcdef/history"},
      {"GET", "/images/nginx:latest/json", "", true, 404, "No such image: nginx:latest"},
      {"GET", "/images/library/nginx/json", "", false, 0, ""},
      {"GET", "/volumes/data", "", true, 200, "/v1.43/volumes/data"},
      {"GET", "/volumes/other", "", true, 404, "get other: no such volume"},
      {"GET", "/networks/bridge", "", true, 200, "net0123"},
      {"GET", "/networks/net0", "", true, 200, "net0123"},
      {"GET", "/networks/nope", "", true, 404, "network nope not found"},
      {"GET", "/plugins/vieux/sshfs/json", "", false, 0, ""},
      {"GET", "/plugins/plug4/json", "", true, 200, "plug42"},
      {"GET", "/plugins/nope/json", "", true, 404, R"(plugin \"nope\" not found)"},
      {"GET", "/plugins", "filters=x", true, 200, "vieux/sshfs"},
      {"HEAD", "/v1.43/_ping", "", false, 0, ""},
      {"GET", "/_ping", "", false, 0, ""},
      {"POST", "/containers/create", "", false, 0, ""},
      {"GET", "/images/json", "all=1", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    memoryWriter w;
    EXPECT_EQ(cache.Lookup(w, request(c.method, c.path, c.query)), c.answered);
    // IsCacheable can be held to the same expectation only because the cache is populated and this
    // engine has plugins; otherwise it may say true where Lookup declines.
    EXPECT_EQ(Cache::IsCacheable(c.method, c.path, c.query), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(w.status, c.status);
    // Looks for a part of the body. The container prefix "abcd2" fits only "abcd2222", so its
    // recorded path is expected, while "abcd" fits both containers and gives the 400 message.
    EXPECT_NE(w.body.find(c.body), std::string::npos) << w.body;
    if (c.status == 200) {
      // One value shows that the recorded Date was replaced and not joined by a second; the next
      // check shows that it is the new one.
      EXPECT_EQ(w.h.Values("Date").size(), 1u);
      EXPECT_NE(w.h.Get("Date"), "Mon, 01 Jan 2001 00:00:00 GMT") << "the recorded date was served";
    }
  }
}

TEST_F(CacheTest, AFailedRecordingKeepsTheCacheEmptyAndNamesTheCall) {
  // The second container fails after the ping, the volumes and the first container were recorded,
  // so a partly filled snapshot exists when Populate gives up.
  e.failing = "/v1.43/containers/abcd2222/json";
  auto err = cache.Populate(base::Context::Background());
  ASSERT_TRUE(err);
  // The message has three layers: fill names the item's path, record the method and URL, and the
  // innermost part gives the URL with the status.
  EXPECT_EQ(err.Message(),
            "calling /v1.43/containers/abcd2222/json: calling GET http://localhost/v1.43/containers/abcd2222/json: "
            "calling http://localhost/v1.43/containers/abcd2222/json 500");
  memoryWriter w;
  // Even the ping, recorded before the failure, is not served, since the partial snapshot was
  // never installed.
  EXPECT_FALSE(cache.Lookup(w, request("HEAD", "/_ping")));
}

TEST_F(CacheTest, AnEngineWithoutPluginsLeavesPluginCallsToTheEngine) {
  e.failing = "/v1.43/plugins";
  // The 404 is what makes Populate succeed here; with the default 500 it would return an error.
  e.failingStatus = 404;
  ASSERT_FALSE(cache.Populate(base::Context::Background()));
  memoryWriter w;
  EXPECT_FALSE(cache.Lookup(w, request("GET", "/plugins")));
  // False rather than a written 404: without a plugin list the cache cannot know whether "x"
  // exists.
  EXPECT_FALSE(cache.Lookup(w, request("GET", "/plugins/x/json")));
  // The other recordings stay usable when plugins are missing.
  EXPECT_TRUE(cache.Lookup(w, request("GET", "/images/json")));
}

TEST(DecodeList, ListsThatDoNotDecodeAreErrors) {
  // Containers need an array and volumes an object, so each kind is given the other's shape.
  EXPECT_FALSE(DecodeList("containers", "{}").ok());
  EXPECT_FALSE(DecodeList("volumes", "[]").ok());
  // A null array counts as no volumes, not as an error, so Populate can go on.
  auto ok = DecodeList("volumes", R"({"Volumes":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

}  // namespace
}  // namespace norvak::corehost::apicache
