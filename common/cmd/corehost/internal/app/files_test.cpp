#include "common/cmd/corehost/internal/app/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/cmd/corehost/internal/app/tree_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::app {
namespace {

using treetest::ListTree;
using treetest::MakeTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kNoWait{0};

TEST(Repeat, RetriesUpToFourTimesAndLogsEachFailure) {
  struct Case {
    int failures;
    int wantCalls;
    bool wantErr;
  };
  for (Case c : {Case{0, 1, false}, Case{2, 3, false}, Case{4, 4, true}, Case{9, 4, true}}) {
    auto& captured = logger::testing::CapturedLog::Get();
    captured.Take();
    int calls = 0;
    base::Error err = repeat(base::Context::Background(), "delete x", [&]() -> base::Error {
      return ++calls <= c.failures ? base::Error::New("busy " + std::to_string(calls)) : base::Error();
    }, kNoWait);
    EXPECT_EQ(calls, c.wantCalls) << c.failures;
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.failures;
    if (c.wantErr) {
      EXPECT_EQ(err.Message(), "busy 4");
    }
    auto warnings = captured.Take(logger::Level::Warn);
    ASSERT_EQ(warnings.size(), static_cast<size_t>(std::min(c.failures, 4))) << c.failures;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0], "attempt 1 to delete x: busy 1");
    }
  }
}

// The pause between attempts ends with the context: a reset that is given up stops retrying.
TEST(Repeat, AnEndedContextStopsTheRetries) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int calls = 0;
  base::Error err = repeat(ctx, "delete x", [&] { return base::Error::New("busy " + std::to_string(++calls)); },
                           std::chrono::hours(1));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "busy 1");
}

TEST(RemoveFiles, RemovesEveryPathAndReportsTheOnesThatStay) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"a.txt", "tree/x/y.txt", "tree/l -> ../a.txt", "keep.txt", "file"});
  std::vector<std::string> paths = {dir.Join("a.txt"), dir.Join("tree"), dir.Join("missing"), dir.Join("file/child"),
                                    ""};
  base::Error err = removeFiles(base::Context::Background(), paths, kNoWait);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(dir.Join("file/child")));
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("file", "keep.txt"));
}

struct Stamp {
  mode_t mode;
  struct timespec mtime;
};
Stamp StampOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_mode, st.st_mtim};
}
void SetStamp(const std::string& path, mode_t mode, time_t mtime) {
  if (!fs::is_symlink(path)) ::chmod(path.c_str(), mode);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(CopyingRename, KeepsModesTimesAndLinksAndRemovesTheSource) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"src/a.txt", "src/sub/b.bin", "src/link -> a.txt", "src/dangling -> nowhere", "src/empty/"});
  SetStamp(dir.Join("src/a.txt"), 0640, 1000000);
  SetStamp(dir.Join("src/sub/b.bin"), 0751, 2000000);
  SetStamp(dir.Join("src/link"), 0, 3000000);
  SetStamp(dir.Join("src/sub"), 0700, 4000000);

  ASSERT_FALSE(rename(dir.Join("src"), dir.Join("dst")));

  EXPECT_FALSE(fs::exists(dir.Join("src")));
  EXPECT_THAT(ListTree(dir.Join("dst")),
              ElementsAre("a.txt", "dangling -> nowhere", "empty/", "link -> a.txt", "sub/", "sub/b.bin"));
  EXPECT_EQ(treetest::ReadText(dir.Join("dst/sub/b.bin")), "src/sub/b.bin");
  struct Want {
    std::string path;
    mode_t mode;
    time_t mtime;
  };
  for (const Want& w : {Want{"a.txt", 0640, 1000000}, Want{"sub/b.bin", 0751, 2000000}, Want{"link", 0, 3000000}}) {
    Stamp s = StampOf(dir.Join("dst/" + w.path));
    if (w.mode != 0) {
      EXPECT_EQ(s.mode & 07777, w.mode) << w.path;
    }
    EXPECT_EQ(s.mtime.tv_sec, w.mtime) << w.path;
  }
  EXPECT_EQ(StampOf(dir.Join("dst/sub")).mode & 07777, 0700u);
}

TEST(CopyingRename, AFailedCopyLeavesTheSourceInPlace) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"src/a.txt", "src/b.txt", "dst/b.txt/"});  // a folder stands where b.txt must go
  base::Error err = rename(dir.Join("src"), dir.Join("dst"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("creating destination file for " + dir.Join("src/b.txt")));
  EXPECT_THAT(ListTree(dir.Join("src")), ElementsAre("a.txt", "b.txt"));
}

TEST(Backup, MovesAsideBesideTheItemsAndRestoresThem) {
  platform::testing::TempDir dir;
  std::vector<std::string> tree = {"home/daemon.json", "home/contexts/meta/x.json", "home/contexts/l -> meta",
                                   "home/other.txt", "roaming/settings-store.json"};
  MakeTree(dir.path(), tree);
  SetStamp(dir.Join("home/daemon.json"), 0600, 1234);
  std::string journalPath = dir.Join("local/journal.json");
  BackupJournal journal(journalPath);
  std::vector<std::string> folders;
  BackupResult b = backupData(base::Context::Background(), {dir.Join("home/daemon.json"), dir.Join("home/missing.json"), dir.Join("home/contexts"),
                               dir.Join("roaming/settings-store.json")},
                              journal, &folders, kNoWait);
  ASSERT_FALSE(b.err);
  ASSERT_EQ(folders.size(), 3u);
  // Each temporary folder sits beside its item, so the move never leaves the file system.
  EXPECT_EQ(fs::path(folders[0]).parent_path(), fs::path(dir.Join("home")));
  EXPECT_EQ(fs::path(folders[2]).parent_path(), fs::path(dir.Join("roaming")));
  EXPECT_FALSE(fs::exists(dir.Join("home/daemon.json")));
  EXPECT_FALSE(fs::exists(dir.Join("home/contexts")));
  auto entries = BackupJournal::Read(journalPath);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].path, dir.Join("home/contexts"));

  ASSERT_FALSE(b.restore());

  MakeTree(dir.Join("expected"), tree);
  EXPECT_EQ(ListTree(dir.Join("home")), ListTree(dir.Join("expected/home")));
  EXPECT_EQ(ListTree(dir.Join("roaming")), ListTree(dir.Join("expected/roaming")));
  EXPECT_EQ(StampOf(dir.Join("home/daemon.json")).mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(journalPath));
}

TEST(Backup, ARestoreThatCannotPutTheItemBackKeepsTheCopy) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"home/contexts/a"});
  BackupJournal journal(dir.Join("journal.json"));
  std::vector<std::string> folders;
  BackupResult b = backupData(base::Context::Background(), {dir.Join("home/contexts")}, journal, &folders, kNoWait);
  ASSERT_FALSE(b.err);
  // A file now stands where the folder must go back.
  MakeTree(dir.path(), {"home/contexts"});
  base::Error err = b.restore();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("its copy stays in " + folders[0]));
  EXPECT_EQ(ListTree(folders[0]), (std::vector<std::string>{"contexts/", "contexts/a"}));
  auto entries = BackupJournal::Read(dir.Join("journal.json"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 1u);
}

TEST(RecoverInterruptedReset, PutsBackWhatAResetCutShortLeftAside) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"home/daemon.json", "home/contexts/c.json", "roaming/flags.json"});
  std::string journalPath = dir.Join("local/journal.json");
  {
    // The reset moves the items aside and the process ends before the restore runs.
    BackupJournal journal(journalPath);
    BackupResult b = backupData(base::Context::Background(), {dir.Join("home/daemon.json"), dir.Join("home/contexts"), dir.Join("roaming/flags.json")},
                                journal, nullptr, kNoWait);
    ASSERT_FALSE(b.err);
  }
  // Something made a new flags.json before the recovery ran: the saved one is kept aside.
  MakeTree(dir.path(), {"roaming/flags.json"});

  base::Error err = RecoverInterruptedReset(journalPath);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(dir.Join("roaming/flags.json") + " was not restored"));
  auto listing = ListTree(dir.path());
  EXPECT_NE(std::find(listing.begin(), listing.end(), "home/daemon.json"), listing.end());
  EXPECT_NE(std::find(listing.begin(), listing.end(), "home/contexts/c.json"), listing.end());
  EXPECT_EQ(std::count_if(listing.begin(), listing.end(),
                          [](const std::string& e) { return e.find(".reset-backup-") != std::string::npos; }),
            2);  // the kept folder and its flags.json
  auto left = BackupJournal::Read(journalPath);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].path, dir.Join("roaming/flags.json"));

  // Once its place is free the copy comes back and the journal goes.
  fs::remove(dir.Join("roaming/flags.json"));
  ASSERT_FALSE(RecoverInterruptedReset(journalPath));
  EXPECT_EQ(ListTree(dir.Join("roaming")), (std::vector<std::string>{"flags.json"}));
  EXPECT_FALSE(fs::exists(journalPath));
  EXPECT_FALSE(RecoverInterruptedReset(journalPath));  // nothing left to do
}

}  // namespace
}  // namespace norvak::corehost::app
