#include "registry/service/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::registry::service {
namespace {

namespace fs = std::filesystem;

std::string Text(const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }

TEST(ValidateMirror, Forms) {
  EXPECT_EQ(Text(ValidateMirror("https://mirror.example")), "https://mirror.example/");
  EXPECT_EQ(Text(ValidateMirror("https://mirror.example/")), "https://mirror.example/");
  EXPECT_EQ(Text(ValidateMirror("https://mirror.example//")), "https://mirror.example//");
  EXPECT_EQ(Text(ValidateMirror("ftp://mirror.example")),
            R"(error: invalid mirror: unsupported scheme "ftp" in "ftp://mirror.example")");
  EXPECT_EQ(Text(ValidateMirror("https://mirror.example/?x=1")),
            R"(error: invalid mirror: query or fragment at end of the URI "https://mirror.example/?x=1")");
  auto creds = ValidateMirror("https://ann:hunter2@mirror.example");
  EXPECT_EQ(Text(creds), R"(error: invalid mirror: username/password not allowed in URI "https://ann:xxxxx@mirror.example")");
  EXPECT_TRUE(engineclient::errdefs::IsInvalidParameter(creds.error()));
}

TEST(ServiceConfig, InsecureRegistries) {
  auto c = NewServiceConfig({"https://m.example", "https://m.example/"}, {"HTTP://myhost:5000", "10.0.0.0/8", "10.0.0.0/8"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Mirrors, std::vector<std::string>{"https://m.example/"});
  std::vector<std::string> nets;
  for (const auto& n : c->InsecureRegistryCIDRs) nets.push_back(n.Text);
  EXPECT_EQ(nets, (std::vector<std::string>{"10.0.0.0/8", "::1/128", "127.0.0.0/8"}));
  EXPECT_FALSE(c->IndexConfigs.at("myhost:5000").Secure);
  EXPECT_TRUE(c->IndexConfigs.at(std::string(OfficialIndexName)).Secure);

  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"ftp://myhost", "insecure registry ftp://myhost should not contain '://'"},
      {"-myhost", "invalid index name (-myhost). Cannot begin or end with a hyphen"},
      {"myhost:70000", R"(insecure registry myhost:70000 is not valid: invalid port "70000")"},
      {"my_host", R"(insecure registry my_host is not valid: invalid host "my_host")"},
  };
  for (const auto& k : cases) {
    auto bad = NewServiceConfig({}, {k.entry});
    EXPECT_EQ(bad.ok() ? "ok" : bad.error().Message(), k.want);
  }
  EXPECT_FALSE(ValidateHostPort("[::1]:5000"));
  auto official = NewServiceConfig({}, {std::string(OfficialIndexName)});
  EXPECT_TRUE(official->IndexConfigs.at(std::string(OfficialIndexName)).Secure);
}

TEST(Service, Endpoints) {
  auto s = NewService({"https://m1.example", "http://m2.example"}, {});
  ASSERT_TRUE(s.ok());
  for (auto host : {OfficialIndexName, LegacyIndexHostname}) {
    auto pull = (*s)->LookupPullEndpoints(std::string(host));
    ASSERT_TRUE(pull.ok());
    ASSERT_EQ(pull->size(), 3u);
    EXPECT_TRUE((*pull)[0].Mirror);
    EXPECT_EQ((*pull)[1].URL.String(), "http://m2.example/");
    EXPECT_TRUE((*pull)[2].Official);
    EXPECT_EQ((*s)->LookupPushEndpoints(std::string(host))->size(), 1u);
  }
  auto local = (*s)->LookupPullEndpoints("localhost:5000");
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[0].URL.String(), "https://localhost:5000");
  EXPECT_EQ((*local)[1].URL.String(), "http://localhost:5000");
  EXPECT_TRUE((*local)[0].TLSConfig->InsecureSkipVerify);
  // Trusted because the name resolved to loopback: its connections stay on loopback.
  EXPECT_FALSE((*local)[0].DialOnly.empty());
  auto literal = (*s)->LookupPullEndpoints("127.0.0.1:5000");
  EXPECT_TRUE((*literal)[0].DialOnly.empty()) << "an address literal is what it is";
}

TEST(RestrictedDialer, OnlyIntoItsNetworks) {
  auto server = httpclient::httptest::Server::Start([](const auto&) { return httpclient::httptest::Reply{200, {}, "ok"}; });
  ASSERT_TRUE(server.ok());
  auto loopback = *IPNet::Parse("127.0.0.0/8");
  auto dial = RestrictedDialer({loopback}, std::chrono::seconds(5));
  EXPECT_TRUE(dial(base::Context::Background(), "tcp", (*server)->Addr()).ok());
  auto port = (*server)->Addr().substr((*server)->Addr().rfind(':') + 1);
  auto outside = dial(base::Context::Background(), "tcp", "192.0.2.1:" + port);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(base::HasSuffix(outside.error().Message(), "no address of the host lies in its insecure networks"))
      << outside.error().Message();
}

TEST(ParseRepositoryInfo, Indexes) {
  auto official = ParseRepositoryInfo(*engineclient::reference::ParseNormalizedNamed("ubuntu:22.04"));
  EXPECT_TRUE(official->Official);
  EXPECT_TRUE(official->Index.Official);
  EXPECT_TRUE(official->Name.Tag.empty());
  auto user = ParseRepositoryInfo(*engineclient::reference::ParseNormalizedNamed("someuser/app"));
  EXPECT_FALSE(user->Official);
  EXPECT_TRUE(user->Index.Secure);
  auto local = ParseRepositoryInfo(*engineclient::reference::ParseNormalizedNamed("localhost:5000/app"));
  EXPECT_EQ(local->Index.Name, "localhost:5000");
  EXPECT_FALSE(local->Index.Secure);
  EXPECT_EQ(GetAuthConfigKey(official->Index), OfficialIndexServer);
  EXPECT_EQ(GetAuthConfigKey(local->Index), "localhost:5000");
}

TEST(ReadCertsDirectory, Files) {
  std::string tmpl = (fs::temp_directory_path() / "norvak-certs-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  httpclient::TLSConfig c;
  EXPECT_FALSE(ReadCertsDirectory(c, (dir / "absent").string()));
  auto cert = *httpclient::httptest::MakeCert("127.0.0.1");
  std::ofstream(dir / "ca.crt") << cert.CertPEM;
  ASSERT_FALSE(ReadCertsDirectory(c, dir.string()));
  ASSERT_NE(c.RootCAs, nullptr);
  EXPECT_FALSE(c.RootCAs->empty());
  std::ofstream(dir / "client.cert") << cert.CertPEM;
  EXPECT_EQ(ReadCertsDirectory(c, dir.string()).Message(),
            "missing key client.key for client certificate client.cert. CA certificates must use the extension .crt");
  std::ofstream(dir / "client.key") << cert.KeyPEM;
  httpclient::TLSConfig with_pair;
  ASSERT_FALSE(ReadCertsDirectory(with_pair, dir.string()));
  EXPECT_EQ(with_pair.Certificates.size(), 1u);
  EXPECT_EQ(CleanPath("myhost:5000"), "myhost5000");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvak::registry::service
