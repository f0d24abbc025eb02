#include "osmason/pkg/guestlink/contextsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "cli/context/store/store.h"
#include "osmason/pkg/guestlink/contextsync_testing.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
namespace store = cli::context::store;
using ::testing::HasSubstr;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "guestlink-contextsync-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

std::unique_ptr<store::ContextStore> openStore(const std::string& folder) {
  return store::New(folder, store::NewConfig(nullptr, {}));
}

// A context whose metadata and TLS file name where it came from.
void addContext(const std::string& folder, const std::string& name, const std::string& origin) {
  auto s = openStore(folder);
  auto meta = store::ParseMetadata(R"({"Metadata":{"Description":")" + origin + R"("}})", "meta.json",
                                   store::NewConfig(nullptr, {}));
  ASSERT_TRUE(meta.ok());
  meta->Name = name;
  ASSERT_FALSE(s->CreateOrUpdate(*meta));
  store::ContextTLSData tls;
  tls.Endpoints["norvak"].Files["ca.pem"] = origin + " CA";
  ASSERT_FALSE(s->ResetTLSMaterial(name, &tls));
}

std::string origin(const std::string& folder, const std::string& name) {
  auto s = openStore(folder);
  auto tls = s->GetTLSData(name, "norvak", "ca.pem");
  return tls.ok() ? *tls : tls.error().Message();
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  auto list = openStore(folder)->List();
  if (list.ok())
    for (auto& m : *list) out.push_back(m.Name);
  return out;
}

TEST(ContextSyncTest, TheStrategyFollowsTheDistributionsStoreFolder) {
  Folder f;
  const std::string w = f.path + "/win/contexts";
  fs::create_directories(w);
  fs::create_directories(f.path + "/other");
  fs::create_directory_symlink(f.path + "/win", f.path + "/win-alias");
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    contextSyncStrategy want;
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, contextSyncStrategy::syncCreateLink},
      {"a link to the store", [&](const std::string& l) { fs::create_directory_symlink(w, l); },
       contextSyncStrategy::syncNoop},
      {"a link to another spelling of the store",
       [&](const std::string& l) { fs::create_directory_symlink(f.path + "/win-alias/contexts", l); },
       contextSyncStrategy::syncNoop},
      {"a link elsewhere", [&](const std::string& l) { fs::create_directory_symlink(f.path + "/other", l); },
       contextSyncStrategy::syncRetargetLink},
      {"a dangling link", [&](const std::string& l) { fs::create_directory_symlink(f.path + "/gone", l); },
       contextSyncStrategy::syncRetargetLink},
      {"a folder", [](const std::string& l) { fs::create_directories(l); }, contextSyncStrategy::syncMergeAndLink},
  };
  for (const auto& c : cases) {
    const std::string l = f.path + "/home/.norvak/contexts";
    fs::remove_all(f.path + "/home");
    fs::create_directories(f.path + "/home/.norvak");
    c.make(l);
    std::error_code ec;
    const fs::path before = fs::read_symlink(l, ec);
    auto got = detectContextSyncStrategy(l, w);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
    ASSERT_FALSE(syncContextStores(l, w)) << c.what;
    EXPECT_TRUE(fs::is_symlink(l)) << c.what;
    EXPECT_TRUE(fs::equivalent(l, w)) << c.what;
    if (c.want == contextSyncStrategy::syncNoop) {
      EXPECT_EQ(fs::read_symlink(l), before) << c.what << ": left as it was";
    }
  }
}

TEST(ContextSyncTest, MergesTheDistributionsContextsUnderFreeNamesThenLinks) {
  struct Case {
    std::vector<std::string> inWindows;
    std::vector<std::string> want;
    std::string copiedA;  // the name the distribution's "alpha" gets
  };
  for (const auto& c : std::vector<Case>{
           {{"alpha"}, {"alpha", "alpha-1", "beta"}, "alpha-1"},
           {{"alpha", "alpha-1"}, {"alpha", "alpha-1", "alpha-2", "beta"}, "alpha-2"},
           {{}, {"alpha", "beta"}, "alpha"},
       }) {
    Folder f;
    // The distribution's parent folder does not exist yet on the Windows side's first sync.
    const std::string l = f.path + "/home/.norvak/contexts", w = f.path + "/win/.norvak/contexts";
    addContext(l, "alpha", "distro");
    addContext(l, "beta", "distro");
    for (auto& n : c.inWindows) addContext(w, n, "windows");
    base::Error err = syncContextStores(l, w);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(fs::is_symlink(l));
    EXPECT_EQ(fs::read_symlink(l), w);
    EXPECT_EQ(names(w), c.want);
    EXPECT_EQ(origin(w, c.copiedA), "distro CA");
    if (c.copiedA != "alpha") {
      EXPECT_EQ(origin(w, "alpha"), "windows CA");
    }
    EXPECT_EQ(names(l), c.want) << "read through the link";
  }
}

TEST(ContextSyncTest, AFailedLookupEndsTheNameSearchAndKeepsTheDistributionsStore) {
  Folder f;
  const std::string l = f.path + "/home/contexts", w = f.path + "/win/contexts";
  addContext(l, "a", "distro");
  addContext(w, "a", "windows");
  // Every later candidate's metadata is unreadable rather than missing.
  for (const std::string n : {"a-1", "a-2", "a-3"}) {
    const std::string dir = w + "/meta/" + store::contextdirOf(n);
    fs::create_directories(dir);
    std::ofstream(dir + "/meta.json") << "{broken";
  }
  base::Error err = syncContextStores(l, w);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("parsing " + w + "/meta/" + store::contextdirOf("a-1") + "/meta.json"));
  EXPECT_FALSE(fs::is_symlink(l));
  EXPECT_EQ(origin(l, "a"), "distro CA");
}

// The distribution's tools may write a context while the merge runs: every write that
// succeeded is in the Windows store afterwards, whether it reached the old folder before the
// link took its place or the Windows store through the link.
TEST(ContextSyncTest, AContextWrittenInTheDistributionDuringTheMergeIsNotLost) {
  Folder f;
  const std::string l = f.path + "/home/contexts", w = f.path + "/win/contexts";
  for (int i = 0; i < 60; i++) addContext(l, "seed-" + std::to_string(i), "distro");
  addContext(w, "win", "windows");
  std::atomic<bool> synced{false};
  std::vector<std::string> written;
  std::thread writer([&] {
    // Keeps writing until well after the link is in place, as a user's tool would.
    for (int i = 0, after = 0; after < 20; i++) {
      if (synced) after++;
      auto meta = store::ParseMetadata(R"({"Metadata":{}})", "meta.json", store::NewConfig(nullptr, {}));
      meta->Name = "late-" + std::to_string(i);
      if (!openStore(l)->CreateOrUpdate(*meta)) written.push_back(meta->Name);
    }
  });
  base::Error err = syncContextStores(l, w);
  synced = true;
  writer.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::read_symlink(l), w);
  const std::vector<std::string> have = names(w);
  const std::set<std::string> inWindows(have.begin(), have.end());
  ASSERT_GE(written.size(), 20u);
  for (const std::string& n : written) EXPECT_TRUE(inWindows.count(n)) << n << " was written and is gone";
  for (int i = 0; i < 60; i++) EXPECT_TRUE(inWindows.count("seed-" + std::to_string(i))) << i;
  EXPECT_TRUE(inWindows.count("win"));
  // Nothing of the distribution's folder is left beside the link.
  for (const auto& e : fs::directory_iterator(f.path + "/home")) EXPECT_EQ(e.path().string(), l);
}

// Runs fn in a child on whose file systems a folder cannot be exchanged for a link; its
// result, or the reason there was none.
std::string withoutExchange(const std::function<base::Error()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!testing::RefuseRenameExchange()) ::_exit(2);
    // Without the filter this would fail for want of the files, not of the exchange.
    if (::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_EXCHANGE) == 0 || errno != EINVAL) {
      ::_exit(3);
    }
    ::_exit(fn() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child died";
  if (WEXITSTATUS(status) == 2) return "no filter";
  if (WEXITSTATUS(status) == 3) return "the filter let the exchange through";
  return WEXITSTATUS(status) == 0 ? "" : "the sync failed";
}

// Where the file system cannot exchange them, the folder is renamed aside and the link made
// before the copy: the same merge, and nothing left beside the link.
TEST(ContextSyncTest, WithoutAnExchangeTheFolderIsRenamedAsideThenLinkedAndMerged) {
  Folder f;
  const std::string l = f.path + "/home/contexts", w = f.path + "/win/contexts";
  addContext(l, "alpha", "distro");
  addContext(l, "beta", "distro");
  addContext(w, "alpha", "windows");
  ASSERT_EQ(withoutExchange([&] { return syncContextStores(l, w); }), "");
  EXPECT_EQ(fs::read_symlink(l), w);
  EXPECT_EQ(names(w), (std::vector<std::string>{"alpha", "alpha-1", "beta"}));
  EXPECT_EQ(origin(w, "alpha"), "windows CA");
  EXPECT_EQ(origin(w, "alpha-1"), "distro CA");
  for (const auto& e : fs::directory_iterator(f.path + "/home")) EXPECT_EQ(e.path().string(), l);
}

// The pid of a process that has ended.
int deadPid() {
  base::Command cmd("/bin/true", {});
  EXPECT_FALSE(cmd.Run());
  return cmd.Pid();
}

// A merge killed part-way leaves the distribution's folder beside the link (after the
// exchange), aside with no link yet (between a rename and the link), or a link of that name
// (before either): the next sync finishes it, files each of the
// distribution's contexts in the Windows store exactly once, and leaves only the link.
TEST(ContextSyncTest, AMergeCutShortIsFinishedByTheNextSyncAndNothingIsFiledTwice) {
  struct Case {
    std::string name;
    bool exchanged;                     // the folder was aside when the merge was cut
    std::vector<std::string> copied;    // what had reached the Windows store then
    std::vector<std::string> want;
    std::vector<std::string> half = {};  // copies cut between their metadata and TLS files
    bool linked = true;                  // and the link in its place (the exchange, or the rename's second step)
  };
  const std::vector<Case> cases = {
      {"cut before the first copy", true, {}, {"alpha", "alpha-1", "beta"}},
      {"cut after a copy under a free name", true, {"alpha-1"}, {"alpha", "alpha-1", "beta"}},
      {"cut after every copy", true, {"alpha-1", "beta"}, {"alpha", "alpha-1", "beta"}},
      {"cut before the exchange", false, {}, {"alpha", "alpha-1", "beta"}},
      {"cut inside a copy", true, {"beta"}, {"alpha", "alpha-1", "beta"}, {"alpha-1"}},
      {"cut between the rename and the link", true, {}, {"alpha", "alpha-1", "beta"}, {}, false},
  };
  for (const auto& c : cases) {
    Folder f;
    const std::string l = f.path + "/home/contexts", w = f.path + "/win/contexts";
    const std::string aside = l + ".merging-" + std::to_string(deadPid());
    addContext(w, "alpha", "windows");
    addContext(c.exchanged ? aside : l, "alpha", "distro");
    addContext(c.exchanged ? aside : l, "beta", "distro");
    for (const std::string& n : c.copied) addContext(w, n, "distro");
    for (const std::string& n : c.half) {
      auto meta = store::ParseMetadata(R"({"Metadata":{"Description":"distro"}})", "meta.json", store::NewConfig(nullptr, {}));
      meta->Name = n;
      ASSERT_FALSE(openStore(w)->CreateOrUpdate(*meta));
    }
    if (c.exchanged) {
      if (c.linked) fs::create_directory_symlink(w, l);
    } else {
      fs::create_directory_symlink(w, aside);
    }
    base::Error err = syncContextStores(l, w);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(names(w), c.want) << c.name;
    EXPECT_EQ(origin(w, "alpha"), "windows CA") << c.name;
    EXPECT_EQ(origin(w, "alpha-1"), "distro CA") << c.name;
    EXPECT_EQ(fs::read_symlink(l), w) << c.name;
    for (const auto& e : fs::directory_iterator(f.path + "/home")) EXPECT_EQ(e.path().string(), l) << c.name;
  }
}

// Whether the merge that left a folder beside the link still runs is told by the folder's lock,
// not by the number in its name: a distribution started again numbers its processes anew, so a
// killed merge's number is soon another process's, or the next sync's own.
TEST(ContextSyncTest, ALeftoverIsMergedUnlessItsMergeStillHoldsIt) {
  struct Case {
    std::string name;
    int pid;      // in the folder's name
    bool locked;  // as a running merge holds its folder
  };
  const std::vector<Case> cases = {
      {"the number is this sync's own now", ::getpid(), false},
      {"the number is another running process's now", 1, false},
      {"the merge still runs", ::getpid(), true},
  };
  for (const auto& c : cases) {
    Folder f;
    const std::string l = f.path + "/home/contexts", w = f.path + "/win/contexts";
    const std::string aside = l + ".merging-" + std::to_string(c.pid);
    addContext(aside, "gamma", "distro");
    fs::create_directory_symlink(w, l);
    int held = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.locked) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    ASSERT_FALSE(syncContextStores(l, w)) << c.name;
    ::close(held);
    if (c.locked) {
      EXPECT_EQ(names(aside), std::vector<std::string>{"gamma"}) << c.name;
      EXPECT_EQ(names(w), std::vector<std::string>{}) << c.name;
    } else {
      EXPECT_EQ(names(w), std::vector<std::string>{"gamma"}) << c.name;
      EXPECT_FALSE(fs::exists(aside)) << c.name;
    }
  }
}

class GuestlinkCommandTest : public ::testing::Test {
 protected:
  // As corehost runs the command: the distribution's default user, its own home folder.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    base::Command cmd(GUESTLINK_PATH, args);
    cmd.Env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::string out;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&out);
    cmd.Run().IgnoreError();  // the exit status says it
    return {cmd.ExitCode(), out};
  }
  Folder f;
  std::string home = f.path + "/home/u", win = f.path + "/mnt/c/Users/U";
};

TEST_F(GuestlinkCommandTest, SyncContextStoreLinksTheConfigurationFoldersStore) {
  addContext(home + "/.norvak/contexts", "remote", "distro");
  fs::create_directories(win);
  auto [status, out] = run({"sync-context-store", win + "/.norvak/contexts"});
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(fs::read_symlink(home + "/.norvak/contexts"), win + "/.norvak/contexts");
  EXPECT_EQ(origin(win + "/.norvak/contexts", "remote"), "distro CA");
  EXPECT_THAT(out, HasSubstr("syncMergeAndLink"));
  auto again = run({"sync-context-store", win + "/.norvak/contexts"});
  EXPECT_EQ(again.first, 0) << again.second;
  EXPECT_THAT(again.second, HasSubstr(": syncNoop"));
}

TEST_F(GuestlinkCommandTest, SyncFileAndSyncHomeSubdirLinkIntoTheHomeFolder) {
  fs::create_directories(win + "/.norvak");
  std::ofstream(win + "/.norvak/features.json") << "{}";
  auto file = run({"sync-file", win + "/.norvak/features.json", "~/.norvak/features.json"});
  ASSERT_EQ(file.first, 0) << file.second;
  EXPECT_EQ(fs::read_symlink(home + "/.norvak/features.json"), win + "/.norvak/features.json");

  // A link elsewhere is moved; the user's own file is left alone.
  fs::create_directories(home);
  fs::create_symlink("/elsewhere", home + "/moved");
  ASSERT_EQ(run({"sync-file", win + "/moved", home + "/moved"}).first, 0);
  EXPECT_EQ(fs::read_symlink(home + "/moved"), win + "/moved");
  std::ofstream(home + "/mine") << "user data";
  auto mine = run({"sync-file", win + "/mine", home + "/mine"});
  EXPECT_EQ(mine.first, 1);
  EXPECT_THAT(mine.second, HasSubstr(home + "/mine already exists and is not a symlink"));
  std::ifstream in(home + "/mine");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user data");

  auto sub = run({"sync-home-subdir", win + "/.aws"});
  ASSERT_EQ(sub.first, 0) << sub.second;
  EXPECT_TRUE(fs::is_directory(win + "/.aws")) << "created first";
  EXPECT_EQ(fs::read_symlink(home + "/.aws"), win + "/.aws");
}

// Two fresh file systems number their first folders alike: the same inode number and name in
// each must not count as one path.
TEST_F(GuestlinkCommandTest, FoldersOnTwoFileSystemsAreNotTheSamePath) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const std::string script =
      "set -e; mount --make-rprivate /; for d in a b; do mkdir -p \"$1/$d\"; mount -t tmpfs none \"$1/$d\"; "
      "mkdir \"$1/$d/cfg\"; done; echo $(stat -c %i \"$1/a/cfg\" \"$1/b/cfg\"); "
      "HOME=\"$1\" \"$2\" sync-file \"$1/a/cfg/f\" \"$1/b/cfg/f\"; readlink \"$1/b/cfg/f\"";
  base::Command cmd("unshare", {"-m", "sh", "-c", script, "sh", f.path, GUESTLINK_PATH});
  auto [out, err] = cmd.Output();
  ASSERT_FALSE(err) << err.Message() << out;
  auto lines = base::Split(out, "\n");
  ASSERT_GE(lines.size(), 2u) << out;
  auto inodes = base::Fields(lines[0]);
  ASSERT_EQ(inodes.size(), 2u) << out;
  if (inodes[0] != inodes[1]) GTEST_SKIP() << "the two file systems numbered their folders apart: " << out;
  EXPECT_EQ(lines[1], f.path + "/a/cfg/f");
}

}  // namespace
}  // namespace norvak::osmason::guestlink
