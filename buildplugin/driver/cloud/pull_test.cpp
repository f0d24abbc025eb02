/*
 * Checks the cloud pull from the version rule up to the requests the engine receives. The first
 * two tests call the free functions directly with made-up engine info and progress streams. The
 * other two build a driver through the registered factory and point an engine client at
 * fixtureEngine, which records requests and answers from fields that a test can change between
 * calls. Assertions then compare the rewritten exports, the recorded requests and the reported
 * progress.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "buildplugin/util/norvakutil/norvakutil_testing.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::buildplugin::driver::cloud {
namespace {

namespace httptest = httpclient::httptest;
using buildengine::client::ExportEntry;
using buildengine::client::VertexStatus;
const base::Context bg = base::Context::Background();
// Gives an empty string for no error, so one comparison covers both success and the expected
// message.
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

// Keeps a copy of each status at the moment it is reported, so a test can follow one layer through
// its states.
class recordingSub final : public util::progress::SubLogger {
 public:
  void Log(int64_t, std::string_view) override {}
  void SetStatus(std::shared_ptr<VertexStatus> st) override { got.push_back(*st); }
  base::Error Wrap(const std::string&, const std::function<base::Error()>& fn) override { return fn(); }
  std::vector<VertexStatus> got;
};

TEST(CloudPull, TokenPullSupportByEngine) {
  struct row {
    std::string version, os;
    bool containerd, want;
  };
  // The version counts only in rows with the containerd store and an OS other than Norvak Desktop.
  // That is why 1.0.0 without the store passes and 25.0.0-rc.1 with it does not.
  for (const auto& r : std::vector<row>{{"24.0.7", "Debian", true, false},
                                        {"24.0.7", "Norvak Desktop", true, true},
                                        {"25.0.0", "Debian", true, true},
                                        {"28.0.1", "Debian", true, true},
                                        {"25.0.0-rc.1", "Debian", true, false},
                                        {"1.0.0", "Debian", false, true}}) {
    engineclient::api::types::system::Info info;
    info.ServerVersion = r.version;
    info.OperatingSystem = r.os;
    if (r.containerd) info.DriverStatus = {{{"driver-type", "io.containerd.snapshotter.v1"}}};
    auto got = daemonInfoSupportsRegistryTokenPull(info);
    ASSERT_TRUE(got.ok()) << r.version;
    EXPECT_EQ(*got, r.want) << r.version << " " << r.os;
  }
  engineclient::api::types::system::Info bad;
  bad.ServerVersion = "not-a-version";
  // The containerd entry is needed here: without it the answer is true before the version is ever
  // parsed.
  bad.DriverStatus = {{{"driver-type", "io.containerd.snapshotter.v1"}}};
  EXPECT_FALSE(daemonInfoSupportsRegistryTokenPull(bad).ok());
}

TEST(CloudPull, PullProgressPerLayer) {
  // Only l1 should be reported. l0 merely waits, the Digest line has a colon in its status, the
  // Extracting line has @ in its id, and the last line has a colon again.
  const std::string stream = R"({"status":"Waiting","id":"l0"}
{"status":"Pulling fs layer","id":"l1"}
{"status":"Downloading","id":"l1","progressDetail":{"current":10,"total":100}}
{"status":"Download complete","id":"l1"}
{"status":"Pull complete","id":"l1"}
{"status":"Digest: sha256:abc","id":"l1"}
{"status":"Extracting","id":"app@sha256:abc","progressDetail":{"current":1}}
{"status":"Status: Downloaded newer image"})";
  recordingSub l;
  auto body = httpclient::StringBody(stream);
  ASSERT_FALSE(printMagicPull(*body, l));
  // The four reports are Pulling fs layer, Downloading, Download complete and Pull complete, in
  // that order.
  ASSERT_EQ(l.got.size(), 4u);
  for (const auto& st : l.got) EXPECT_EQ(st.ID, "pulling layer l1");
  EXPECT_EQ(l.got[1].Current, 10);
  EXPECT_EQ(l.got[1].Total, 100);
  // Download complete does not finish a layer, as it still has to be unpacked.
  EXPECT_FALSE(l.got[2].Completed);
  EXPECT_TRUE(l.got[3].Completed);
  // No message says 100 of 100; completion copies Total into Current.
  EXPECT_EQ(l.got[3].Current, 100);

  recordingSub failed;
  // The error comes before the last message, so this also covers that reading on does not lose it.
  auto failing = httpclient::StringBody(R"({"status":"Pulling fs layer","id":"l1"}
{"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"}
{"status":"later"})");
  EXPECT_EQ(msg(printMagicPull(*failing, failed)), "manifest unknown");
  recordingSub cut;
  // The input stops inside a message, which must be told apart from a stream that ends between two
  // messages.
  auto cutOff = httpclient::StringBody(R"({"status":"Pulling fs layer","id":"l1"}
{"status":"Downl)");
  EXPECT_EQ(msg(printMagicPull(*cutOff, cut)), "unexpected EOF");
  ASSERT_EQ(cut.got.size(), 1u);
  EXPECT_FALSE(cut.got[0].Completed);  // after a failure open entries stay open
}

// An engine that records what it is asked, answering info with the given version and pulls with
// the given stream.
struct fixtureEngine {
  // Guards reqs, which the server's handler appends to while the test reads it through requests().
  std::mutex mu;
  std::vector<httptest::RecordedRequest> reqs;
  // At 25.0.1 the version rule says yes even though the info reply names the containerd store;
  // 24.0.7 turns it to no.
  std::string version = "25.0.1";
  std::string pullAnswer = R"({"status":"Pulling fs layer","id":"l1"}
{"status":"Pull complete","id":"l1"})";
  // Any value but 200 makes the DELETE reply carry an error message as its body.
  int removeStatus = 200;
  // Declared last so that it is destroyed first: its handler uses the members above through this.
  std::unique_ptr<engineclient::enginetest::FixtureEngine> engine;

  fixtureEngine() {
    auto e = engineclient::enginetest::FixtureEngine::Start([this](const httptest::RecordedRequest& r) {
      std::lock_guard held(mu);
      reqs.push_back(r);
      httptest::Reply reply{.Headers = {{"Content-Type", "application/json"}, {"Api-Version", "1.44"}}};
      if (r.Target.find("/info") != std::string::npos) {
        reply.Body = R"({"ServerVersion":")" + version +
                     R"(","OperatingSystem":"Debian","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})";
      } else if (r.Target.find("/images/create") != std::string::npos) {
        reply.Body = pullAnswer;
      } else if (r.Method == "DELETE") {
        reply.Status = removeStatus;
        reply.Body = removeStatus == 200 ? R"([{"Untagged":"x"}])" : R"({"message":"busy"})";
      } else if (r.Target.find("/tag") != std::string::npos) {
        reply.Status = 201;
      } else {
        reply.Body = "OK";
      }
      return reply;
    });
    EXPECT_TRUE(e.ok());
    // On a failed start the pointer stays null, which is why the tests assert it before they use
    // the host.
    if (e.ok()) engine = std::move(*e);
  }
  // Returns a copy made under the lock, so the caller can walk it while more requests arrive.
  std::vector<httptest::RecordedRequest> requests() {
    std::lock_guard held(mu);
    return reqs;
  }
};

// Builds a driver for acme/app without contacting anything: New only parses options, and the token
// host is asked first when a token is needed. Both hosts are localhost, which verifyDomain accepts
// because it has no dot.
std::unique_ptr<driver::Driver> newDriver(const std::string& tokenHost) {
  Init();
  auto f = GetFactory("cloud", true);
  EXPECT_TRUE(f.ok());
  InitConfig cfg;
  cfg.EndpointAddr = "cloud://acme/app";
  cfg.DriverOpts = {{"internal.address", "tcp://localhost:9443"}, {"internal.auth.host", tokenHost}};
  auto d = (*f)->New(bg, cfg);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return std::move(*d);
}

TEST(CloudPull, ExportsRewrittenOnlyWhereTheEngineCanPull) {
  fixtureEngine fx;
  ASSERT_TRUE(fx.engine);
  testing::CliFolder folder({{"eng", fx.engine->Host()}}, "eng");
  util::norvakutil::Client engine(folder.cli());
  // Nothing has to listen on this port, since CheckCloudPull never asks for a token.
  auto d = newDriver("http://localhost:1");
  auto& cloud = dynamic_cast<Driver&>(*d);

  // One entry per case: a real push, a push value that does not count as true, an image without
  // attributes, a norvak export and a type that is left alone.
  const std::vector<ExportEntry> exports = {{.Type = "image", .Attrs = {{"push", "true"}}},
                                            {.Type = "image", .Attrs = {{"push", "yes"}}},
                                            {.Type = "image"},
                                            {.Type = "norvak"},
                                            {.Type = "local"}};
  EXPECT_EQ(cloud.CheckCloudPull(bg, engine, exports, {}).size(), exports.size());
  EXPECT_TRUE(fx.requests().empty());  // no tags: the engine is not asked

  auto got = cloud.CheckCloudPull(bg, engine, exports, {"app:1"});
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> types = {got[0].Type, got[1].Type, got[2].Type, got[3].Type, got[4].Type};
  // Only the first and the last entry keep their types.
  EXPECT_EQ(types, (std::vector<std::string>{"image", "cloud", "cloud", "cloud", "local"}));
  EXPECT_EQ(got[2].Attrs, (std::map<std::string, std::string>{{"attestation-inline", "false"}}));
  // Rewriting adds the required attribute and leaves those already present as they were.
  EXPECT_EQ(got[1].Attrs.at("push"), "yes");
  // With tags but no exports, a single cloud entry is made up.
  auto none = cloud.CheckCloudPull(bg, engine, {}, {"app:1"});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Type, "cloud");

  // Support is asked for on each call and not remembered, so the new version takes effect at once.
  fx.version = "24.0.7";
  EXPECT_EQ(cloud.CheckCloudPull(bg, engine, exports, {"app:1"})[2].Type, "image");
}

TEST(CloudPull, PullsByDigestTagsAndDropsTheTemporaryReference) {
  platform::testing::ScopedEnv env;
  fixtureEngine fx;
  ASSERT_TRUE(fx.engine);
  testing::CliFolder folder({{"eng", fx.engine->Host()}}, "eng");
  util::norvakutil::Client engine(folder.cli());
  // Answers every request with the same token, which must show up again in the engine's auth
  // header.
  auto tokens = httptest::Server::Start([](const httptest::RecordedRequest&) -> httptest::Reply {
    return {.Status = 200, .Body = R"({"access_token":"pull-tok"})"};
  });
  ASSERT_TRUE(tokens.ok());
  // Takes just the port from the server's address and pairs it with localhost, because a numeric
  // host has dots and would have to be on the allowed list.
  auto d = newDriver("http://localhost:" + base::Split((*tokens)->Addr(), ":")[1]);
  auto& cloud = dynamic_cast<Driver&>(*d);
  // 64 characters is the length of a SHA-256 digest in hex, so the reference has a valid form.
  const std::string desc = base::Base64Encode(R"({"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:)" +
                                              std::string(64, 'a') + R"(","size":10})");
  recordingSub l;
  ASSERT_FALSE(cloud.CloudPull(bg, desc, "linux/amd64", engine, {"app:1", "app:latest"}, l));
  const std::string ref = "localhost:9443/acme/app@sha256:" + std::string(64, 'a');
  std::vector<std::string> asked;
  std::string auth;
  for (const auto& r : fx.requests()) {
    // Leaves out the client's ping and version requests, so that the indexes below count only the
    // pull's own steps.
    if (r.Target.find("/_ping") != std::string::npos || r.Target.find("/version") != std::string::npos) continue;
    // The search from index 1 finds the second slash and so drops the API version:
    // /v1.44/images/create becomes /images/create.
    asked.push_back(r.Method + " " + r.Target.substr(r.Target.find('/', 1)));
    if (r.Target.find("/images/create") != std::string::npos) auth = r.Header.Get("X-Registry-Auth");
  }
  // One pull, two tags and one removal, in that order; removing first would leave nothing to tag.
  ASSERT_EQ(asked.size(), 4u) << base::Join(asked, "\n");
  // The create call sends the reference in two parts, the name as fromImage and the digest as tag.
  EXPECT_NE(asked[0].find("/images/create?fromImage=" + base::QueryEscape("localhost:9443/acme/app")), std::string::npos)
      << asked[0];
  EXPECT_NE(asked[0].find("tag=" + base::QueryEscape("sha256:" + std::string(64, 'a'))), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find("platform=linux%2Famd64"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("/tag?repo=app&tag=1"), std::string::npos) << asked[1];
  EXPECT_NE(asked[2].find("/tag?repo=app&tag=latest"), std::string::npos) << asked[2];
  EXPECT_TRUE(asked[3].starts_with("DELETE ")) << asked[3];
  // The tag and removal requests carry the full digest reference in their paths.
  for (size_t i = 1; i < 4; ++i) EXPECT_NE(asked[i].find(ref), std::string::npos) << asked[i];
  std::string std64 = auth;
  // The header uses the URL-safe alphabet, so it is mapped back to the standard one and padded to
  // a multiple of 4: 6 characters get two equals signs.
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std64.size() % 4 != 0) std64 += '=';
  auto decoded = base::Base64Decode(std64);
  ASSERT_TRUE(decoded.ok()) << auth;
  EXPECT_NE(decoded->find(R"("registrytoken":"pull-tok")"), std::string::npos) << *decoded;
  EXPECT_NE(decoded->find(R"("serveraddress":"localhost:9443")"), std::string::npos) << *decoded;
  ASSERT_FALSE(l.got.empty());
  EXPECT_TRUE(l.got.back().Completed);

  // A removal that fails is only a warning.
  fx.removeStatus = 409;
  EXPECT_FALSE(cloud.CloudPull(bg, desc, "", engine, {"app:2"}, l));
  // Descriptors that are no Base64, or no JSON.
  EXPECT_NE(msg(cloud.CloudPull(bg, "%%%", "", engine, {"app:2"}, l)), "");
  // The message quotes the decoded text and not the Base64, so it shows what failed to parse.
  EXPECT_TRUE(msg(cloud.CloudPull(bg, base::Base64Encode("{nope"), "", engine, {"app:2"}, l))
                  .starts_with("unmarshal descriptor {nope: "));
  // The engine's error detail ends the pull and no tag is set.
  fx.pullAnswer = R"({"errorDetail":{"message":"unauthorized"},"error":"unauthorized"})";
  // Marks where this call's requests begin, since the earlier pulls in this test did send tag
  // requests.
  const size_t before = fx.requests().size();
  EXPECT_EQ(msg(cloud.CloudPull(bg, desc, "", engine, {"app:3"}, l)), "unauthorized");
  for (size_t i = before; i < fx.requests().size(); ++i) EXPECT_EQ(fx.requests()[i].Target.find("/tag"), std::string::npos);
}

}  // namespace
}  // namespace norvak::buildplugin::driver::cloud
