// The cloud driver against the service's stand-ins: the account service of the cloud stand-in,
// the registry's token realm, and the build endpoint in front of a node and the registry.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "cli/config/config.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"
#include "standins/cloud/buildendpoint.h"
#include "standins/cloud/cloud.h"
#include "standins/registry/registry.h"

namespace norvak::buildplugin::driver::cloud {
namespace {

namespace httptest = httpclient::httptest;
const base::Context bg = base::Context::Background();
// gRPC's c-ares resolver keeps a few bytes for the process's life, which the leak checker
// reports at exit; the system's resolver finds loopback names as well.
const bool nativeResolver = (setenv("GRPC_DNS_RESOLVER", "native", 1), true);
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }
std::string localhost(const std::string& hostPort) { return "localhost:" + base::Split(hostPort, ":")[1]; }

class CloudService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("NORVAK_CONFIG");
    cli::config::SetDir(dir_.path());
    // The user signed in to the service's registry.
    std::ofstream(dir_.Join("config.json"))
        << R"({"auths":{"https://index.norvak.io/v1/":{"auth":")" << base::Base64Encode("rowan:hunter2") << R"("}}})";

    auto c = standins::cloud::Server::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud_ = std::move(*c);
    // The account service's certificate names 127.0.0.1, which the domain check refuses: its
    // clients dial localhost and verify the address.
    auto transport = std::make_shared<httpclient::Transport>();
    transport->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
    transport->TLSClientConfig->RootCAs = std::make_shared<httpclient::CertPool>();
    transport->TLSClientConfig->RootCAs->AppendCertsFromPEM(cloud_->CACertPEM());
    transport->TLSClientConfig->ServerName = "127.0.0.1";
    httpclient::SetDefaultTransport(transport);

    auto r = standins::registry::Server::Start({.users = {{"rowan", "hunter2"}}, .token_auth = true});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    registry_ = std::move(*r);

    auto ca = httptest::MakeCert("Build Endpoint Test CA");
    auto leaf = httptest::MakeCert("localhost", &*ca);
    ASSERT_TRUE(ca.ok() && leaf.ok());
    caPath_ = dir_.Join("endpoint-ca.pem");
    std::ofstream(caPath_) << ca->CertPEM;
    auto e = standins::cloud::BuildEndpoint::Start(
        {.CertPEM = leaf->CertPEM,
         .KeyPEM = leaf->KeyPEM,
         .RegistryHost = registry_->Host(),
         .Admits = [reg = registry_.get()](const std::string& token,
                                           const std::string& builder) { return reg->Admits(token, "builder:" + builder + ":build"); },
         .Builder = "acme/app"});
    ASSERT_TRUE(e.ok()) << e.error().Message();
    endpoint_ = std::move(*e);
    cloud_->SetInstances("acme/app", {{"app-arm64", "linux/arm64", "tcp://arm.norvak.cloud:443"},
                                      {"app-amd64", "linux/amd64", endpoint_->Address()}});
  }
  void TearDown() override {
    httpclient::SetDefaultTransport(nullptr);
    if (endpoint_) endpoint_->Close();
    if (registry_) registry_->Close();
  }

  std::map<std::string, std::string> nodeOptions() const {
    return {{"internal.address", endpoint_->Address()},
            {"internal.auth.host", "http://" + localhost(registry_->Host())},
            {"internal.tls.cacert", caPath_}};
  }
  std::string hub() const { return "https://" + localhost(cloud_->Host()); }

  platform::testing::ScopedEnv env_;
  platform::testing::TempDir dir_;
  std::unique_ptr<standins::cloud::Server> cloud_;
  std::unique_ptr<standins::registry::Server> registry_;
  std::unique_ptr<standins::cloud::BuildEndpoint> endpoint_;
  std::string caPath_;
};

TEST_F(CloudService, InstancesBecomeNodesThatAnswerWithTheBuildersToken) {
  // The account service is busy twice; the retrying client waits as Retry-After says.
  cloud_->FailNext("/v2/auth/token", 503, 1, "{}", 0);
  cloud_->FailNext("/v2/auth/token", 429, 1, "{}", 0);
  auto list = GetBuilderInstances(bg, "acme/app", {{"internal.hub.host", hub()}});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "app-amd64");
  EXPECT_GE(cloud_->RequestsTo("/v2/auth/token").size(), 2u);
  EXPECT_EQ(msg(GetBuilderInstances(bg, "acme/none", {{"internal.hub.host", hub()}}).error()),
            "failed to get builders: response status code: 404 Not Found");
  EXPECT_EQ(msg(GetBuilderInstances(bg, "other/app", {{"internal.hub.host", hub()}}).error()),
            "failed to get builders: response status code: 403 Forbidden");

  Init();
  auto f = GetFactory("cloud", true);
  ASSERT_TRUE(f.ok());
  InitConfig cfg;
  cfg.Name = BuilderName((*list)[0].Name);
  cfg.EndpointAddr = "cloud://acme/app";
  cfg.DriverOpts = nodeOptions();
  cfg.DriverOpts["internal.address"] = (*list)[0].Endpoint;
  auto d = (*f)->New(bg, cfg);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The probe reaches the registry behind the endpoint, which asks for credentials.
  auto info = (*d)->Info(bg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Running);

  auto c = (*d)->Client(bg, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A request large enough to compress goes compressed.
  auto workers = (*c)->ListWorkers(bg, {buildengine::client::WithFilter({std::string(2000, 'a')})});
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  EXPECT_EQ(workers->at(0).ID, "cloud-worker");
  ASSERT_TRUE((*c)->Info(bg).ok());
  auto calls = endpoint_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Refused, "");
  EXPECT_TRUE(calls[0].Compressed);
  EXPECT_LT(calls[0].RequestSize, 200u);
  EXPECT_EQ(calls[0].Metadata.count("user-context"), 1u);

  // The builder's token is a registry token that pulls the builder's results by digest.
  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  const std::string digest = registry_->PutManifest("acme/app", "tmp", "application/vnd.oci.image.manifest.v1+json", manifest);
  auto token = login(bg, "https://index.norvak.io/v1/", "http://" + localhost(registry_->Host()), "acme/app");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  auto pullTransport = std::make_shared<httpclient::Transport>();
  pullTransport->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
  pullTransport->TLSClientConfig->RootCAs = std::make_shared<httpclient::CertPool>();
  pullTransport->TLSClientConfig->RootCAs->AppendCertsFromPEM(*base::ReadFile(caPath_));
  auto req = httpclient::NewRequestWithContext(
      bg, "GET", "https://" + localhost(endpoint_->Address().substr(6)) + "/v2/acme/app/manifests/" + digest);
  ASSERT_TRUE(req.ok());
  (*req)->Header.Set("Authorization", "Bearer " + *token);
  auto resp = httpclient::Client{.Transport = pullTransport}.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ(*httpclient::ReadAll(*(*resp)->Body), manifest);
}

TEST_F(CloudService, TheEndpointRefusesCallsWithoutTheBuildersToken) {
  Init();
  auto f = GetFactory("cloud", true);
  ASSERT_TRUE(f.ok());
  InitConfig cfg;
  cfg.EndpointAddr = "cloud://acme/other";  // a token for another builder
  cfg.DriverOpts = nodeOptions();
  auto d = (*f)->New(bg, cfg);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto c = (*d)->Client(bg, {});
  ASSERT_TRUE(c.ok());
  EXPECT_NE(msg((*c)->ListWorkers(bg).error()).find("invalid bearer token"), std::string::npos);
  auto calls = endpoint_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Refused, "invalid bearer token");
}

TEST_F(CloudService, ABusyEndpointIsWaitedOutByTheProbeAndFailsEachRefusedCall) {
  Init();
  auto f = GetFactory("cloud", true);
  ASSERT_TRUE(f.ok());
  InitConfig cfg;
  cfg.EndpointAddr = "cloud://acme/app";
  cfg.DriverOpts = nodeOptions();
  auto d = (*f)->New(bg, cfg);
  ASSERT_TRUE(d.ok()) << d.error().Message();

  // The probe's retrying client waits as long as Retry-After says instead of its first 100 ms.
  endpoint_->FailNext(503, 1, 1);
  const auto start = std::chrono::steady_clock::now();
  auto info = (*d)->Info(bg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Running);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  auto refusals = endpoint_->Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_FALSE(refusals[0].GRPC);
  EXPECT_EQ(refusals[0].RequestLine, "GET /v2/ HTTP/1.1");

  // Engine calls are not retried: each refused call fails with what the front said, and the
  // client's next call dials again; once the front lets calls through they reach the node.
  auto c = (*d)->Client(bg, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::vector<int> statuses = {429, 503, 401};
  for (int status : statuses) endpoint_->FailNext(status, 1, 2);
  for (int status : statuses) {
    auto refused = (*c)->ListWorkers(bg);
    ASSERT_FALSE(refused.ok()) << status;
    EXPECT_NE(refused.error().Message().find(std::to_string(status)), std::string::npos) << refused.error().Message();
  }
  EXPECT_TRUE(endpoint_->Calls().empty());
  refusals = endpoint_->Refusals();
  ASSERT_EQ(refusals.size(), 4u);
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_TRUE(refusals[i + 1].GRPC);
    EXPECT_EQ(refusals[i + 1].Status, statuses[i]);
  }
  auto workers = (*c)->ListWorkers(bg);
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  EXPECT_EQ(endpoint_->Calls().size(), 1u);
}

}  // namespace
}  // namespace norvak::buildplugin::driver::cloud
