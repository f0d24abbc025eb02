/*
 * Checks that a shared connection stays open until its last reference is given back, and that
 * platforms, statuses and dial headers turn into the expected text.
 */
#include <gtest/gtest.h>

#include "forgewatch/buildermanager/manager.h"

namespace norvak::forgewatch::buildermanager {
namespace {

TEST(ClientsTest, ConnectionClosesWithItsLastReference) {
  auto c = buildengine::client::New(base::Context::Background(), "tcp://127.0.0.1:1");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto sc = std::make_shared<SharedClient>(BuildClient(std::move(*c)));
  auto a = sc->Client();
  // The count is now 3: the node state's own reference, a and b. Closing a twice takes off one,
  // closing b leaves 1, and sc->Close() brings it to 0.
  auto b = sc->Client();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close());  // a second close returns nothing more
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE(sc->closed());  // the node state's own reference holds it
  EXPECT_FALSE(sc->Close());
  EXPECT_TRUE(sc->closed());
  auto late = sc->Client();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "client is closed");
}

TEST(ClientsTest, PlatformsAndStatuses) {
  buildplugin::util::platformutil::Platform armv7;
  armv7.OS = "linux";
  armv7.Architecture = "arm";
  armv7.Variant = "v7";
  buildplugin::util::platformutil::Platform noOS;
  noOS.Architecture = "amd64";
  // Without an OS the whole platform reads "unknown", although its architecture is set.
  EXPECT_EQ(platformsToStrings({armv7, noOS}), (std::vector<std::string>{"linux/arm/v7", "unknown"}));
  EXPECT_EQ(statusText(0), "inactive");
  EXPECT_EQ(statusText(2), "running");
  EXPECT_EQ(statusText(4), "stopped");
  // There are five names, 0 to 4; a number beyond them must not index the table.
  EXPECT_EQ(statusText(7), "unknown");
  EXPECT_EQ(ndDialMeta().at("X-Norvak-Desktop-idle"), std::vector<std::string>{"background"});
  EXPECT_TRUE(ndDialMeta().at("User-Agent")[0].starts_with("kilnview/"));
}

}  // namespace
}  // namespace norvak::forgewatch::buildermanager
