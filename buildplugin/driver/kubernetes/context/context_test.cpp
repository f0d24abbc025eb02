#include "buildplugin/driver/kubernetes/context/context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "cli/command/defaultcontext.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::kubernetes::context {
namespace {

namespace store = cli::context::store;

// A kubeconfig whose cluster's authority is a file beside it, named relatively.
void writeKubeconfig(const std::string& path, const std::string& server) {
  // Context x, the current one, sets the namespace "build"; y differs in setting none. The user
  // has a token but no client certificate, so the authority is the one piece of TLS material.
  std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << server
                      << "\n    certificate-authority: ca.pem\nusers:\n- name: u\n  user:\n    token: secret-token\n"
                      << "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n    namespace: build\n"
                      << "- name: y\n  context:\n    cluster: c\n    user: u\ncurrent-context: x\n";
  std::ofstream(std::filesystem::path(path).parent_path() / "ca.pem") << "CA PEM";
}

// HOME is redirected and KUBECONFIG cleared before each test, so the default lookup cannot pick up
// the configuration of whoever runs it. The kubeconfig sits outside .kube, so it is found only
// when a test names it.
class EndpointConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir.path());
    env.Unset("KUBECONFIG");
    kubeconfig = dir.Join("kubeconfig");
    writeKubeconfig(kubeconfig, "https://k8s.example:6443");
  }
  // Declared before env and therefore destroyed after it, so the folder outlasts the variables
  // that point into it.
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::string kubeconfig;
};

TEST_F(EndpointConfigTest, KubernetesEndpointsNameTheirKubeconfig) {
  auto cc = ConfigFromEndpoint("kubernetes://?kubeconfig=" + kubeconfig, nullptr);
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  auto rest = (*cc)->RESTConfig();
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(rest->Host, "https://k8s.example:6443");
  // The kubeconfig says just "ca.pem"; finding the content shows that the name was resolved
  // against the kubeconfig's folder.
  EXPECT_EQ(rest->CAData, "CA PEM");
  EXPECT_EQ(rest->BearerToken, "secret-token");
  EXPECT_EQ((*cc)->Namespace()->first, "build");

  // The failure comes from ConfigFromEndpoint itself, since it asks for the namespace at once and
  // the load behind that call stats the named file.
  auto missing = ConfigFromEndpoint("kubernetes://?kubeconfig=" + dir.Join("none"), nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Contains(missing.error().Message(), "no such file or directory")) << missing.error().Message();

  // No query: the user's files by the usual rules.
  std::filesystem::create_directories(dir.Join(".kube"));
  // The .kube folder is made first because ofstream does not create missing folders.
  writeKubeconfig(dir.Join(".kube/config"), "https://home.example:6443");
  auto home = ConfigFromEndpoint("kubernetes://", nullptr);
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ((*home)->RESTConfig()->Host, "https://home.example:6443");
}

TEST_F(EndpointConfigTest, ContextsWithAndWithoutAKubernetesEndpoint) {
  // Registered before the store's configuration is built, so that the "kubernetes" endpoint type
  // is known by then.
  Register();
  auto s = store::New(dir.Join("contexts"), cli::command::DefaultContextStoreConfig());
  EndpointMeta m;
  m.Host = "https://ctx.example:6443";
  m.DefaultNamespace = "team";
  m.UsernamePassword = context::UsernamePassword{"me", "pw"};
  store::Metadata meta{"with", nullptr, {{KubernetesEndpoint, std::make_shared<store::Typed<EndpointMeta>>(m)}}};
  // These calls return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(s->CreateOrUpdate(meta));
  // Three of the files come back below as authority, certificate and key; other.pem matches none
  // of them and must not disturb the result.
  const store::EndpointTLSData tls{{{"ca.pem", "CA"}, {"cert.pem", "CERT"}, {"key.pem", "KEY"}, {"other.pem", "x"}}};
  ASSERT_FALSE(s->ResetEndpointTLSMaterial("with", KubernetesEndpoint, &tls));
  auto cc = ConfigFromEndpoint("with", s.get());
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  auto rest = (*cc)->RESTConfig();
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(rest->Host, "https://ctx.example:6443");
  EXPECT_EQ(rest->CAData, "CA");
  EXPECT_EQ(rest->CertData, "CERT");
  EXPECT_EQ(rest->KeyData, "KEY");
  EXPECT_EQ(rest->Username, "me");
  EXPECT_EQ(rest->Password, "pw");
  EXPECT_EQ((*cc)->Namespace()->first, "team");

  // A context of another kind: the user's kubeconfig, read when first used.
  ASSERT_FALSE(s->CreateOrUpdate({"without", nullptr, {}}));
  // Has to be set before the call below: the path is worked out when the configuration is made,
  // although the file is read later.
  env.Set("KUBECONFIG", kubeconfig);
  auto user = ConfigFromEndpoint("without", s.get());
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ((*user)->RESTConfig()->Host, "https://k8s.example:6443");
  // A context the store does not have is an error, not a fallback to the kubeconfig that
  // KUBECONFIG still names.
  EXPECT_FALSE(ConfigFromEndpoint("unknown", s.get()).ok());
}

TEST_F(EndpointConfigTest, TheDefaultContextsEndpointAndItsRecord) {
  env.Set("KUBECONFIG", kubeconfig);
  auto d = ResolveDefault();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(d->has_value());
  const auto* m = store::As<EndpointMeta>((*d)->Endpoint);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Host, "https://k8s.example:6443");
  EXPECT_EQ(m->DefaultNamespace, "build");
  EXPECT_EQ(m->Token.Reveal(), "secret-token");
  ASSERT_TRUE((*d)->TLS);
  // Certificate and key are empty in this kubeconfig and so left unset, which is why there is no
  // cert.pem or key.pem entry.
  EXPECT_EQ((*d)->TLS->Files, (std::map<std::string, std::string>{{"ca.pem", "CA PEM"}}));
  // The default context carries it once the type is registered.
  Register();
  auto dc = cli::command::ResolveDefaultContext({}, cli::command::DefaultContextStoreConfig());
  ASSERT_TRUE(dc.ok()) << dc.error().Message();
  EXPECT_TRUE(dc->Meta.Endpoints.contains(KubernetesEndpoint));
  EXPECT_EQ(dc->TLS.Endpoints[KubernetesEndpoint].Files.at("ca.pem"), "CA PEM");

  // A named file that does not exist makes FromKubeConfig fail, and ResolveDefault turns that into
  // a success without a value.
  env.Set("KUBECONFIG", dir.Join("none"));
  auto none = ResolveDefault();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  EndpointMeta only;
  only.Host = "h";
  // Empty members marked omitempty vanish, the token too, because its codec reports an empty
  // secret as empty. SkipTLSVerify is written even when false.
  EXPECT_EQ(*base::json::Marshal(only), R"({"Host":"h","SkipTLSVerify":false})");
  // What is stored reads back whole, the secrets with it.
  EndpointMeta full = only;
  full.Token = "t";
  full.UsernamePassword = context::UsernamePassword{"me", "pw"};
  const std::string text = *base::json::Marshal(full);
  // The codec writes secrets as plain strings, which the store needs to read them back; the checks
  // below confirm the round trip.
  EXPECT_EQ(text, R"({"Host":"h","SkipTLSVerify":false,"usernamePassword":{"username":"me","password":"pw"},"token":"t"})");
  EndpointMeta back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(back.Token.Reveal(), "t");
  EXPECT_EQ(back.UsernamePassword->Password.Reveal(), "pw");
}

}  // namespace
}  // namespace norvak::buildplugin::driver::kubernetes::context
