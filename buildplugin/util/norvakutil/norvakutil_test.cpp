/*
 * Tests how context names and engine addresses are resolved, using throwaway command-line folders.
 * The remote hosts are only compared as text; no request is sent to them.
 */
#include "buildplugin/util/norvakutil/norvakutil.h"

#include <gtest/gtest.h>

#include "buildplugin/util/norvakutil/norvakutil_testing.h"

namespace norvak::buildplugin::util::norvakutil {
namespace {

TEST(Endpoints, CurrentAndByName) {
  testing::CliFolder other({{"remote-a", "tcp://10.0.0.1:2375"}}, "remote-a");
  EXPECT_EQ(*GetCurrentEndpoint(other.cli()), "remote-a");
  auto ep = GetNorvakEndpoint(other.cli(), "remote-a");
  ASSERT_TRUE(ep.ok());
  ASSERT_TRUE(ep->has_value());
  EXPECT_EQ((*ep)->Host, "tcp://10.0.0.1:2375");
  // An unknown name is an empty optional inside a good result, which is why it is dereferenced
  // without an ok() check.
  EXPECT_FALSE(GetNorvakEndpoint(other.cli(), "none")->has_value());

  testing::CliFolder def({}, "default");
  auto host = GetCurrentEndpoint(def.cli());
  ASSERT_TRUE(host.ok()) << host.error().Message();
  // The built-in context's host depends on the platform, so it is compared with the endpoint
  // lookup instead of a fixed text.
  EXPECT_EQ(*host, (*GetNorvakEndpoint(def.cli(), "default"))->Host);
  EXPECT_FALSE(host->empty());
}

TEST(NewClientAPI, ContextOrAddress) {
  testing::CliFolder f({{"remote-a", "tcp://10.0.0.1:2375"}}, "default");
  auto byContext = NewClientAPI(f.cli(), "remote-a");
  ASSERT_TRUE(byContext.ok()) << byContext.error().Message();
  EXPECT_EQ((*byContext)->DaemonHost(), "tcp://10.0.0.1:2375");
  auto byAddress = NewClientAPI(f.cli(), "tcp://127.0.0.1:12375");
  ASSERT_TRUE(byAddress.ok()) << byAddress.error().Message();
  EXPECT_EQ((*byAddress)->DaemonHost(), "tcp://127.0.0.1:12375");
  // Matches no context and does not parse as an address either.
  EXPECT_FALSE(NewClientAPI(f.cli(), "not an address").ok());
}

}  // namespace
}  // namespace norvak::buildplugin::util::norvakutil
