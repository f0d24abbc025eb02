// Settings updaters: what they send, and views of lockable and list fields.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/factory_fixture_test.h"

namespace norvak::corehost::component {
namespace {

using Any = base::json::Any;
using testing::CliRecord;
using testing::FactoryTest;
using testing::ListRecord;
using testing::OtherRecord;

TEST_F(FactoryTest, UpdaterDiffCases) {
  auto updater = NewSettingsUpdater<ListRecord>("u", f);
  auto cli = NewSettingsUpdater<CliRecord>("cli", f);
  struct Case {
    std::string name;
    std::function<void()> update;
    std::optional<settingsloader::Values> sent;  // nullopt: nothing sent
  } cases[] = {
      {"no change", [&] { updater->Update([](ListRecord*) {}); }, std::nullopt},
      {"same value", [&] { updater->Update([](ListRecord* r) { r->MemoryMiB = 2048; }); }, std::nullopt},
      // In-place edits of a list or a map are seen: the copy shares nothing with current.
      {"append in place", [&] { updater->Update([](ListRecord* r) { r->Organisations->push_back("b"); }); },
       settingsloader::Values{{"Organisations", Any::array({"a", "b"})}}},
      {"map key in place",
       [&] { updater->Update([](ListRecord* r) { r->LinuxNorvakdConfiguration["debug"] = true; }); },
       settingsloader::Values{{"LinuxNorvakdConfiguration", Any{{"debug", true}}}}},
      {"lock flag only", [&] { updater->Update([](ListRecord* r) { r->DisableUpdate.Locked = true; }); },
       std::nullopt},
      {"lockable value", [&] { updater->Update([](ListRecord* r) { r->DisableUpdate.Value = true; }); },
       settingsloader::Values{{"DisableUpdate", true}}},
      {"absent to false", [&] { cli->Update([](CliRecord* r) { r->TranslumeEnabled = false; }); },
       settingsloader::Values{{"TranslumeEnabled", false}}},
      {"true to another true", [&] { cli->Update([](CliRecord* r) { r->TranslumeEnabled = true; }); },
       settingsloader::Values{{"TranslumeEnabled", true}}},
      {"true again", [&] { cli->Update([](CliRecord* r) { r->TranslumeEnabled = true; }); }, std::nullopt},
  };
  for (const auto& c : cases) {
    size_t before = loader->updates.size();
    c.update();
    if (!c.sent) {
      EXPECT_EQ(loader->updates.size(), before) << c.name;
    } else {
      ASSERT_EQ(loader->updates.size(), before + 1) << c.name;
      EXPECT_EQ(loader->updates.back().first, *c.sent) << c.name;
    }
  }
}

TEST_F(FactoryTest, ListFromAbsentToEmptyIsSent) {
  loader->values.erase("Organisations");
  auto updater = NewSettingsUpdater<ListRecord>("u", f);
  updater->Update([](ListRecord* r) { r->Organisations = std::vector<std::string>{}; });
  ASSERT_EQ(loader->updates.size(), 1u);
  EXPECT_EQ(loader->updates[0].first, (settingsloader::Values{{"Organisations", Any::array()}}));
}

TEST_F(FactoryTest, RejectedWriteKeepsCurrentAndResends) {
  auto updater = NewSettingsUpdater<ListRecord>("u", f);
  auto view = NewSettings<ListRecord>(f);
  loader->failApply = true;
  updater->Update([](ListRecord* r) { r->MemoryMiB = 1; });
  updater->Update([](ListRecord* r) { r->MemoryMiB = 1; });
  ASSERT_EQ(loader->updates.size(), 2u);
  EXPECT_EQ(loader->updates[1].first, loader->updates[0].first);
  EXPECT_EQ(view->Get().MemoryMiB, 2048);
}

TEST_F(FactoryTest, DefaultsAndDetachedView) {
  auto view = NewSettings<OtherRecord>(f);
  loader->values["AutoStart"] = true;
  auto updater = NewSettingsUpdater<OtherRecord>("u", f);
  EXPECT_FALSE(view->GetDefaults().AutoStart);
  auto detached = NewSettings<ListRecord>(nullptr);
  EXPECT_EQ(detached->Get().MemoryMiB, 0);
  EXPECT_EQ(detached->GetDefaults().MemoryMiB, 0);
  EXPECT_EQ(detached->Notify()->TryRecv()->MemoryMiB, 0);
}

TEST_F(FactoryTest, LockableFieldTakesLockState) {
  loader->values["DisableUpdate"] = true;
  loader->locked.insert("DisableUpdate");
  auto view = NewSettings<ListRecord>(f);
  EXPECT_TRUE(view->Get().DisableUpdate.Locked);
  EXPECT_TRUE(view->Get().DisableUpdate.Value);
}

}  // namespace
}  // namespace norvak::corehost::component
