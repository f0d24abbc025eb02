#include "engineclient/api/types/registry/registry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::api::types::registry {
namespace {

// Undoes the URL-safe alphabet so that the standard decoder can check the text.
std::string DecodeURLBase64(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto r = base::Base64Decode(s);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(EncodeAuthConfig, CompactURLSafeJSON) {
  struct Case {
    AuthConfig auth;
    std::string json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{"user", "pass"}, R"({"username":"user","password":"pass"})"},
      {{.Username = "u", .ServerAddress = "https://r.example/v1/", .IdentityToken = "t"},
       R"({"username":"u","serveraddress":"https://r.example/v1/","identitytoken":"t"})"},
      // Bytes that base64 turns into "+" and "/" in the standard alphabet.
      {{.Password = "~~~???"}, R"({"password":"~~~???"})"},
      {{.Password = "<&>"}, R"({"password":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) {
    auto got = EncodeAuthConfig(c.auth);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->find_first_of("+/"), std::string::npos) << *got;
    EXPECT_EQ(got->size() % 4, 0u) << *got;
    EXPECT_EQ(DecodeURLBase64(*got), c.json);
  }
  EXPECT_EQ(*EncodeAuthConfig({}), "e30=");
  EXPECT_EQ(*EncodeAuthConfig({.Password = "~~~???"}), "eyJwYXNzd29yZCI6In5-fj8_PyJ9");
}

TEST(AuthConfig, PrintsNoSecrets) {
  AuthConfig auth{"user", "hunter2", "dXNlcjpodW50ZXIy", "u@example.com", "r.example", "idtok", ""};
  std::string text = base::Sprintf("%v", auth);
  EXPECT_EQ(text,
            "{Username:user Password:<redacted> Auth:<redacted> Email:u@example.com ServerAddress:r.example "
            "IdentityToken:<redacted> RegistryToken:}");
  for (const char* secret : {"hunter2", "dXNlcjpodW50ZXIy", "idtok"}) {
    EXPECT_EQ(base::Sprintf("%+v %s", auth, auth).find(secret), std::string::npos) << secret;
  }
}

TEST(NetIPNet, ParseAndText) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", ""},
      {"192.168.1.7/24", "192.168.1.0/24", ""},
      {"10.1.2.3/0", "0.0.0.0/0", ""},
      {"fd00::1/8", "fd00::/8", ""},
      {"2001:db8::1/128", "2001:db8::1/128", ""},
      {"", "", "invalid CIDR address: "},
      {"10.0.0.0", "", "invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/33", "", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0/-1", "", "invalid CIDR address: 10.0.0.0/-1"},
      {"host/8", "", "invalid CIDR address: host/8"},
  };
  for (const Case& c : cases) {
    auto got = NetIPNet::Parse(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  NetIPNet n;
  EXPECT_EQ(base::json::Unmarshal("null", n).Message(), "invalid CIDR address: ");
  EXPECT_EQ(base::json::Unmarshal("5", n).Message(), "json: cannot unmarshal number into Go value of type string");
}

TEST(ServiceConfig, LegacyFieldsAndSortedKeys) {
  ServiceConfig sc;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"AllowNondistributableArtifactsCIDRs":[],"InsecureRegistryCIDRs":["127.0.0.1/8","::1/128"],)"
      R"("IndexConfigs":{"registry.example":{"Name":"registry.example","Mirrors":[],"Secure":true,"Official":true}},"Mirrors":null})",
      sc));
  ASSERT_TRUE(sc.AllowNondistributableArtifactsCIDRs.has_value());
  EXPECT_FALSE(sc.AllowNondistributableArtifactsHostnames.has_value());
  EXPECT_EQ(sc.InsecureRegistryCIDRs->at(0).String(), "127.0.0.0/8");
  EXPECT_EQ(*base::json::Marshal(sc),
            R"({"AllowNondistributableArtifactsCIDRs":null,"IndexConfigs":{"registry.example":{"Mirrors":[],"Name":"registry.example",)"
            R"("Official":true,"Secure":true}},"InsecureRegistryCIDRs":["127.0.0.0/8","::1/128"],"Mirrors":null})");

  ServiceConfig plain;
  plain.AllowNondistributableArtifactsHostnames = std::vector<std::string>{"secret.example"};
  EXPECT_EQ(*base::json::Marshal(plain),
            R"({"AllowNondistributableArtifactsHostnames":null,"IndexConfigs":null,"InsecureRegistryCIDRs":null,"Mirrors":null})");

  ServiceConfig bad;
  EXPECT_EQ(base::json::Unmarshal(R"({"InsecureRegistryCIDRs":["nope"]})", bad).Message(),
            "invalid CIDR address: nope");
}

TEST(RegistryRecords, JSONForms) {
  SearchResult r;
  ASSERT_FALSE(base::json::Unmarshal(R"({"star_count":3,"is_official":true,"name":"busybox","description":"d"})", r));
  EXPECT_EQ(r.StarCount, 3);
  EXPECT_EQ(*base::json::Marshal(r),
            R"({"star_count":3,"is_official":true,"name":"busybox","is_automated":false,"description":"d"})");
  EXPECT_EQ(*base::json::Marshal(AuthenticateOKBody{}), R"({"IdentityToken":"","Status":""})");

  DistributionInspect di;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:1","size":7},)"
      R"("Platforms":[{"architecture":"amd64","os":"linux"},{"architecture":"arm64","os":"linux","variant":"v8"}]})",
      di));
  EXPECT_EQ(di.Descriptor.Size, 7);
  EXPECT_EQ(di.Platforms->at(1).Variant, "v8");
}

}  // namespace
}  // namespace norvak::engineclient::api::types::registry
