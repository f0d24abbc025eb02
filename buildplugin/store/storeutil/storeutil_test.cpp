/*
 * Runs the store helpers against a temporary command-line folder and hand-made node groups. The
 * cases follow the order of preference in the lookups: a stored current instance before the
 * context, and a proxy entry for the host before the default one. The registry case feeds in node
 * files laid out as LoadConfigFiles lays them out, then breaks the configuration to see what is
 * still returned.
 */
#include "buildplugin/store/storeutil/storeutil.h"

#include <gtest/gtest.h>

#include "buildplugin/util/norvakutil/norvakutil_testing.h"
#include "buildplugin/util/confutil/confutil.h"

namespace norvak::buildplugin::store::storeutil {
namespace {

// The steps build on each other: the context answers while the store is empty, and the same call
// gives "mine" once that is saved and made current.
TEST(GetStore, InTheCommandLineFolder) {
  testing::CliFolder f({{"remote-a", "tcp://10.0.0.1:2375"}}, "remote-a");
  auto t = GetStore(f.cli());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(util::confutil::NewConfig(&f.cli()).Dir(), f.dir() + "/millctl");
  // Nothing stored: the current context stands for the builder.
  auto ng = GetCurrentInstance(*t->first, f.cli());
  ASSERT_TRUE(ng.ok()) << ng.error().Message();
  EXPECT_EQ((*ng)->Name, "remote-a");
  EXPECT_TRUE((*ng)->NorvakContext);
  ASSERT_EQ((*ng)->Nodes.size(), 1u);
  EXPECT_EQ((*ng)->Nodes[0].Endpoint, "remote-a");
  // A stored instance made current for the endpoint wins.
  NodeGroup mine{.Name = "mine", .Driver = "remote"};
  // These calls return an error that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(mine.Update("", "tcp://b:1234", {}, true, true, std::nullopt, "", std::nullopt));
  ASSERT_FALSE(t->first->Save(mine));
  ASSERT_FALSE(t->first->SetCurrent("remote-a", "mine", false, false));
  EXPECT_EQ((*GetCurrentInstance(*t->first, f.cli()))->Name, "mine");
  // The name is neither stored nor a context, so the search runs through both before failing.
  EXPECT_EQ(GetNodeGroup(*t->first, f.cli(), "nowhere").error().Message(), R"(no builder "nowhere" found)");
}

TEST(GetProxyConfig, HostOrDefault) {
  // Only "default" is present, so the host lookup falls back to it. The HTTPS and FTP values are
  // unset and must not appear as empty entries, and allProxy is not among the four exported.
  testing::CliFolder f({}, "default",
                       R"({"proxies":{"default":{"httpProxy":"http://p:3128","noProxy":"local","allProxy":"x"}}})");
  EXPECT_EQ(GetProxyConfig(f.cli()),
            (std::map<std::string, std::string>{{"HTTP_PROXY", "http://p:3128"}, {"NO_PROXY", "local"}}));
}

TEST(GetImageConfig, RegistriesFromTheFirstNode) {
  testing::CliFolder f({}, "default");
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  NodeGroup ng{.Name = "b"};
  ng.Nodes.push_back(Node{.Name = "b0",
                          .Files = {{"craftmilld.toml", bytes("[registry.\"r:5000\"]\nmirrors = [\"m\"]\ninsecure = true\n"
                                                               "ca = [\"/etc/craftmill/certs/r/ca.pem\", \"/other/ca.pem\"]\n"
                                                               "[[registry.\"r:5000\".keypair]]\nkey = \"/etc/craftmill/k\"\n"
                                                               "cert = \"/etc/craftmill/c\"\n")},
                                    {"certs/r/ca.pem", bytes("CA")},
                                    {"k", bytes("KEY")},
                                    {"c", bytes("CERT")}}});
  auto [opt, err] = GetImageConfig(f.cli(), &ng);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(opt.Auth, &f.cli().ConfigFile());
  ASSERT_TRUE(opt.RegistryConfig);
  const auto& r = opt.RegistryConfig->at("r:5000");
  EXPECT_EQ(r.Mirrors, std::vector<std::string>{"m"});
  EXPECT_EQ(r.Insecure, true);
  EXPECT_EQ(r.RootCAs, std::vector<std::string>{"CA"});  // the one outside the folder is not in the files
  ASSERT_EQ(r.KeyPairs.size(), 1u);
  EXPECT_EQ(r.KeyPairs[0].Certificate, "CERT");

  // The table header is never closed, so the text fails to parse and the error comes beside
  // options without registries.
  ng.Nodes[0].Files["craftmilld.toml"] = bytes("[registry\n");
  auto [partial, parseErr] = GetImageConfig(f.cli(), &ng);
  EXPECT_TRUE(parseErr);
  EXPECT_FALSE(partial.RegistryConfig);
  // A null group is valid input and gives neither an error nor registries.
  auto [none, noErr] = GetImageConfig(f.cli(), nullptr);
  EXPECT_FALSE(noErr);
  EXPECT_FALSE(none.RegistryConfig);
}

}  // namespace
}  // namespace norvak::buildplugin::store::storeutil
