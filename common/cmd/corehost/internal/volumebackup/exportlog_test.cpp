/*
 * Runs the export log against a real file and checks both of its outputs. What AddEntry stores is
 * read back from disk with DecodeExportLogs, and what it publishes is taken from a subscription's
 * queue with TryRecv, which returns at once whether or not a list is there. Each test works in a
 * temporary directory of its own, so the file starts out missing unless the test writes one first.
 */
#include "common/cmd/corehost/internal/volumebackup/exportlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/jsonutil/jsonutil.h"
#include "platform/env_testing.h"

namespace norvak::corehost::volumebackup {
namespace {

namespace fs = std::filesystem;

// Holds the same values that the tests pass to AddEntry after the volume's name, so only the title
// tells two entries apart.
ExportLogEntry entry(const std::string& title) { return {"/out", "success", "2026-01-02T03:04:05Z", 10, "Local", title}; }

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExportLogTest, TheFileKeepsEveryExportNewestFirstAcrossRestarts) {
  platform::testing::TempDir dir;
  const std::string file = dir.path() + "/volume-backup-exports.json";
  {
    // The block ends this manager before a second one opens the same file, which stands in for a
    // restart.
    ExportLogManager log(file);
    auto s = log.Subscribe("none");
    EXPECT_EQ(s.Events().TryRecv(), std::vector<ExportLogEntry>{}) << "no entries: an empty list at once";
    EXPECT_EQ(read(file), "{}\n") << "a missing file is created holding an empty object";
    log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "one");
  }
  // The first export after a restart, with no subscription since, keeps the older entries.
  ExportLogManager log(file);
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "two");
  auto stored = DecodeExportLogs(read(file));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["data"], (std::vector<ExportLogEntry>{entry("two"), entry("one")}));
  // The 32 characters are three lines of 2, 12 and 6 with their newlines, and 12 of the fourth,
  // cut inside its key; so the indent of each level is checked.
  EXPECT_EQ(read(file).substr(0, 32), "{\n  \"data\": [\n    {\n      \"locat") << "indented by two blanks";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(ExportLogTest, SubscribersOfTheVolumeGetEachNewListAndNobodyWaitsOnAStoppedOne) {
  platform::testing::TempDir dir;
  ExportLogManager log(dir.path() + "/volume-backup-exports.json");
  auto a = log.Subscribe("data"), b = log.Subscribe("data"), other = log.Subscribe("other");
  // Each subscription begins with the current list. It is taken out here so that later receives
  // see only what AddEntry publishes.
  for (auto* s : {&a, &b, &other}) EXPECT_EQ(s->Events().TryRecv(), std::vector<ExportLogEntry>{});
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "one");
  EXPECT_EQ(a.Events().TryRecv(), std::vector<ExportLogEntry>{entry("one")});
  EXPECT_EQ(b.Events().TryRecv(), std::vector<ExportLogEntry>{entry("one")});
  EXPECT_FALSE(other.Events().TryRecv().has_value()) << "a subscriber of another volume receives nothing";

  // b stops reading: the publications go on, and b finds the newest list when it reads again.
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "two");
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "three");
  // "two" was published while b did not read, then "three" took its place: one receive gives all
  // three entries and the next gives nothing.
  EXPECT_EQ(b.Events().TryRecv(), (std::vector<ExportLogEntry>{entry("three"), entry("two"), entry("one")}));
  EXPECT_FALSE(b.Events().TryRecv().has_value());

  (void)a.Events().TryRecv();
  // The queue of a was drained just before, so a list found there later could only come from the
  // entry added after this call.
  log.Unsubscribe(a);
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "four");
  EXPECT_FALSE(a.Events().TryRecv().has_value()) << "after Unsubscribe nothing more is put into the old queue";
  EXPECT_EQ(b.Events().TryRecv()->size(), 4u);
}

TEST(ExportLogTest, AnUnreadableFileIsLoggedAndReplacedByTheNextSave) {
  platform::testing::TempDir dir;
  const std::string file = dir.path() + "/volume-backup-exports.json";
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the manager opens the file.
  std::ofstream(file) << "{not json";
  ExportLogManager log(file);
  log.AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "one");
  auto stored = DecodeExportLogs(read(file));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["data"], std::vector<ExportLogEntry>{entry("one")});
}

}  // namespace
}  // namespace norvak::corehost::volumebackup
