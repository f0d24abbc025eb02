#include "common/cmd/corehost/internal/settingsloader/loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/cmd/corehost/internal/settingsloader/machine_test.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::settingsloader {
namespace {

using Any = base::json::Any;
using testing::Machine;
using testing::NewLoader;
using testing::Notifications;

TEST(LoaderTest, UpdateAppliesWholeOrNotAtAll) {
  Machine m;
  Machine::Write(m.storeFile, R"({"logged": true})");
  Machine::Write(m.adminFile, R"({"configurationFileVersion": 2, "proxy": {"locked": true, "mode": "manual"}})");
  Notifications n;
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  loader->RegisterUpdateCallback(n.Callback());
  const std::string file_before = *jsonutil::ReadBytes(m.storeFile);

  EXPECT_FALSE(loader->Update({}, "test"));
  EXPECT_EQ(n.Count(), 0);

  base::Error err = loader->Update({{"AutoStart", true}, {"ProxyHTTPMode", "system"}}, "test");
  EXPECT_EQ(err.Message(), "overriding settings: updating \"ProxyHTTPMode\": setting is locked by admin");
  EXPECT_EQ(n.Count(), 0);
  EXPECT_EQ(loader->GetSettings()["AutoStart"], false) << "the part that could apply is undone";
  EXPECT_EQ(*jsonutil::ReadBytes(m.storeFile), file_before);

  err = loader->Update({{"AutoStart", true}, {"Cpus", -4}, {"SwapMiB", -1}}, "test");
  EXPECT_EQ(err.Message(),
            "overriding settings: updating \"Cpus\": value -4 is below the minimum 1\n"
            "updating \"SwapMiB\": value -1 is below the minimum 0");
  EXPECT_EQ(n.Count(), 0);
  EXPECT_EQ(loader->GetSettings()["Cpus"], 4);
  EXPECT_EQ(*jsonutil::ReadBytes(m.storeFile), file_before);

  ASSERT_FALSE(loader->Update({{"AutoStart", true}}, "test"));
  EXPECT_EQ(n.Count(), 1);
  EXPECT_EQ(Machine::Read(m.storeFile)["AutoStart"], true);
}

TEST(LoaderTest, FailedSaveLeavesMemoryFilesAndViewsAsBefore) {
  Machine m;
  Notifications n;
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  loader->RegisterUpdateCallback(n.Callback());
  const std::string linux_before = *jsonutil::ReadBytes(m.linuxDaemon);
  // The store file cannot be replaced while a folder stands in its place.
  std::filesystem::remove(m.storeFile);
  std::filesystem::create_directories(m.storeFile + "/blocker");

  base::Error err = loader->Update(
      {{"AutoStart", true}, {"linuxNorvakdConfiguration", Any({{"debug", true}})}}, "test");
  EXPECT_NE(err.Message().find("writing settings"), std::string::npos) << err.Message();
  EXPECT_EQ(n.Count(), 0);
  EXPECT_EQ(loader->GetSettings()["AutoStart"], false);
  EXPECT_EQ(*jsonutil::ReadBytes(m.linuxDaemon), linux_before);
}

TEST(LoaderTest, SignInInsideUpdateAppliesAdminPolicyBeforeTheSave) {
  Machine m;
  Machine::Write(m.adminFile, R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})");
  auto loader = NewLoader();
  ASSERT_FALSE(loader->Initialize(base::Context::Background()));
  EXPECT_EQ(loader->GetSettings()["AutoStart"], false);
  ASSERT_FALSE(loader->Update({{"logged", true}, {"accessToken", "t"}}, "auth"));
  EXPECT_EQ(loader->GetSettings()["AutoStart"], true);
  EXPECT_EQ(Machine::Read(m.storeFile)["AutoStart"], true);
  EXPECT_TRUE(loader->Update({{"AutoStart", false}}, "test"));
}

TEST(LoaderTest, PeriodicAdminReloadSavesAndNotifies) {
  Machine m;
  Machine::Write(m.adminFile, R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})");
  Options options;
  options.AdminCheckInterval = std::chrono::milliseconds(20);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Notifications n;  // outlives the loader, whose reload task may call it until the end
  auto loader = NewLoader(std::move(options));
  ASSERT_FALSE(loader->Initialize(ctx));
  loader->RegisterUpdateCallback(n.Callback());
  ASSERT_FALSE(loader->Update({{"logged", true}}, "auth"));
  ASSERT_TRUE(n.WaitFor(1));
  EXPECT_EQ(Machine::Read(m.storeFile)["AutoStart"], true);

  Machine::Write(m.adminFile, R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}})");
  ASSERT_TRUE(n.WaitFor(2)) << "the reload notifies";
  EXPECT_EQ(loader->GetSettings()["AutoStart"], false);
  EXPECT_EQ(Machine::Read(m.storeFile)["AutoStart"], false) << "the reload saves";
  cancel();
}

}  // namespace
}  // namespace norvak::corehost::settingsloader
