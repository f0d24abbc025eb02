#include "cli/context/norvak/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::cli::context::norvak {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-endpoint-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string path;
};

store::Config EngineConfig() {
  return store::NewConfig(nullptr, {{NorvakEndpoint, [] { return std::make_shared<store::Typed<EndpointMeta>>(); }}});
}

// A context stored with podman's API service as its engine: the client its options make answers.
TEST(EndpointTest, AStoredContextReachesItsEngine) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "podman is not installed";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  Folder root;
  auto s = store::New(root.path, EngineConfig());
  ASSERT_FALSE(s->CreateOrUpdate(
      {.Name = "podman",
       .Endpoints = {{NorvakEndpoint, std::make_shared<store::Typed<EndpointMeta>>(EndpointMeta{(*engine)->Host(), false})}}}));
  auto meta = s->GetMetadata("podman");
  ASSERT_TRUE(meta.ok());
  auto ep = EndpointFromContext(*meta);
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  auto full = WithTLSData(*s, "podman", *ep);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full->TLS);
  auto opts = full->ClientOpts();
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ::unsetenv("NORVAK_API_VERSION");
  auto client = engineclient::client::NewClientWithOpts(*opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto [ping, err] = (*client)->Ping(base::Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(ping.APIVersion.empty());
}

TEST(EndpointTest, OptionsAndTLSConfiguration) {
  EXPECT_EQ(Endpoint{}.ClientOpts()->size(), 2u);
  EXPECT_EQ(EndpointFromContext({.Name = "x"}).error().Message(), "cannot find norvak endpoint in context");
  auto generic = std::make_shared<store::Generic>();
  EXPECT_EQ(EndpointFromContext({.Name = "x", .Endpoints = {{"norvak", generic}}}).error().Message(),
            "endpoint \"norvak\" is not of type EndpointMeta");

  Endpoint skip;
  skip.Host = "tcp://h:1";
  skip.SkipTLSVerify = true;
  auto cfg = skip.tlsConfig();
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(*cfg);
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  EXPECT_TRUE((*cfg)->Certificates.empty());
  EXPECT_EQ((*cfg)->CipherSuites, (std::vector<uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F}));

  Folder keys;
  base::Command gen("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", keys.path + "/key.pem", "-out", keys.path + "/cert.pem", "-days", "1",
                                "-subj", "/CN=engine"});
  ASSERT_FALSE(gen.Run());
  std::string cert = keys.Read("cert.pem"), key = keys.Read("key.pem");

  Endpoint tls;
  tls.Host = "tcp://h:2376";
  tls.TLS = TLSData{.CA = cert, .Cert = cert};  // a certificate without its key: none offered
  cfg = tls.tlsConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE((*cfg)->Certificates.empty());
  ASSERT_TRUE((*cfg)->RootCAs);

  tls.TLS->Key = key;
  cfg = tls.tlsConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->Certificates.size(), 1u);
  EXPECT_EQ(tls.ClientOpts()->size(), 4u);

  // A key protected by a passphrase is refused before anything else, and never quoted.
  std::string encrypted = "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nSECRETBYTES\n"
                          "-----END EC PRIVATE KEY-----\n";
  tls.TLS->Key = encrypted;
  EXPECT_THAT(tls.tlsConfig().error().Message(), testing::StartsWith("private key is encrypted"));
  tls.TLS->Key = key.substr(0, key.size() / 2) + "-----END PRIVATE KEY-----\n";
  auto bad = tls.tlsConfig();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), testing::StartsWith("failed to retrieve context tls info: "));
  EXPECT_THAT(bad.error().Message(), testing::Not(testing::HasSubstr(key.substr(40, 20))));
  tls.TLS->Key = "no pem here";
  EXPECT_EQ(tls.tlsConfig().error().Message(), "no valid private key found");
  tls.TLS->CA = "not a certificate";
  EXPECT_EQ(tls.tlsConfig().error().Message(), "failed to retrieve context tls info: ca.pem seems invalid");
}

}  // namespace
}  // namespace norvak::cli::context::norvak
