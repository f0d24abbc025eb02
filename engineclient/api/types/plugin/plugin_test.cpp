#include "engineclient/api/types/plugin/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"

namespace norvak::engineclient::api::types::plugin {
namespace {

TEST(PluginInterfaceType, Decode) {
  struct Case {
    std::string json;
    PluginInterfaceType want;
  } cases[] = {
      {R"("norvak.volumedriver/1.0")", {"volumedriver", "norvak", "1.0"}},
      {R"("a.b.c/2/3")", {"c", "a.b", "2/3"}},
      {R"("norvak.authz")", {"authz", "norvak", ""}},
      {R"("authz/1.0")", {"authz", "", "1.0"}},
      {R"("./")", {"", "", ""}},
      {R"("x.y\u002fz")", {R"(y\u002fz)", "x", ""}},
  };
  for (const Case& c : cases) {
    PluginInterfaceType got;
    EXPECT_FALSE(got.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
  for (std::string bad : {"5", "\"", "\"x", "x\"", "null"}) {
    PluginInterfaceType got;
    EXPECT_EQ(got.UnmarshalJSON(bad).Message(), base::Sprintf("%q is not a plugin interface type", bad));
  }
}

TEST(PluginInterfaceType, TextAndJSON) {
  EXPECT_EQ((PluginInterfaceType{"volumedriver", "norvak", "1.0"}).String(), "norvak.volumedriver/1.0");
  EXPECT_EQ(PluginInterfaceType{}.String(), "./");
  PluginConfigInterface iface;
  iface.Socket = "p.sock";
  iface.Types = {{{"volumedriver", "norvak", "1.0"}}};
  const std::string json = *base::json::Marshal(iface);
  EXPECT_EQ(json, R"({"Socket":"p.sock","Types":["norvak.volumedriver/1.0"]})");
  PluginConfigInterface back;
  ASSERT_FALSE(base::json::Unmarshal(json, back));
  EXPECT_EQ(back, iface);
  EXPECT_EQ(base::json::Unmarshal(R"({"Types":[7]})", back).Message(), R"("7" is not a plugin interface type)");
}

TEST(PluginPrivileges, SortOperations) {
  PluginPrivileges p;
  p.items = {{"b", "", std::vector<std::string>{"z", "a"}}, {"a", "", std::vector<std::string>{"y", "x"}}};
  EXPECT_EQ(p.Len(), 2u);
  EXPECT_TRUE(p.Less(1, 0));
  EXPECT_FALSE(p.Less(0, 1));
  p.Swap(0, 1);
  EXPECT_EQ(p.items[0], (PluginPrivilege{"a", "", std::vector<std::string>{"x", "y"}}));
  EXPECT_EQ(p.items[1], (PluginPrivilege{"b", "", std::vector<std::string>{"a", "z"}}));
  EXPECT_EQ(*base::json::Marshal(p), R"([{"Name":"a","Description":"","Value":["x","y"]},)"
                                     R"({"Name":"b","Description":"","Value":["a","z"]}])");
}

TEST(Plugin, Keys) {
  Plugin p;
  p.Name = "vol";
  const std::string json = *base::json::Marshal(p);
  EXPECT_EQ(json.find("\"Id\""), std::string::npos);
  EXPECT_EQ(json.find("rootfs"), std::string::npos);
  EXPECT_NE(json.find(R"("Entrypoint":null,"Env":null,"Interface":{"Socket":"","Types":null})"), std::string::npos)
      << json;
  Plugin back;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Id":"abc","Name":"vol","Enabled":true,"Config":{"rootfs":{"diff_ids":["sha256:1"],"type":"layers"},)"
      R"("User":{"UID":5},"Env":[{"Name":"DEBUG","Value":"0"}]}})",
      back));
  EXPECT_EQ(back.ID, "abc");
  EXPECT_TRUE(back.Enabled);
  ASSERT_TRUE(back.Config.Rootfs.has_value());
  EXPECT_EQ(back.Config.Rootfs->Type, "layers");
  EXPECT_EQ(back.Config.User.UID, 5u);
  EXPECT_EQ(back.Config.Env->at(0).Value, "0");
  EXPECT_NE(base::json::Marshal(back)->find(R"("rootfs":{"diff_ids":["sha256:1"],"type":"layers"})"),
            std::string::npos);
}

}  // namespace
}  // namespace norvak::engineclient::api::types::plugin
