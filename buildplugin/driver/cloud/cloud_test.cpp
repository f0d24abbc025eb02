/*
 * Drives the cloud driver through its registered factory and its free functions, with loopback
 * HTTP and gRPC servers in place of the service. The option and domain tests need no server: they
 * compare builder names, header lists and error texts. The instance and engine tests first write a
 * configuration folder with credentials, then start the servers and hand their ports to the code
 * under test as "localhost" addresses. The servers record or count what reaches them, so a test
 * can check what was sent as well as what came back.
 */
#include "buildplugin/driver/cloud/cloud.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "buildengine/api/services/control/control.grpc.pb.h"
#include "cli/config/config.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::cloud {
namespace {

namespace httptest = httpclient::httptest;
namespace v1 = tavro::craftmill::v1;
const base::Context bg = base::Context::Background();
// gRPC's c-ares resolver keeps a few bytes for the process's life, which the leak checker
// reports at exit; the system's resolver finds loopback names as well.
const bool nativeResolver = (setenv("GRPC_DNS_RESOLVER", "native", 1), true);
// Gives an absent error the empty text, so a table row can state success as "" and be compared in
// the same way as a refusal.
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

// Takes the same path as a real caller: registration, lookup by name, then New. Init runs on every
// call because a repeated registration changes nothing, and this lets each test run alone or in
// any order. The endpoint carries the builder name, and a refusal by New comes back as the
// result's error.
base::Result<std::unique_ptr<driver::Driver>> newDriver(const std::string& endpoint,
                                                        std::map<std::string, std::string> opts = {}) {
  Init();
  auto f = GetFactory("cloud", true);
  if (!f.ok()) return f.error();
  InitConfig cfg;
  cfg.Name = "millctl_craftmill_n1";
  cfg.EndpointAddr = endpoint;
  cfg.DriverOpts = std::move(opts);
  return (*f)->New(bg, cfg);
}

// The cast is needed to reach fields such as builder, which the base interface does not have.
// Being a cast to a reference, it throws for any other driver type instead of yielding null.
Driver& cloudOf(const std::unique_ptr<driver::Driver>& d) { return dynamic_cast<Driver&>(*d); }

TEST(CloudFactory, BuildersOptionsAndRefusals) {
  struct row {
    std::string endpoint;
    std::map<std::string, std::string> opts;
    std::string builder;  // empty: the error below
    std::string err;
  };
  // The third row shows that the builder option wins over the name in the endpoint. The host
  // "builder" has no dot and so passes the domain check, which is why its insecure row fails on
  // the loopback rule and not with "invalid domain".
  const std::vector<row> rows = {
      {"cloud://acme/app", {}, "acme/app", ""},
      {"acme/app", {}, "acme/app", ""},
      {"cloud://acme/app", {{"builder", "acme/other"}}, "acme/other", ""},
      {"cloud://acme/app", {{"qev.anything", "x"}, {"forward-hosts", "a"}, {"internal.hub.host", "h"}}, "acme/app", ""},
      {"cloud://acme", {}, "", "builder should be in the format: <account>/<builder>"},
      {"", {}, "", "builder name missing"},
      {"acme/app", {{"nope", "1"}}, "", "invalid driver option nope for cloud driver"},
      {"acme/app", {{"internal.tls.insecure", "maybe"}}, "",
       "invalid value for internal.tls.insecure: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"acme/app", {{"default-load", "yes"}}, "", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"acme/app", {{"internal.address", "tcp://build.example.com:443"}}, "", "invalid domain build.example.com"},
      {"acme/app", {{"internal.address", "tcp://a.b.norvak.cloud:443"}}, "acme/app", ""},
      {"acme/app", {{"internal.auth.host", "https://evil.norvak.io.example"}}, "", "invalid domain evil.norvak.io.example"},
      // Plain gRPC would carry the bearer token over the network.
      {"acme/app", {{"internal.tls.insecure", "true"}}, "",
       "internal.tls.insecure is only allowed for a loopback address, not tcp://cadenza.norvak.cloud:443"},
      {"acme/app", {{"internal.tls.insecure", "true"}, {"internal.address", "tcp://builder:443"}}, "",
       "internal.tls.insecure is only allowed for a loopback address, not tcp://builder:443"},
      {"acme/app", {{"internal.tls.insecure", "1"}, {"internal.address", "tcp://localhost:8443"}}, "acme/app", ""},
  };
  for (const auto& r : rows) {
    auto d = newDriver(r.endpoint, r.opts);
    if (r.builder.empty()) {
      // A driver that was built against expectation turns into an empty text here, which differs
      // from the expected error and fails the row without asking a success for its error.
      EXPECT_EQ(msg(d.ok() ? base::Error() : d.error()), r.err) << r.endpoint;
      continue;
    }
    ASSERT_TRUE(d.ok()) << r.endpoint << ": " << d.error().Message();
    EXPECT_EQ(cloudOf(*d).builder, r.builder);
  }
  InitConfig files;
  files.EndpointAddr = "acme/app";
  // The file's content is empty: its presence in the map is enough for the refusal.
  files.Files["craftmilld.toml"] = {};
  auto f = GetFactory("cloud", true);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(msg((*f)->New(bg, files).error()), "setting config file is not supported for cloud driver");
  // Neither a plain tcp endpoint nor a null engine argument lowers the priority from 1000.
  EXPECT_EQ((*f)->Priority(bg, "tcp://anything", nullptr, {}), 1000);

  // The default-load option must travel from the factory into the driver's field and from there
  // into the NorvakLoad feature, which is false without it. The other features are fixed.
  auto d = newDriver("acme/app", {{"default-load", "true"}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(msg((*d)->Dial(bg).error()), "cloud driver does not support dialing");
  EXPECT_EQ(msg((*d)->HostGatewayIP(bg).error()), "host-gateway is not supported by the cloud driver");
  auto features = (*d)->Features(bg);
  EXPECT_TRUE(features[NorvakLoad]);
  EXPECT_FALSE(features[NorvakExporter]);
  EXPECT_TRUE(features[SessionProxy]);
}

TEST(CloudFactory, DomainsAndUserContext) {
  struct domainRow {
    std::string url, err;
  };
  for (const auto& [url, err] : std::vector<domainRow>{{"https://localhost:8443", ""},
                                                       {"https://builder", ""},
                                                       {"https://norvak.com", ""},
                                                       {"https://deep.sub.norvak.io/x", ""},
                                                       {"https://notnorvak.io", "invalid domain notnorvak.io"},
                                                       {"https://norvak.io.evil.example", "invalid domain norvak.io.evil.example"},
                                                       {"https://127.0.0.1:8443", "invalid domain 127.0.0.1"}}) {
    EXPECT_EQ(msg(verifyDomain(url)), err) << url;
  }
  // Text that cannot be parsed gets its own error, not the domain one. Only a part of the message
  // is compared because the parser's detail is in it as well.
  EXPECT_NE(msg(verifyDomain("https://a b:x")).find("could not parse url"), std::string::npos);

  struct ctxRow {
    std::vector<std::string> env;
    std::string want;
  };
  // CI must be exactly "true" before a service's own variable is looked at: "CI=1" with
  // GITHUB_ACTIONS set still gives "local", as does "CI=True". With "CI=true" a known service's
  // name wins over the general "ci".
  for (const auto& [env, want] : std::vector<ctxRow>{{{"CI=true", "GITLAB_CI=true"}, "gitlab"},
                                                     {{"CI=true", "JENKINS_HOME=/var/j"}, "jenkins"},
                                                     {{"CI=true"}, "ci"},
                                                     {{"CI=1", "GITHUB_ACTIONS=true"}, "local"},
                                                     {{"CI=True"}, "local"},
                                                     {{"CI=true", "GITHUB_ACTIONS=true"}, "github"}}) {
    EXPECT_EQ(getUserContext(env, InitConfig{}), want) << base::Join(env, " ");
  }
  // Of the four entries two remain: the one without "=" and HOME are dropped. The result is
  // ordered by key, not by input, so GITHUB_JOB comes before GITHUB_SHA, and the space in its
  // value becomes "+".
  EXPECT_EQ(getEnvironment({"GITHUB_SHA=abc", "NOEQUALS", "HOME=/root", "GITHUB_JOB=build job"}),
            "GITHUB_JOB=build+job&GITHUB_SHA=abc");
  // Only the form is checked, since the numbers depend on the machine that runs the test.
  const std::string host = getHostInfo();
  EXPECT_TRUE(host.starts_with("memory_bytes=")) << host;
  EXPECT_NE(host.find("&num_cpu="), std::string::npos) << host;

  InitConfig cfg;
  // Two of the three options become metadata, each under the prefix "x-qev-": "forward-hosts" and
  // the one starting with "qev.". The option "org" is left out.
  cfg.DriverOpts = {{"qev.region", "eu"}, {"forward-hosts", "h:1"}, {"org", "acme/x"}};
  auto md = makeHeaders({"CI=true"}, cfg);
  // Seven pairs make 14 entries: five fixed keys and two from the options. The count is asserted
  // first because the next lines index up to md[12].
  ASSERT_EQ(md.size(), 14u);
  const std::vector<std::string> keys = {md[0], md[2], md[4], md[6], md[8], md[10], md[12]};
  EXPECT_EQ(keys, (std::vector<std::string>{"millctl-version", "user-context", "user-platform", "host-info",
                                            "environment", "x-qev-forward-hosts", "x-qev-qev.region"}));
  // A value sits one place after its key, so md[3] belongs to "user-context" in md[2] and md[5] to
  // "user-platform" in md[4].
  EXPECT_EQ(md[3], "ci");
  EXPECT_EQ(md[5], "windows/amd64");
}

// A command-line configuration folder holding credentials for one entry.
class CredsFolder {
 public:
  // Clears NORVAK_CONFIG and points the configuration at a temporary folder, so the user's own
  // settings stay out of the test. The stream is a temporary, closed at the end of its statement,
  // so the file is complete when the constructor returns. The entry is put into the JSON unescaped
  // and must not contain quotes. Tests declare this object first, so that the folder outlasts the
  // clients that read it.
  CredsFolder(const std::string& entry, const std::string& user, const std::string& password) {
    env_.Unset("NORVAK_CONFIG");
    cli::config::SetDir(dir_.path());
    std::ofstream(dir_.Join("config.json"))
        << R"({"auths":{")" << entry << R"(":{"auth":")" << base::Base64Encode(user + ":" + password) << R"("}}})";
  }

 private:
  platform::testing::ScopedEnv env_;
  platform::testing::TempDir dir_;
};

// An account service: the account token, then instance lists by path.
std::unique_ptr<httptest::Server> accountService(int listStatus, std::string listBody) {
  // The handler captures by value because it goes on answering after this function has returned
  // and its parameters are gone.
  auto s = httptest::Server::Start([=](const httptest::RecordedRequest& r) -> httptest::Reply {
    // The token path is answered before the bearer check, since that request is the one that
    // obtains the token. A list is then given only to a caller that passes "acct" on.
    if (r.Target == "/v2/auth/token") return {.Status = 200, .Body = R"({"access_token":"acct"})"};
    if (r.Header.Get("Authorization") != "Bearer acct") return {.Status = 401};
    return {.Status = listStatus, .Body = listBody};
  });
  return std::move(*s);
}

TEST(CloudInstances, ListsSortsAndRefuses) {
  CredsFolder creds("https://index.norvak.io/v1/", "rowan", "pw");
  // amd64 stands last on purpose, so that the sorting shows: the expected order is n-amd, n-arm,
  // n-v8. The "next" key has no field in the decoded type and must not disturb the decoding.
  auto srv = accountService(200, R"({"results":[
      {"name":"n-arm","platform":"linux/arm64","endpoint":"tcp://arm.norvak.cloud:443"},
      {"name":"n-v8","platform":"linux/arm64/v8","endpoint":"tcp://v8.norvak.cloud:443"},
      {"name":"n-amd","platform":"linux/amd64","endpoint":"tcp://amd.norvak.cloud:443"}],"next":null})");
  // Only the port is taken from the server's address. The host is written as "localhost", which
  // the domain check accepts.
  const std::string hub = "http://localhost:" + base::Split(srv->Addr(), ":")[1];
  // The third part of the group is dropped: the path asserted below holds only "acme" and "app".
  // An option that the function does not know, such as "other", is passed over without an error.
  auto list = GetBuilderInstances(bg, "acme/app/extra", {{"internal.hub.host", hub}, {"other", "x"}});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "n-amd");
  EXPECT_EQ((*list)[0].Endpoint, "tcp://amd.norvak.cloud:443");
  // The last entry is n-v8, whose platform has three parts and therefore yields no architecture.
  EXPECT_EQ((*list)[2].Arch(), "");
  const auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Target, "/v2/cloud-builds/accounts/acme/builder-groups/app/instances");

  // The account service receives the stored secret: a host outside the service's domains is
  // refused before anything is sent.
  EXPECT_EQ(msg(GetBuilderInstances(bg, "acme/app", {{"internal.hub.host", "https://hub.example.com"}}).error()),
            "invalid domain hub.example.com");

  // An empty list is a good answer to the request but still an error for the caller. It arises
  // after the listing has succeeded, so it lacks the "failed to get builders" prefix that the 404
  // below carries.
  auto empty = accountService(200, R"({"results":[]})");
  const std::string emptyHub = "http://localhost:" + base::Split(empty->Addr(), ":")[1];
  EXPECT_EQ(msg(GetBuilderInstances(bg, "acme/app", {{"internal.hub.host", emptyHub}}).error()),
            "no builders found for group: acme/app");
  auto missing = accountService(404, "");
  const std::string missingHub = "http://localhost:" + base::Split(missing->Addr(), ":")[1];
  EXPECT_EQ(msg(GetBuilderInstances(bg, "acme/app", {{"internal.hub.host", missingHub}}).error()),
            "failed to get builders: response status code: 404 Not Found");
}

// A build endpoint that records each call's metadata.
class recordingNode final : public v1::Control::Service {
 public:
  // gRPC runs handlers on its own threads, so the record is written under the lock. The metadata
  // refers to memory of the call and is copied into strings that outlive it.
  grpc::Status ListWorkers(grpc::ServerContext* ctx, const v1::ListWorkersRequest*, v1::ListWorkersResponse* out) override {
    std::lock_guard held(mu);
    std::vector<std::pair<std::string, std::string>> md;
    for (const auto& [k, v] : ctx->client_metadata()) md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    calls.push_back(std::move(md));
    out->add_record()->set_id("w1");
    return grpc::Status::OK;
  }
  // Guards calls. Tests hold it too while they read the record.
  std::mutex mu;
  std::vector<std::vector<std::pair<std::string, std::string>>> calls;
};

// A gRPC server on a free loopback port. With TLS, a new CA signs a certificate for "localhost"
// and its own certificate is written to caPath for the driver to trust; without TLS caPath stays
// empty. The service is declared before the server, so it is destroyed after the server that
// refers to it.
struct tlsNode {
  recordingNode svc;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string caPath;
  platform::testing::TempDir dir;

  explicit tlsNode(bool useTLS) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (useTLS) {
      auto ca = httptest::MakeCert("Cloud Node Test CA");
      // The name must match the host in the driver's address, or the client's certificate check
      // would reject the node.
      auto leaf = httptest::MakeCert("localhost", &*ca);
      grpc::SslServerCredentialsOptions o;
      o.pem_key_cert_pairs.push_back({leaf->KeyPEM, leaf->CertPEM});
      creds = grpc::SslServerCredentials(o);
      caPath = dir.Join("ca.pem");
      std::ofstream(caPath) << ca->CertPEM;
    }
    // Port 0 lets the system choose. The chosen number is written to port when BuildAndStart
    // succeeds, so it must not be read earlier.
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    b.RegisterService(&svc);
    // The result is null when the server cannot start, hence each test asserts it before using the
    // node.
    server = b.BuildAndStart();
  }
  ~tlsNode() { server->Shutdown(); }
};

TEST(CloudEngine, CallsCarryMetadataAndTheBearerTokenOverTLS) {
  CredsFolder creds("https://index.norvak.io/v1/", "rowan", "pw");
  // Counted on the server's side and read by the test, hence atomic. It is declared before the
  // server whose handler refers to it, so it also outlives that server.
  std::atomic<int> tokenRequests = 0;
  auto auth = httptest::Server::Start([&](const httptest::RecordedRequest& r) -> httptest::Reply {
    ++tokenRequests;
    if (r.Header.Get("Authorization") != "Basic " + base::Base64Encode("rowan:pw")) return {.Status = 401, .Body = "who"};
    return {.Status = 200, .Body = R"({"access_token":"builder-tok"})"};
  });
  ASSERT_TRUE(auth.ok());
  tlsNode node(true);
  ASSERT_TRUE(node.server);
  const std::string authHost = "http://localhost:" + base::Split((*auth)->Addr(), ":")[1];
  auto d = newDriver("cloud://acme/app", {{"internal.address", "tcp://localhost:" + std::to_string(node.port)},
                                          {"internal.auth.host", authHost},
                                          {"internal.tls.cacert", node.caPath}});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto c = (*d)->Client(bg, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Two calls on one client tell per-call work from shared work: the node must see both calls,
  // while the auth server sees a single token request.
  for (int i = 0; i < 2; ++i) {
    auto w = (*c)->ListWorkers(bg);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(w->at(0).ID, "w1");
  }
  EXPECT_EQ(tokenRequests.load(), 1);  // the token is kept for the minute
  std::lock_guard held(node.svc.mu);
  ASSERT_EQ(node.svc.calls.size(), 2u);
  std::vector<std::string> ours;
  std::string bearer;
  // gRPC adds metadata of its own, so the loop picks out the driver's five fixed keys and the
  // bearer token instead of comparing the whole set.
  for (const auto& [k, v] : node.svc.calls[0]) {
    if (k == "authorization") bearer = v;
    if (k == "millctl-version" || k == "user-context" || k == "user-platform" || k == "host-info" || k == "environment") {
      ours.push_back(k);
    }
  }
  EXPECT_EQ(bearer, "Bearer builder-tok");
  EXPECT_EQ(ours.size(), 5u);
}

// The node runs and needs no TLS, so an empty record at the end can only come from the failed
// token and not from a failed connection.
TEST(CloudEngine, ATokenFailureKeepsTheCallOffTheWire) {
  CredsFolder creds("https://index.norvak.io/v1/", "rowan", "pw");
  auto auth = httptest::Server::Start([](const httptest::RecordedRequest&) -> httptest::Reply {
    return {.Status = 401, .Headers = {{"x-trace-id", "t-9"}}, .Body = "denied"};
  });
  ASSERT_TRUE(auth.ok());
  tlsNode node(false);
  ASSERT_TRUE(node.server);
  const std::string authHost = "http://localhost:" + base::Split((*auth)->Addr(), ":")[1];
  auto d = newDriver("acme/app", {{"internal.address", "tcp://localhost:" + std::to_string(node.port)},
                                  {"internal.auth.host", authHost},
                                  {"internal.tls.insecure", "true"}});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto c = (*d)->Client(bg, {});
  // The client is created although the auth server refuses everybody, because the token is asked
  // for when a call is made and not before.
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(msg((*c)->ListWorkers(bg).error()),
            "failed to list workers: fetching auth token: got 401 Unauthorized. Trace ID: t-9. Response body: denied");
  // A stream is kept off the wire the same way, its reads ending at once.
  EXPECT_NE(msg((*c)->Prune(bg, nullptr)).find("fetching auth token: got 401 Unauthorized"), std::string::npos);
  std::lock_guard held(node.svc.mu);
  EXPECT_TRUE(node.svc.calls.empty());
}

TEST(CloudEngine, StatusProbe) {
  struct row {
    int status;
    Status want;
  };
  // Only 401 counts as running. A 200 leaves the node inactive just as a 404 does.
  for (const auto& [code, want] : std::vector<row>{{401, Status::Running}, {200, Status::Inactive}, {404, Status::Inactive}}) {
    auto tls = httptest::StartWithTestCA("Probe CA", [code](const httptest::RecordedRequest& r) -> httptest::Reply {
      // A probe of some other path would get 500 and read as inactive, which the 401 row would
      // catch.
      return {.Status = r.Target == "/v2/" ? code : 500};
    });
    ASSERT_TRUE(tls.ok());
    // Verification is skipped in insecure mode, so the certificate's name does not matter.
    auto d = newDriver("acme/app", {{"internal.address", "tcp://localhost:" + base::Split(tls->server->Addr(), ":")[1]},
                                    {"internal.tls.insecure", "1"}});
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto info = (*d)->Info(bg);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Status, want) << code;
    EXPECT_TRUE(info->DynamicNodes.empty());
  }
  // The missing file does not stop the driver from being built. It is read when the TLS settings
  // are made, so the error appears in Info.
  auto d = newDriver("acme/app", {{"internal.tls.cacert", "/nonexistent/ca.pem"}});
  ASSERT_TRUE(d.ok());
  EXPECT_NE(msg((*d)->Info(bg).error()).find("failed to create TLS config: could not read CA certificate /nonexistent/ca.pem"),
            std::string::npos);
}

}  // namespace
}  // namespace norvak::buildplugin::driver::cloud
