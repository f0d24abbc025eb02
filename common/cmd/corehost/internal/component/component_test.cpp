// Settings views: validation of their records, what they see of a change, their channel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/factory_fixture_test.h"

namespace norvak::corehost::component {
namespace {

using backend::app::LockableBool;
using testing::CliRecord;
using testing::Embedded;
using testing::FactoryTest;
using testing::ListRecord;
using testing::OtherRecord;

struct BadRecord {
  std::string AutoStart;
  bool NoSuchKey = false;
  Embedded Group;
  std::optional<bool> wslengineenabled;
  LockableBool MemoryMiB;  // lockable: any setting type
};
BOOST_DESCRIBE_STRUCT(BadRecord, (), (AutoStart, NoSuchKey, Group, wslengineenabled, MemoryMiB))

struct BadGroup {
  bool Unknown1 = false;
  Embedded Group;
  bool Unknown2 = false;
};
BOOST_DESCRIBE_STRUCT(BadGroup, (), (Unknown1, Group, Unknown2))


TEST_F(FactoryTest, ValidationMessagesInFieldOrder) {
  EXPECT_FALSE(f->validateSettings(DescribeRecord<CliRecord>()));
  base::Error err = f->validateSettings(DescribeRecord<BadRecord>());
  EXPECT_EQ(err.Message(), "setting \"AutoStart\" has type \"string\", expected \"bool\"\nunknown setting key \"NoSuchKey\"");
  auto p = base::Recover([&] { NewSettings<BadGroup>(f); });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Message(), "unknown setting key \"Unknown1\"\nunknown setting key \"Unknown2\"");
}

TEST_F(FactoryTest, ViewSeesOnlyChangesOfItsFields) {
  auto cli = NewSettings<CliRecord>(f);
  auto other = NewSettings<OtherRecord>(f);
  auto updater = NewSettingsUpdater<CliRecord>("cmdlineconfiguration", f);
  EXPECT_TRUE(cli->Get().EnableCliHints);
  int cliCalls = 0, otherCalls = 0;
  cli->OnChanges([&](const CliRecord& old, const CliRecord& fresh) {
    ++cliCalls;
    EXPECT_TRUE(old.EnableCliHints);
    EXPECT_FALSE(fresh.EnableCliHints);
    EXPECT_TRUE(cli->Get().EnableCliHints);  // still the old record inside the callback
  });
  other->OnChanges([&](const OtherRecord&, const OtherRecord&) { ++otherCalls; });
  auto otherCh = other->Notify();
  EXPECT_TRUE(otherCh->TryRecv().has_value());  // the first receive is the current record

  updater->Update([](CliRecord* r) { r->EnableCliHints = false; });
  EXPECT_EQ(cliCalls, 1);
  EXPECT_EQ(otherCalls, 0);
  EXPECT_FALSE(otherCh->TryRecv().has_value());
  EXPECT_FALSE(cli->Get().EnableCliHints);
  ASSERT_EQ(loader->updates.size(), 1u);
  // A field of the embedded record goes under its own name.
  EXPECT_EQ(loader->updates[0].first, (settingsloader::Values{{"EnableCliHints", false}}));
  EXPECT_EQ(loader->updates[0].second, "cmdlineconfiguration");
}

// One change reaches every view of each record type from one reading of the settings per type.
TEST_F(FactoryTest, ViewsOfOneTypeShareOneReadingOfAChange) {
  std::vector<std::shared_ptr<Settings<CliRecord>>> clis;
  std::vector<std::shared_ptr<Settings<OtherRecord>>> others;
  std::vector<CliRecord> cliSeen;
  std::vector<OtherRecord> otherSeen;
  for (int i = 0; i < 3; ++i) {
    clis.push_back(NewSettings<CliRecord>(f));
    clis.back()->OnChanges([&](const CliRecord&, const CliRecord& fresh) { cliSeen.push_back(fresh); });
    others.push_back(NewSettings<OtherRecord>(f));
    others.back()->OnChanges([&](const OtherRecord&, const OtherRecord& fresh) { otherSeen.push_back(fresh); });
  }
  auto updater = NewSettingsUpdater<CliRecord>("u", f);
  loader->reads = 0;

  ASSERT_FALSE(loader->Update({{"EnableCliHints", false}, {"TranslumeEnabled", true}, {"AutoStart", true}}, "x"));
  EXPECT_EQ(loader->reads, 2);
  ASSERT_EQ(cliSeen.size(), 3u);
  ASSERT_EQ(otherSeen.size(), 3u);
  for (const CliRecord& r : cliSeen) {
    EXPECT_FALSE(r.EnableCliHints);
    EXPECT_EQ(r.TranslumeEnabled, std::optional<bool>(true));
  }
  for (const OtherRecord& r : otherSeen) EXPECT_TRUE(r.AutoStart);
  for (const auto& v : clis) EXPECT_FALSE(v->Get().EnableCliHints);
  for (const auto& v : others) EXPECT_TRUE(v->Get().AutoStart);
  // The updater follows too: its next change is told against the new record.
  updater->Update([](CliRecord* r) { r->EnableCliHints = true; });
  EXPECT_EQ(loader->updates.back().first, (settingsloader::Values{{"EnableCliHints", true}}));
}

// An update made while another's pass is still in a view's callback is notified at once on its
// own thread, and the earlier pass, which read older settings, leaves the view at the newer ones.
TEST_F(FactoryTest, ALaterPassIsNotHeldUpNorUndoneByAnEarlierOne) {
  auto view = NewSettings<ListRecord>(f);
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, laterSeen = false;
  bool laterCameDuringFirst = false;
  view->OnChanges([&](const ListRecord&, const ListRecord& fresh) {
    std::unique_lock lock(mu);
    if (fresh.MemoryMiB == 4000) {
      laterSeen = true;
      cv.notify_all();
      return;
    }
    inFirst = true;
    cv.notify_all();
    laterCameDuringFirst = cv.wait_for(lock, std::chrono::seconds(10), [&] { return laterSeen; });
  });
  std::thread first([&] { ASSERT_FALSE(loader->Update({{"MemoryMiB", 3000}}, "first")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inFirst; });
  }
  ASSERT_FALSE(loader->Update({{"MemoryMiB", 4000}}, "second"));
  first.join();
  EXPECT_TRUE(laterCameDuringFirst);
  EXPECT_EQ(view->Get().MemoryMiB, 4000);
  auto ch = view->Notify();
  auto got = ch->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MemoryMiB, 4000);
}

TEST_F(FactoryTest, ChannelKeepsNewestRecordAndEndNotifyCloses) {
  auto view = NewSettings<ListRecord>(f);
  auto updater = NewSettingsUpdater<ListRecord>("u", f);
  auto ch = view->Notify();
  EXPECT_EQ(view->Notify(), ch);
  EXPECT_EQ(ch->Len(), 1u);
  updater->Update([](ListRecord* r) { r->MemoryMiB = 1; });
  updater->Update([](ListRecord* r) { r->MemoryMiB = 2; });
  auto got = ch->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MemoryMiB, 2);
  std::thread reader([&] { EXPECT_FALSE(ch->Recv().has_value()); });
  view->EndNotify();
  reader.join();
  auto fresh = view->Notify();
  EXPECT_NE(fresh, ch);
  EXPECT_EQ(fresh->TryRecv()->MemoryMiB, 2);
}

}  // namespace
}  // namespace norvak::corehost::component
