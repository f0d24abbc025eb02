/*
 * Pins exact results and error texts of the engine helpers with literal inputs, calling them
 * directly with no engine behind them. Two tests walk a table whose rows hold an input beside its
 * expected answers, then add a few single checks. The transport test works on both sides of each
 * limit instead.
 */
#include "osmason/pkg/common/engine/engine.h"

#include <gtest/gtest.h>

namespace norvak::osmason::common::engine {
namespace {

TEST(ClientPath, FileSharingPathsBeneathTheMountPrefix) {
  struct {
    std::string in, prefix, path, err;
  } cases[] = {
      {"/Users/me/src", "/host_mnt", "Users/me/src", ""},
      {"C:\\Users\\me", "/host_mnt", "c/Users/me", ""},
      {"src", "", "", "server path must be absolute"},
      {"", "", "", "server path must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = GetClientPath(c.in);
    // A row with err set expects a refusal; there is no pair to read then, so the row ends here.
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, r.error().Message()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(c.prefix, r->first);
    EXPECT_EQ(c.path, r->second);
  }
  // "C:" has no separator after the colon, and "1:\x" starts with a digit instead of a letter.
  EXPECT_FALSE(IsWindowsPath("C:"));
  EXPECT_FALSE(IsWindowsPath("1:\\x"));
  EXPECT_TRUE(IsWindowsPath("c:/x"));
}

TEST(Transport, LimitsOfThisBuild) {
  // The boundary from both sides: 108 bytes fit, 109 do not.
  EXPECT_TRUE(CheckUnixAddress(std::string(108, 'a')).ok());
  EXPECT_EQ("unix socket path \"" + std::string(109, 'a') + "\" is too long",
            CheckUnixAddress(std::string(109, 'a')).Message());
  EXPECT_EQ("protocol not available", CheckProtocol("npipe").Message());
  EXPECT_TRUE(CheckProtocol("unix").ok());
  EXPECT_EQ("address family not supported by protocol", DialPipe().Message());
}

TEST(NetworkModes, LinuxMeanings) {
  struct {
    std::string mode;
    bool bridge, host, priv, user;
    std::string name;
  } cases[] = {
      {"bridge", true, false, true, false, "bridge"}, {"host", false, true, false, false, "host"},
      {"nat", false, false, true, true, "nat"},       {"mynet", false, false, true, true, "mynet"},
      {"container:abc", false, false, false, false, "container"},
      {"none", false, false, true, false, "none"},    {"default", false, false, true, false, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.bridge, IsBridge(c.mode));
    EXPECT_EQ(c.host, IsHost(c.mode));
    EXPECT_EQ(c.priv, IsPrivate(c.mode));
    EXPECT_EQ(c.user, IsUserDefined(c.mode));
    EXPECT_EQ(c.name, NetworkName(c.mode));
  }
  // Upper case passes because the value is lowered before it is compared.
  EXPECT_TRUE(IsolationIsValid("DEFAULT"));
  EXPECT_TRUE(IsolationIsValid(""));
  EXPECT_FALSE(IsolationIsValid("hyperv"));
}

}  // namespace
}  // namespace norvak::osmason::common::engine
