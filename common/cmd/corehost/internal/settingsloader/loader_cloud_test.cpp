#include "common/cmd/corehost/internal/settingsloader/loader.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/settingsloader/machine_test.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloudtest_test.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::settingsloader {
namespace {

using Any = base::json::Any;
using testing::Machine;
using testing::NewLoader;

// The organisation's cloud settings over the administrator's file: applied with their locks
// while signed in, from the validated cache after a restart, and the file again when the cloud
// data does not format.
TEST(LoaderTest, CloudSettings) {
  struct Case {
    std::string name;
    std::string cloudData;  // what the service serves
    std::string store;      // settings-store.json
    bool restartSignedOut;  // look again with a fresh loader, signed out, service gone
    Any want;               // AutoStart
    bool locked;
    std::string logged;     // a line that must have been logged, or ""
  };
  const std::string admin_file = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";
  const std::string cloud_false = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}})";
  const Case cases[] = {
      {"cloud over the file, locked", cloud_false, R"({"logged": true, "accessToken": "tok"})", false, false, true, ""},
      {"cached cloud settings after a restart", cloud_false, R"({"logged": true, "accessToken": "tok"})", true, false,
       true, ""},
      {"cloud data that does not format", R"({"Proxy": {"locked": true}})", R"({"logged": true, "accessToken": "tok"})",
       false, true, true, "incorrect cloud data, fallback to admin settings, contact your administrator"},
  };
  for (const Case& c : cases) {
    Machine m;
    Machine::Write(m.adminFile, admin_file);
    Machine::Write(m.storeFile, c.store);
    providers::testing::SigningService service;
    providers::testing::CloudService cloud;
    cloud.data = c.cloudData;
    cloud.digest = providers::testing::Digest(c.cloudData);
    auto server = std::make_unique<httptest::Server>(true, [&](const httptest::Request& r) { return cloud.Handle(r); });
    const std::string roaming = *paths::AppData();
    auto make_loader = [&] {
      httpclient::Client client = server ? server->Client() : httpclient::Client{};
      Options options;
      options.Cloud = std::make_shared<providers::CloudProvider>(
          "admin.example", [] { return false; }, [client] { return client; },
          providers::CloudEndpoints{server ? server->Host() : "127.0.0.1:1", ""}, service.NewSigner(),
          [] { return std::string("user-1"); }, roaming);
      return NewLoader(std::move(options));
    };
    auto& log = logger::testing::CapturedLog::Get();
    log.Take();
    auto loader = make_loader();
    base::Error err = loader->Initialize(base::Context::Background());
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    if (c.restartSignedOut) {
      ASSERT_FALSE(loader->Update({{"logged", false}, {"accessToken", ""}}, "auth")) << c.name;
      loader.reset();
      server.reset();
      loader = make_loader();
      ASSERT_FALSE(loader->Initialize(base::Context::Background())) << c.name;
      EXPECT_NE(loader->GetSettings()["logged"], true) << c.name;
    }
    EXPECT_EQ(loader->GetSettings()["AutoStart"], c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(loader->Update({{"AutoStart", !c.want.get<bool>()}}, "test")), c.locked) << c.name;
    if (!c.logged.empty()) {
      EXPECT_FALSE(log.Matching(c.logged).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::settingsloader
