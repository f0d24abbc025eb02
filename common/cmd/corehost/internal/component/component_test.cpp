#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/component/subscriber.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"

namespace norvak::corehost::component {
namespace {

using backend::app::LockableBool;
using settingsloader::ValueType;
using Any = base::json::Any;

struct Embedded {
  std::string NorvakBinInstallPath;
  bool EnableCliHints = false;
};
BOOST_DESCRIBE_STRUCT(Embedded, (), (NorvakBinInstallPath, EnableCliHints))

struct CliRecord : Embedded {
  std::optional<bool> TranslumeEnabled;
};
BOOST_DESCRIBE_STRUCT(CliRecord, (Embedded), (TranslumeEnabled))

struct ListRecord {
  std::optional<std::vector<std::string>> Organisations;
  JSONMap LinuxNorvakdConfiguration;
  LockableBool DisableUpdate;
  int64_t MemoryMiB = 0;
};
BOOST_DESCRIBE_STRUCT(ListRecord, (), (Organisations, LinuxNorvakdConfiguration, DisableUpdate, MemoryMiB))

struct OtherRecord {
  bool AutoStart = false;
};
BOOST_DESCRIBE_STRUCT(OtherRecord, (), (AutoStart))

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader->schema = {{"NorvakBinInstallPath", ValueType::String}, {"EnableCliHints", ValueType::Bool},
                      {"TranslumeEnabled", ValueType::Bool},       {"Organisations", ValueType::StringList},
                      {"linuxNorvakdConfiguration", ValueType::Map}, {"DisableUpdate", ValueType::Bool},
                      {"MemoryMiB", ValueType::Int},               {"AutoStart", ValueType::Bool},
                      {"WslEngineEnabled", ValueType::Bool}};
    loader->values = {{"MemoryMiB", 2048}, {"EnableCliHints", true}, {"Organisations", Any::array({"a"})}};
    loader->defaults = {{"MemoryMiB", 2048}, {"AutoStart", false}, {"EnableCliHints", true}};
    f = NewFactory(loader);
  }
  std::shared_ptr<fakeLoader> loader = std::make_shared<fakeLoader>();
  std::shared_ptr<Factory> f;
};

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

// A status word of its own type (not a record), distinct from the event's other texts.
struct StatusWord {
  std::string Word;
  bool operator==(const StatusWord&) const = default;
};

struct TestEvent {
  std::string Source;
  StatusWord Status;
  int64_t Timestamp = 0;
};
BOOST_DESCRIBE_STRUCT(TestEvent, (), (Source, Status, Timestamp))

TEST_F(FactoryTest, SubscribersInOrderWithReplayAndOneSlotChannel) {
  Source name{"kubernetes"};
  std::vector<std::string> order;
  auto early = NewSubscriber<StatusWord, TestEvent>(f, name);
  EXPECT_EQ(early->Get(), StatusWord{});
  auto publish = RegisterPublisher<TestEvent>(f, name);
  auto whole = NewSubscriber<TestEvent, TestEvent>(f, name);
  early->OnChanges([&](const StatusWord& old, const StatusWord& fresh) {
    EXPECT_EQ(early->Get(), old);
    order.push_back("status:" + fresh.Word);
  });
  whole->OnChanges([&](const TestEvent&, const TestEvent& fresh) { order.push_back("event:" + fresh.Status.Word); });
  auto ch = early->Notify();
  EXPECT_EQ(ch->TryRecv()->Word, "");

  publish(TestEvent{"k", {"running"}, 1});
  publish(TestEvent{"k", {"running"}, 2});  // same status: no change for the status subscriber
  EXPECT_EQ(order, (std::vector<std::string>{"status:running", "event:running", "event:running"}));

  publish(TestEvent{"k", {"stopped"}, 3});  // slot still holds "running": "stopped" is not queued
  EXPECT_EQ(early->Get().Word, "stopped");
  EXPECT_EQ(ch->TryRecv()->Word, "running");
  EXPECT_FALSE(ch->TryRecv());

  auto late = NewSubscriber<StatusWord, TestEvent>(f, name);
  EXPECT_EQ(late->Get().Word, "stopped");  // replay of the last event, no callback
}

TEST_F(FactoryTest, SubscriberOfUnderivableTypePanics) {
  auto p = base::Recover([&] { NewSubscriber<bool, TestEvent>(f, Source{"x"}); });
  ASSERT_TRUE(p);
  EXPECT_NE(p->Message().find("no field of type bool found source TestEvent"), std::string::npos) << p->Message();
}

}  // namespace
}  // namespace norvak::corehost::component
