#include "osmason/pkg/guestlink/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "common/pkg/mountinfo/mountinfo.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(MountsFileTest, LinesGiveSourceNameAndHash) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> want;  // source, name, hash
    std::string wantErr;
  };
  for (const auto& c : std::vector<Case>{
           {"a:b:c:n/h\n", {{"a:b:c", "n", "h"}}, ""},
           {"s:n\n", {{"s", "n", ""}}, ""},
           {"s:n/x/y\n", {{"s", "n", ""}}, ""},
           {"\n/a:n1/h1\n\n/b:n2/\n", {{"/a", "n1", "h1"}, {"/b", "n2", ""}}, ""},
           {"/a:n1/h1\nno colon here\n", {}, "malformed config file"},
       }) {
    auto got = parseMountsFile(c.text);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*got)[i].source, c.want[i][0]);
      EXPECT_EQ((*got)[i].name, c.want[i][1]);
      EXPECT_EQ((*got)[i].lastMountHash, c.want[i][2]);
    }
  }
  // What is written reads back the same.
  std::vector<mountEntry> entries = {{"/x:y", "n", "h"}, {"/z", "m", ""}};
  auto back = parseMountsFile(formatMountsFile(entries));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].source, "/x:y");
  EXPECT_EQ((*back)[1].name, "m");
  EXPECT_EQ(hashString(" /home/u/src\n"), hashString("/home/u/src"));
  EXPECT_EQ(hashString("").size(), 64u);
}

// A share root, a state file and the sources, all below one folder of the test, with the
// binds made in this machine's mount table below it and detached at the end.
class MountManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "binds need root";
    dir = "/var/tmp/guestlink-mounts-test-" + std::to_string(getpid());
    fs::remove_all(dir);
    share = dir + "/wsl/norvak-desktop-bind-mounts/Ubuntu";
    vmShare = "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/Ubuntu";
    state = dir + "/state/mounts.data";
    fs::create_directories(dir + "/home/u/src");
    std::ofstream(dir + "/home/u/src/file") << "data";
  }
  void TearDown() override {
    if (dir.empty()) return;
    detachAll();
    fs::remove_all(dir);
  }
  // Every bind below the test's folder, deepest first.
  void detachAll() {
    auto t = mountinfo::Read();
    ASSERT_TRUE(t.ok());
    std::vector<std::string> points;
    for (const auto& e : t->flatten()) {
      if (e.MountPoint.starts_with(dir + "/")) points.push_back(e.MountPoint);
    }
    std::sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    for (const auto& p : points) umount2(p.c_str(), MNT_DETACH);
  }
  std::shared_ptr<proxy::WslMountManager> open() {
    auto m = NewWslMountManager(state, share, vmShare, dir + "/mnt");
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : nullptr;
  }
  std::string stateText() {
    std::ifstream in(state);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Whether something is mounted at the path.
  bool mounted(const std::string& path) {
    auto t = mountinfo::Read();
    return t.ok() && t->count(path);
  }
  std::string dir, share, vmShare, state;
};

TEST_F(MountManagerTest, PublishesSourcesAndNamesWhereTheyLie) {
  auto m = open();
  ASSERT_TRUE(m);
  struct Case {
    std::string source, propagation, want, wantKind, wantErr;
  };
  const std::string src = dir + "/home/u/src";
  const std::string drive = dir + "/mnt/c/Users/u";
  fs::create_directories(drive);
  for (const auto& c : std::vector<Case>{
           {vmShare + "/abc", "rshared", vmShare + "/abc", "", ""},
           {"relative/p", "", "", "", "relative/p is not an absolute path"},
           {"/var/run/norvak.sock.raw", "", "/var/run/norvak.sock", "norvakSocketRaw", ""},
           {src, "rprivate", vmShare + "/" + hashString(src), "wsl2DistroFile", ""},
           {drive, "", vmShare + "/" + hashString(drive), "hostFile", ""},
           {src + "/file", "", vmShare + "/" + hashString(src + "/file"), "wsl2DistroFile", ""},
           {dir + "/new/folder", "", vmShare + "/" + hashString(dir + "/new/folder"), "wsl2DistroFile", ""},
           {src, "rshared", "", "", "is mounted on / but it is not a shared mount."},
           {dir + "/a\nb", "", "", "", "holds a line break"},
       }) {
    auto got = m->AddMount(c.source, c.propagation);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.source;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.wantErr));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.source << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.want);
    EXPECT_EQ(got->second, c.wantKind);
  }
  // Folders are bound recursively and shared; a file is bound plainly on a file.
  EXPECT_TRUE(fs::exists(share + "/" + hashString(src) + "/file"));
  std::ifstream through(share + "/" + hashString(src + "/file"));
  std::string text;
  through >> text;
  EXPECT_EQ(text, "data");
  auto table = mountinfo::Read();
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(table->at(share + "/" + hashString(src)).OptionalFields.count("shared"));
  EXPECT_FALSE(table->at(share + "/" + hashString(src + "/file")).OptionalFields.count("shared"));
  // A missing source became a folder.
  EXPECT_TRUE(fs::is_directory(dir + "/new/folder"));
  EXPECT_EQ(fs::status(dir + "/new/folder").permissions() & fs::perms::all, fs::perms(0755));
  // Each published source has its line; the VM's paths and the raw socket have none.
  auto lines = parseMountsFile(stateText());
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->size(), 4u);
}

TEST_F(MountManagerTest, AddingTheSameSourceAgainReusesItsBind) {
  auto m = open();
  ASSERT_TRUE(m);
  const std::string src = dir + "/home/u/src";
  ASSERT_TRUE(m->AddMount(src, "").ok());
  auto before = mountinfo::Read();
  fs::remove(state);
  ASSERT_TRUE(m->AddMount(src, "").ok());
  auto after = mountinfo::Read();
  ASSERT_TRUE(before.ok() && after.ok());
  const std::string at = share + "/" + hashString(src);
  EXPECT_EQ(before->at(at).Raw, after->at(at).Raw);  // no new bind
  EXPECT_FALSE(after->at(at).Previous);
  EXPECT_THAT(stateText(), HasSubstr(src + ":" + hashString(src) + "/"));  // written again
}

TEST_F(MountManagerTest, BindPointsInTheWayAreReplacedOrRefused) {
  auto m = open();
  ASSERT_TRUE(m);
  const std::string src = dir + "/home/u/src";
  fs::create_directories(share);
  std::ofstream(share + "/" + hashString(src)) << "user data";
  auto got = m->AddMount(src, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            share + "/" + hashString(src) + " is a non-empty file, refusing to replace it with a directory");
  fs::resize_file(share + "/" + hashString(src), 0);
  EXPECT_TRUE(m->AddMount(src, "").ok());
  EXPECT_TRUE(fs::is_directory(share + "/" + hashString(src)));
}

TEST_F(MountManagerTest, RestartRestoresTheBindsAndSyncPrunesTheUnused) {
  const std::string a = dir + "/home/u/src", b = dir + "/home/u/other";
  fs::create_directories(b);
  {
    auto m = open();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AddMount(a, "").ok());
    ASSERT_TRUE(m->AddMount(b, "").ok());
  }
  // The machine restarted: the binds are gone, the file stays.
  detachAll();
  ASSERT_FALSE(mounted(share + "/" + hashString(a)));
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(mounted(share + "/" + hashString(a)));
  EXPECT_TRUE(mounted(share + "/" + hashString(b)));
  EXPECT_TRUE(fs::exists(share + "/" + hashString(a) + "/file"));

  // A container still binds a; nothing binds b any more.
  engineclient::api::types::container::Summary c;
  c.Mounts.emplace();
  c.Mounts->push_back({.Type = "bind", .Source = vmShare + "/" + hashString(a)});
  c.Mounts->push_back({.Type = "volume", .Source = vmShare + "/" + hashString(b)});
  ASSERT_FALSE(m->Sync(m->Mark(), {c}, {}));
  auto left = parseMountsFile(stateText());
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].source, a);
  // The bind itself stays, and a path that comes back keeps its name.
  EXPECT_TRUE(mounted(share + "/" + hashString(b)));
  // A service binding a keeps it; with everything bound, nothing is written.
  engineclient::api::types::swarm::Service s;
  s.Spec.TaskTemplate.ContainerSpec.emplace();
  s.Spec.TaskTemplate.ContainerSpec->Mounts.push_back({.Type = "bind", .Source = vmShare + "/" + hashString(a)});
  ASSERT_TRUE(m->AddMount(b, "").ok());
  c.Mounts->at(1).Type = "bind";
  fs::remove(state);
  ASSERT_FALSE(m->Sync(m->Mark(), {c}, {s}));
  EXPECT_FALSE(fs::exists(state));
  // No container and no service: the active set empties and an empty file is written.
  ASSERT_FALSE(m->Sync(m->Mark(), {}, {}));
  EXPECT_EQ(stateText(), "");
}

// The background synchronisation lists the containers while a create publishes its bind:
// the new container is not in that list, and its bind must stay in the state file.
TEST_F(MountManagerTest, ASyncKeepsWhatWasPublishedAfterItsListWasTaken) {
  const std::string kept = dir + "/home/u/src", fresh = dir + "/home/u/new";
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddMount(kept, "").ok());
  const uint64_t listed = m->Mark();  // the list is taken here: nothing binds either source
  ASSERT_TRUE(m->AddMount(fresh, "").ok());
  ASSERT_FALSE(m->Sync(listed, {}, {}));
  auto left = parseMountsFile(stateText());
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].source, fresh);
  // The next round's list is taken after it but before the engine made the container:
  // unbound in that list, it goes.
  ASSERT_FALSE(m->Sync(m->Mark(), {}, {}));
  EXPECT_EQ(stateText(), "");
  // The round after lists the container that binds it: it is in use and comes back.
  engineclient::api::types::container::Summary c;
  c.Mounts.emplace();
  c.Mounts->push_back({.Type = "bind", .Source = vmShare + "/" + hashString(fresh)});
  ASSERT_FALSE(m->Sync(m->Mark(), {c}, {}));
  EXPECT_THAT(stateText(), HasSubstr(fresh + ":"));
  ASSERT_FALSE(m->Sync(m->Mark(), {}, {}));
  EXPECT_EQ(stateText(), "");
  // Published again after a round's list, it stays out of that round.
  const uint64_t again = m->Mark();
  ASSERT_TRUE(m->AddMount(kept, "").ok());
  ASSERT_FALSE(m->Sync(again, {}, {}));
  EXPECT_THAT(stateText(), HasSubstr(kept + ":"));
}

TEST_F(MountManagerTest, AFileThatCannotBeReadStopsTheStart) {
  fs::create_directories(fs::path(state).parent_path());
  std::ofstream(state) << dir + "/home/u/src:" + hashString(dir + "/home/u/src") + "/\nbroken\n";
  auto m = NewWslMountManager(state, share, vmShare, dir + "/mnt");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "malformed config file");
}

}  // namespace
}  // namespace norvak::osmason::guestlink
