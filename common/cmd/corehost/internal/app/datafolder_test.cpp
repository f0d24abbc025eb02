/*
 * Checks the data moves against real temporary folders, with the outside collaborators replaced.
 * Doubles supplies hooks that record each call as text and fail on request, while small shell
 * scripts stand in for the WSL and robocopy programs and log their arguments. The tests then
 * compare the recorded calls, the files left on disk and the settings after the change. The
 * scripts need a POSIX shell at /bin/sh.
 */
#include "common/cmd/corehost/internal/app/datafolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/tree_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::app {
namespace {

using treetest::ListTree;
using treetest::MakeTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Collaborators that record their calls and fail when told to.
struct Doubles {
  std::vector<std::string> calls;
  std::vector<std::string> reported;
  std::map<std::string, base::Error> failing;

  // The whole text of a call, arguments included, is the key into failing. A case can thus fail
  // "destroy <old folder> true" and let the move after it succeed.
  base::Error call(const std::string& name) {
    calls.push_back(name);
    auto it = failing.find(name);
    return it == failing.end() ? base::Error() : it->second;
  }
  // The hooks capture this, so the Doubles object must outlive the DataMoveHooks made from it. The
  // program names keep their defaults unless a test sets them.
  DataMoveHooks Hooks() {
    DataMoveHooks h;
    h.hyperVDestroy = [this](const base::Context&, const std::string& folder, bool keep) {
      return call(base::Sprintf("destroy %s %t", folder, keep));
    };
    h.hyperVDiskMove = [this](const base::Context&, const std::string& from, const std::string& to) {
      return call("move " + from + " " + to);
    };
    h.unregisterDistro = [this](const base::Context&, const std::string& distro) { return call("unregister " + distro); };
    h.reportErrorToUser = [this](const base::Context&, const base::Error& err) -> base::Result<std::string> {
      reported.push_back(err.Message());
      return std::string("Continue");
    };
    return h;
  }
};

// Each case starts from a limit of 1000 and the old folders, and lists the calls expected in
// order, the settings left in proposed and the number of reports to the user.
TEST(MakeDataLocationChange, FollowsEachChangedFieldAndRestoresFailedOnes) {
  platform::testing::TempDir dir;
  struct Case {
    std::string name;
    int64_t disk;
    std::string dataFolder, wslDir;
    std::map<std::string, std::string> failing;
    std::vector<std::string> wantCalls;
    int64_t wantDisk;
    std::string wantDataFolder, wantWslDir;
    size_t wantReports;
  };
  // None of these folders is created beforehand, so a WSL move finds no data file and stops after
  // the unregister call.
  const std::string oldD = dir.Join("d"), newD = dir.Join("D"), oldW = dir.Join("w"), newW = dir.Join("w2");
  for (const Case& c : std::vector<Case>{
           {"shrink and move", 500, newD, oldW, {}, {"destroy " + oldD + " true"}, 500, newD, oldW, 0},
           {"shrink fails, move goes on", 500, newD, oldW, {{"destroy " + oldD + " true", "busy"}},
            {"destroy " + oldD + " true", "move " + oldD + " " + newD}, 1000, newD, oldW, 1},
           {"raise only", 2000, oldD, oldW, {}, {}, 2000, oldD, oldW, 0},
           {"move fails", 1000, newD, oldW, {{"move " + oldD + " " + newD, "no room"}}, {"move " + oldD + " " + newD},
            1000, oldD, oldW, 1},
           {"empty WSL folder", 1000, oldD, newW, {}, {"unregister norvak-desktop"}, 1000, oldD, newW, 0},
           {"system distribution not registered", 1000, oldD, newW, {{"unregister norvak-desktop", "not found"}},
            {"unregister norvak-desktop"}, 1000, oldD, oldW, 1},
       }) {
    Doubles d;
    // Turns the case's plain messages into errors, keyed by the call that is to fail.
    for (const auto& [k, v] : c.failing) d.failing[k] = base::Error::New(v);
    Settings current;
    current.DataFolder = oldD;
    current.DiskSizeMiB = 1000;
    current.CustomWslDistroDir = oldW;
    Settings proposed = current;
    proposed.DiskSizeMiB = c.disk;
    proposed.DataFolder = c.dataFolder;
    proposed.CustomWslDistroDir = c.wslDir;
    makeDataLocationChange(base::Context::Background(), d.Hooks(), proposed, current);
    // Compares the full list, so an extra call fails the case as surely as a missing one: "shrink
    // and move" must show no move.
    EXPECT_EQ(d.calls, c.wantCalls) << c.name;
    EXPECT_EQ(proposed.DiskSizeMiB, c.wantDisk) << c.name;
    EXPECT_EQ(proposed.DataFolder, c.wantDataFolder) << c.name;
    EXPECT_EQ(proposed.CustomWslDistroDir, c.wantWslDir) << c.name;
    EXPECT_EQ(d.reported.size(), c.wantReports) << c.name;
  }
}

TEST(MoveWSLData, RenamesTheDataDiskWithinOneFileSystem) {
  platform::testing::TempDir dir;
  // There is no old/data/ext4.vhdx, so the distribution step is skipped and wsl.exe is never run.
  // keep.txt shows that the disk file moves alone.
  MakeTree(dir.path(), {"old/disk/norvak_data.vhdx", "old/disk/keep.txt"});
  Doubles d;
  ASSERT_FALSE(moveWSLData(base::Context::Background(), d.Hooks(), dir.Join("old"), dir.Join("new")));
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("new/", "new/disk/", "new/disk/norvak_data.vhdx", "old/", "old/disk/",
                                                "old/disk/keep.txt"));
  // The file's text is the path it was created under, which proves that the old file itself
  // arrived and not a new one with its name.
  EXPECT_EQ(treetest::ReadText(dir.Join("new/disk/norvak_data.vhdx")), "old/disk/norvak_data.vhdx");
}

// A stand-in for the WSL command: records its arguments, makes the archive on export, and fails
// an import into the folder named fail.
std::string FakeWSL(const platform::testing::TempDir& dir, const std::string& fail) {
  // The third argument is the archive for an export and the target folder for an import, so fail
  // is compared with the folder alone. The log line is written first, which leaves failed imports
  // in the log as well.
  std::string path = dir.Join("wsl");
  std::ofstream(path) << "#!/bin/sh\n"
                      << "echo \"$@\" >> " << dir.Join("wsl.log") << "\n"
                      << "case \"$1\" in\n"
                      << "  --export) echo tar > \"$3\" ;;\n"
                      << "  --import) [ \"$3\" = \"" << fail << "\" ] && { echo import failed; exit 1; } ;;\n"
                      << "esac\n"
                      << "exit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(MoveWSLDistro, ExportsUnregistersAndImports) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"old/data/ext4.vhdx"});
  Doubles d;
  DataMoveHooks h = d.Hooks();
  // No import goes to a folder called "none", so each one succeeds.
  h.wslProgram = FakeWSL(dir, "none");
  ASSERT_FALSE(moveWSLDistro(base::Context::Background(), h, "norvak-desktop-data", dir.Join("old/data"),
                             dir.Join("new/data")));
  std::string archive = dir.Join("new/data/norvak-desktop-data.tar");
  // The unregister call goes through the hook and not the script, so it is missing from this log
  // and is checked in d.calls below.
  EXPECT_THAT(treetest::ReadText(dir.Join("wsl.log")),
              ::testing::StrEq("--export norvak-desktop-data " + archive + "\n--import norvak-desktop-data " +
                               dir.Join("new/data") + " " + archive + " --version 2\n"));
  EXPECT_THAT(d.calls, ElementsAre("unregister norvak-desktop-data"));
  EXPECT_FALSE(fs::exists(archive));
}

TEST(MoveWSLDistro, AFailedImportPutsTheDistributionBackAndKeepsTheArchive) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"old/data/ext4.vhdx"});
  Doubles d;
  DataMoveHooks h = d.Hooks();
  // The import into the new folder fails, while the one back into the old folder has another third
  // argument and succeeds.
  h.wslProgram = FakeWSL(dir, dir.Join("new/data"));
  base::Error err = moveWSLDistro(base::Context::Background(), h, "norvak-desktop-data", dir.Join("old/data"),
                                  dir.Join("new/data"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("importing WSL norvak-desktop-data distro: "));
  // The log also holds the export and the failed import, so only the import back into the old
  // folder is looked for.
  EXPECT_THAT(treetest::ReadText(dir.Join("wsl.log")), HasSubstr("--import norvak-desktop-data " + dir.Join("old/data")));
  EXPECT_TRUE(fs::exists(dir.Join("new/data/norvak-desktop-data.tar")));
}

TEST(MoveWSLDistro, NothingToMoveIsNoError) {
  platform::testing::TempDir dir;
  Doubles d;
  DataMoveHooks h = d.Hooks();
  // Running this missing program would give an error, so a successful return shows that the check
  // for the disk came before any command.
  h.wslProgram = dir.Join("absent");
  EXPECT_FALSE(moveWSLDistro(base::Context::Background(), h, "x", dir.Join("old"), dir.Join("new")));
  EXPECT_TRUE(d.calls.empty());
  // The target folder must not be made either when there is nothing to move.
  EXPECT_FALSE(fs::exists(dir.Join("new")));
}

TEST(CopyVMDisk, TakesExitStatusOneAsSuccess) {
  struct Case {
    int status;
    bool wantErr;
  };
  // Status 0 gives no error at all, 1 gives an exit error that is accepted, and 8 is passed on as
  // a failure.
  for (Case c : {Case{0, false}, Case{1, false}, Case{8, true}}) {
    platform::testing::TempDir dir;
    std::string program = dir.Join("robocopy");
    // The script overwrites its argument log, prints one line and exits with the case's status. It
    // copies nothing, so /old and /new need not exist.
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > " << dir.Join("args") << "\necho copied some\nexit " << c.status
                           << "\n";
    ::chmod(program.c_str(), 0755);
    Doubles d;
    DataMoveHooks h = d.Hooks();
    h.robocopyProgram = program;
    base::Error err = copyVMDisk(base::Context::Background(), h, "/old", "/new");
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.status;
    EXPECT_EQ(treetest::ReadText(dir.Join("args")), "/MOV /J /NFL /NDL /NJH /NP /R:0 /old /new norvak_data.vhdx\n");
    if (c.wantErr) {
      // The output is not trimmed: the newline after "copied some" and the one in the message
      // together make the blank line before stderr.
      EXPECT_EQ(err.Message(), "robocopy failed. err: exit status 8.\n\tstdout: copied some\n\n\tstderr: ");
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::app
