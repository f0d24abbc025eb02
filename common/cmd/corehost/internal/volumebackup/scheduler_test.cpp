/*
 * Checks the scheduler from the text of a cron expression up to firings on a live timer. The first
 * tests are tables for building and parsing expressions. The SchedulerTest fixture joins the real
 * cron and file storage to a fake engine and a manager that only records, and its tests compare
 * three views after each step: the cron's entries, the file and the sizes of the published lists.
 * The last tests drive CronTasks with clocks of their own. An Error is true when it holds a
 * failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/channel.h"
#include "base/cron.h"
#include "base/json.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::corehost::volumebackup {
namespace {

namespace httptest = httpclient::httptest;

TEST(GetCronExpressionTest, ThePartsCasesAndRefusals) {
  // The zone the time names is turned into the local one; the tests run in UTC.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A case with an empty err expects want; any other expects a refusal. The days 7 and -1 and the
  // month day 29 lie just outside the accepted ranges.
  struct Case {
    std::string frequency;
    int64_t monthDay;
    std::string time;
    std::vector<int64_t> days;
    std::string want, err;
  } cases[] = {
      {"daily", 0, "2026-03-01T09:05:00Z", {}, "5 09 * * *", ""},
      {"daily", 0, "2026-03-01T11:05:00+02:00", {}, "5 09 * * *", ""},
      {"weekly", 0, "2026-03-01T07:00:00Z", {1, 3, 5}, "0 07 * * 1,3,5", ""},
      {"monthly", 15, "2026-03-01T23:30:00Z", {}, "30 23 15 * *", ""},
      {"debug", 0, "2026-03-01T23:30:00Z", {}, "* * * * *", ""},
      {"monthly", 29, "2026-03-01T23:30:00Z", {}, "", "monthDay must be between 1 and 28 for monthly frequency"},
      {"weekly", 0, "2026-03-01T07:00:00Z", {}, "", "weekDays must be provided for weekly frequency"},
      {"weekly", 0, "2026-03-01T07:00:00Z", {7}, "", "weekDays must be between 0 and 6"},
      {"weekly", 0, "2026-03-01T07:00:00Z", {-1}, "", "weekDays must be between 0 and 6"},
      {"hourly", 0, "2026-03-01T07:00:00Z", {}, "", "unsupported frequency: \"hourly\""},
      {"daily", 0, "2026-03-01T07:00:00", {}, "", "invalid time format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency + " " + c.time);
    auto got = GetCronExpression(c.frequency, c.monthDay, c.time, c.days);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, because the time error goes on with the parser's own text.
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // A matching text is not enough: the cron parser has to accept it as well, since setCron hands
    // it straight to AddTask.
    EXPECT_TRUE(base::ParseCron(*got).ok());
  }
}

// Next gives a time strictly after the one passed in, which the second case shows: from 09:05:00
// exactly, "5 09 * * *" moves on to the next day.
TEST(CronTest, NextFiringTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The parse result is used unchecked, so the literals in the table must be valid times.
  auto at = [](const char* rfc3339) {
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(*base::ParseRFC3339(rfc3339)));
  };
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  } cases[] = {
      {"* * * * *", "2026-03-01T10:00:30Z", "2026-03-01T10:01:00Z"},
      {"5 09 * * *", "2026-03-01T09:05:00Z", "2026-03-02T09:05:00Z"},
      {"0 07 * * 1,3,5", "2026-03-01T08:00:00Z", "2026-03-02T07:00:00Z"},  // a Sunday, then Monday
      {"30 23 15 * *", "2026-03-16T00:00:00Z", "2026-04-15T23:30:00Z"},
      {"*/15 1-2 * * *", "2026-03-01T01:50:00Z", "2026-03-01T02:00:00Z"},
      {"0 0 1 * mon", "2026-03-01T12:00:00Z", "2026-03-02T00:00:00Z"},  // either day field
  };
  for (const auto& c : cases) {
    auto s = base::ParseCron(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec;
    EXPECT_EQ(s->Next(at(c.from)), at(c.want)) << c.spec << " from " << c.from;
  }
  // In order: a field too few, a minute past 59, a weekday past 6, a step of zero and a letter
  // where a number belongs.
  for (const char* bad : {"* * * *", "60 * * * *", "* * * * 7", "*/0 * * * *", "a * * * *"})
    EXPECT_FALSE(base::ParseCron(bad).ok()) << bad;
}

// A manager that records the exports it is asked for.
class recordingManager final : public Manager {
 public:
  // One line for each recorded export: its kind, the volume, the target and " keep" when the flag
  // is set. There is no lock, as the tests make these calls from their own thread.
  std::vector<std::string> calls;
  base::Error CloneVolume(const base::Context&, const VolumeName&, const VolumeName&) override { return {}; }
  base::Error Empty(const base::Context&, const VolumeName&) override { return {}; }
  Subscription ExportLogSubscribe(const VolumeName&) override { return {}; }
  void ExportLogUnsubscribe(const Subscription&) override {}
  // Succeeds without leaving a record, like the other overrides that no schedule type leads to.
  base::Error ExportToCloud(const base::Context&, const VolumeName&, const CloudType&, const std::string&) override {
    return {};
  }
  base::Error ExportToFile(const base::Context&, const VolumeName& v, const std::string& folder,
                           const std::string& name, bool keep) override {
    calls.push_back("file " + v + " " + folder + " " + name + (keep ? " keep" : ""));
    return {};
  }
  base::Error ExportToImage(const base::Context&, const VolumeName& v, const std::string& ref, bool keep) override {
    calls.push_back("image " + v + " " + ref + (keep ? " keep" : ""));
    return {};
  }
  base::Error ExportToRegistry(const base::Context&, const VolumeName& v, const engineclient::reference::Reference& ref,
                               bool keep) override {
    calls.push_back("registry " + v + " " + ref.String() + (keep ? " keep" : ""));
    return {};
  }
  base::Error ImportVolumeFromFile(const base::Context&, const VolumeName&, const std::string&) override { return {}; }
  base::Error ImportVolumeFromImage(const base::Context&, const VolumeName&, const std::string&) override { return {}; }
  base::Error ImportVolumeFromRegistry(const base::Context&, const VolumeName&,
                                       const engineclient::reference::Reference&) override {
    return {};
  }
  std::map<VolumeName, std::string> Progress() override { return {}; }
};

// Fills in the targets of every backup type at once, so the type alone decides which of them a
// firing uses. WeekDays is left alone, which a test below relies on to get an invalid weekly
// schedule.
BackupSchedule daily(const std::string& type) {
  BackupSchedule s;
  s.Backup.Type = type;
  s.Backup.Path = "/backups";
  s.Backup.FileName = "b.tar.zst";
  s.Backup.Image = "localhost/b:1";
  s.Backup.RegistryImage = "registry.example:5000/me/b:1";
  s.Recurrence.Frequency = "daily";
  s.Recurrence.Time = base::timefield::Time{*base::ParseRFC3339("2026-03-01T09:05:00Z")};
  return s;
}

// The cron is a member shared with the manager, so a test can look at its entries directly. No
// test here lets its timer run, so jobs are called by hand.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine answers which volumes exist: "data" does, "gone" not.
    auto e = engineclient::enginetest::FixtureEngine::Start([](const httptest::RecordedRequest& req) {
      httptest::Reply r;
      r.Headers = {{"Content-Type", "application/json"}};
      // The volume's name is part of the request target, so the answer depends on the name alone.
      if (req.Target.find("gone") != std::string::npos) {
        r.Status = 404;
        r.Body = R"({"message":"no such volume"})";
      } else {
        r.Body = R"({"Name":"data"})";
      }
      return r;
    });
    ASSERT_TRUE(e.ok());
    engine_ = std::move(*e);
    // Only the path is set; the storage creates the file on its first load.
    file_ = dir_.path() + "/volume-backup-schedule.json";
    m_ = std::make_shared<recordingManager>();
    cron_ = std::make_shared<CronTasks>();
  }
  // Managers made here share the cron, the file and the recorder, as a restarted scheduler would
  // find its stored schedules.
  std::unique_ptr<SchedulerManager> New() {
    const std::string host = engine_->Host();
    return std::make_unique<SchedulerManager>(
        cron_, std::make_shared<FileScheduleStorage>(file_), m_,
        [this](const ipc::ipcstream::Event& e) {
          // The content is decoded back into the typed list, which also checks that its trip
          // through generic JSON lost nothing needed to read it. Only the length is kept.
          std::vector<ScheduledBackup> list;
          EXPECT_FALSE(e.BindContent(list));
          EXPECT_EQ(e.Source, "volumescheduler");
          EXPECT_EQ(e.Status, "volume backup");
          published_.push_back(list.size());
        },
        [host] { return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)}); },
        base::Context::Background());
  }
  // Reads the file without going through the storage, so it sees what was really written. A failed
  // decode marks the test as failed and gives an empty map.
  Schedules stored() {
    std::ifstream in(file_);
    auto s = DecodeSchedules(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Schedules{};
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<engineclient::enginetest::FixtureEngine> engine_;
  std::string file_;
  std::shared_ptr<recordingManager> m_;
  std::shared_ptr<CronTasks> cron_;
  std::vector<size_t> published_;
};

// Follows one volume through adding, replacing, removing and a refused replacement.
TEST_F(SchedulerTest, ReplacingAndRemovingChangeTheCronTheFileAndThePublishedList) {
  auto s = New();
  ASSERT_FALSE(s->AddOrUpdateTask("data", daily("FileBackup")));
  EXPECT_EQ(cron_->Tasks().size(), 1u);
  EXPECT_EQ(published_, (std::vector<size_t>{1}));
  // Replacing: the list is published after the removal and after the addition.
  ASSERT_FALSE(s->AddOrUpdateTask("data", daily("ImageBackup")));
  EXPECT_EQ(published_, (std::vector<size_t>{1, 0, 1}));
  // Still one entry, so the replaced one has left the cron and cannot fire beside the new one.
  EXPECT_EQ(cron_->Tasks().size(), 1u);
  EXPECT_EQ(stored()["data"].Backup.Type, "ImageBackup");
  ASSERT_FALSE(s->RemoveTask("data"));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(cron_->Tasks().empty());
  EXPECT_EQ(s->RemoveTask("x").Message(), "no known cron assigned to volume name x");
  // An invalid recurrence leaves the volume without a schedule.
  ASSERT_FALSE(s->AddOrUpdateTask("data", daily("FileBackup")));
  // A weekly recurrence with no days. The old schedule is removed before the new one is refused,
  // hence the empty file below.
  BackupSchedule bad = daily("FileBackup");
  bad.Recurrence.Frequency = "weekly";
  EXPECT_EQ(s->AddOrUpdateTask("data", bad).Message(),
            "creating cron expression for recurrence: weekDays must be provided for weekly frequency");
  EXPECT_TRUE(stored().empty());
}

TEST_F(SchedulerTest, StoredSchedulesComeBackAtStartAndABrokenOneIsSkipped) {
  Schedules all = {{"data", daily("FileBackup")}, {"broken", daily("FileBackup")}, {"more", daily("ImageBackup")}};
  all["broken"].Recurrence.Frequency = "fortnightly";
  // Saved directly, because AddOrUpdateTask would refuse the unknown frequency.
  ASSERT_FALSE(FileScheduleStorage(file_).SaveTasks(all));
  auto s = New();
  // A context already ended: Run registers and publishes, then returns at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(s->Run(ctx), base::ErrCanceled));
  EXPECT_EQ(cron_->Tasks().size(), 2u) << "the other schedules run";
  // One event of three schedules against two cron entries: the list is read from the file, where
  // the skipped one remains.
  EXPECT_EQ(published_, (std::vector<size_t>{3}));
}

// Calls runScheduledBackup directly, so that its result can be checked and not merely logged.
TEST_F(SchedulerTest, FiringsExportByTypeAndAFiringForADeletedVolumeDropsItsSchedule) {
  auto s = New();
  auto newClient = [this] {
    return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine_->Host())});
  };
  auto remove = [&](const VolumeName& v) { return s->RemoveTask(v); };
  const base::Context bg = base::Context::Background();
  for (const char* type : {"FileBackup", "ImageBackup", "PushRegistryBackup", "RegistryBackup"})
    EXPECT_FALSE(runScheduledBackup(bg, *m_, "data", remove, daily(type), newClient)) << type;
  // The two image types give the same call.
  EXPECT_EQ(m_->calls, (std::vector<std::string>{"file data /backups b.tar.zst", "image data localhost/b:1",
                                                 "image data localhost/b:1",
                                                 "registry data registry.example:5000/me/b:1"}));
  EXPECT_EQ(runScheduledBackup(bg, *m_, "data", remove, daily("Other"), newClient).Message(),
            "scheduled backup was not of type file, image, or registry");

  // Registered first, because RemoveTask refuses a volume that has no cron entry.
  ASSERT_FALSE(s->AddOrUpdateTask("gone", daily("FileBackup")));
  // Drops the event of the addition, so the single 0 expected below belongs to the removal.
  published_.clear();
  EXPECT_EQ(runScheduledBackup(bg, *m_, "gone", remove, daily("FileBackup"), newClient).Message(),
            "scheduled backup is missing its associated volume, assuming the volume was deleted and removing the "
            "current task");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(published_, (std::vector<size_t>{0}));
  EXPECT_TRUE(cron_->Tasks().empty());
}

// The clock moved by hand: an entry fires when its minute has come, on a task of its own.
TEST(CronTasksTest, FiresDueEntriesOnly) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Both are atomic because jobs add to the counter from tasks of their own and the clock is read
  // through a callback.
  std::atomic<time_t> now{1772355600};  // 2026-03-01T09:00:00Z
  std::atomic<int> fired{0};
  {
    // Never started, so nothing fires except through the FireDue calls below.
    CronTasks cron([&] { return now.load(); });
    ASSERT_TRUE(cron.AddTask("5 09 * * *", [&] { fired++; }).ok());
    ASSERT_TRUE(cron.AddTask("* * * * *", [&] { fired += 100; }).ok());
    // Nothing is due at 09:00: the entries wait for 09:05 and 09:01.
    cron.FireDue();
    now += 60;
    cron.FireDue();
    // From 09:01 to 09:05 in one step. Both entries are due, and the minutes 09:02 to 09:04 are
    // not made up for.
    now += 4 * 60;
    cron.FireDue();
    EXPECT_FALSE(cron.RemoveTask(1));
    EXPECT_EQ(cron.RemoveTask(1).Message(), "removing task with ID 1 but it does not exist");
  }  // joins the firings
  // The every-minute entry adds 100 at 09:01 and again at 09:05, and the daily one adds 1 at
  // 09:05, which makes 201.
  EXPECT_EQ(fired.load(), 201);
}

// Served from the loop: an entry added while the timer waits a minute for nothing re-aims it,
// fires when its minute comes, and nothing fires once stopped.
TEST(CronTasksTest, AStartedSchedulerFiresAnEntryAddedWhileItWaitsWhenItsMinuteComes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A clock one second short of a minute, moving with real time.
  const time_t start = 1772355600 - 1;  // 2026-03-01T08:59:59Z
  // Elapsed time comes from the steady clock, so a change of the system's time does not disturb
  // the test.
  const auto begun = std::chrono::steady_clock::now();
  auto clock = [&] {
    return start + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count();
  };
  // Declared before the cron, so it outlives the firings joined by the cron's destructor. It has
  // room for more than one value, so a surplus firing would be kept and noticed.
  base::Channel<int> fired{8};
  CronTasks cron(clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cron.Start(ctx);
  // With no entries the timer was set for 60 seconds. This one is due within about a second, so
  // without a new aim the 30 second limit below would run out first.
  ASSERT_TRUE(cron.AddTask("* * * * *", [&] { (void)fired.TrySend(1); }).ok());
  auto waited = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(fired.Recv(waited.first).has_value()) << "the entry did not fire within 30 s of its minute";
  // Guards against firing early: the clock must have reached 09:00:00.
  EXPECT_GE(clock(), start + 1);
  cron.Stop();
  cancel();
  EXPECT_FALSE(fired.TryRecv().has_value()) << "fired twice in one minute";
}

}  // namespace
}  // namespace norvak::corehost::volumebackup
