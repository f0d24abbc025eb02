/*
 * Checks the mapping of bind paths between Windows and the VM, then the collection of a
 * container's volumes. The path tests are tables run through one loop; where a table has an err
 * column, a non-empty err selects the failure branch. WinHostToVMWith is driven with
 * canonicalisers given by the test, and WinHostToVM with real folders under a temporary drives
 * root. The volume tests use one in-memory engine that answers both volume and container lookups
 * and records the container names it was asked for.
 */
#include "common/pkg/volume/volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/strings.h"
#include "engineclient/api/types/volume/volume.h"
#include "platform/env_testing.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::volume {
namespace {

namespace ct = engineclient::api::types::container;
namespace vt = engineclient::api::types::volume;

TEST(RemoveDirectoryOverlapsTest, KeepsOnlyTheOutermostDirectories) {
  using List = std::vector<std::string>;
  // The result is sorted as well as reduced, so want is in text order whatever the order of in:
  // "/Users2", "/Users" comes back as "/Users", "/Users2".
  struct Case {
    const char* name;
    List in, want;
  } cases[] = {
      {"a directory inside another goes", {"/Users/me/src", "/Users", "/tmp"}, {"/Users", "/tmp"}},
      {"a common beginning is no containment", {"/Users2", "/Users"}, {"/Users", "/Users2"}},
      {"two-byte directories follow the same rule", {"/ab", "/a", "/a/b"}, {"/a", "/ab"}},
      {"a repeated directory is listed once", {"/tmp", "/Users", "/tmp"}, {"/Users", "/tmp"}},
      {"a trailing slash names the same directory", {"/Users/", "/Users/me", "/Users"}, {"/Users"}},
      {"the root holds everything", {"/Users", "/", "/tmp"}, {"/"}},
      {"the order is that of the texts", {"/var/c", "/b", "/a/x", "/a"}, {"/a", "/b", "/var/c"}},
      {"surrounding blanks are part of the name", {" /Users", "/Users/me"}, {" /Users", "/Users/me"}},
      {"nothing shared", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = RemoveDirectoryOverlaps(c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A disk where C:\Users\Me\app exists with that letter case: the canonical form of a path
// below it is its stored case, the way the file system names an opened folder.
base::Result<std::string> storedCase(const std::string& in) {
  // The prefix test below compares against a path with backslashes, so the input is cleaned before
  // it.
  const std::string p = platform::WindowsClean(in);
  std::string lowered = p;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string stored = R"(C:\Users\Me\app)";
  std::string stored_lower = stored;
  for (auto& c : stored_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both sides were lowered only for the comparison. The stored 15 characters replace the prefix
  // and the rest is taken from p as written: C:\Users\me\app\Src becomes \\?\C:\Users\Me\app\Src.
  if (lowered.starts_with(stored_lower)) return R"(\\?\)" + stored + p.substr(stored.size());
  // Elsewhere only the drive letter is raised, which is why the row //c/Users/me keeps its small
  // "me" while the rows ending in app come back with "Me".
  return R"(\\?\)" + std::string(1, static_cast<char>(std::toupper(p[0]))) + p.substr(1);
}

TEST(WinHostToVMTest, MapsThePartsExamples) {
  // An empty err means success, so the last row, with all fields empty, expects an empty path and
  // no error.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {R"(C:\Users\me\app)", "/host_mnt/c/Users/Me/app", ""},
      {"c:/Users/me/app", "/host_mnt/c/Users/Me/app", ""},
      {"/c/Users/me/app", "/host_mnt/c/Users/Me/app", ""},
      {"c", "/host_mnt/c", ""},
      {"/c", "/host_mnt/c", ""},
      {"//c/Users/me", "/host_mnt/c/Users/me", ""},
      {"c/Users/me", "/host_mnt/c/Users/me", ""},
      {"/var/lib/data", "/var/lib/data", ""},
      {"//server/share", "/server/share", ""},
      {"/d/tmp", "/host_mnt/d/tmp", ""},
      {"/c:/x", "/host_mnt/c/x", ""},
      {R"(~\app)", "/host_mnt/c/Users/Me/app", ""},
      {R"(\\server\share\x)", "", R"(\\server\share\x is not a valid Windows path)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The second argument is the home folder: ~\app becomes C:\Users\Me\app and so
    // /host_mnt/c/Users/Me/app.
    auto got = WinHostToVMWith(c.in, R"(C:\Users\Me)", storedCase);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no path, so the checks below must not reach it.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(WinHostToVMTest, TheCanonicalisersFailureIsTheResult) {
  // The message is compared exactly, so the canonicaliser's error has to come back without a
  // prefix.
  auto got = WinHostToVMWith("C:\\x", "", [](const std::string&) -> base::Result<std::string> {
    return base::Error::New("access is denied");
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "access is denied");
  // A drive letter can be mapped to a network share, so a path with a drive may still have a UNC
  // canonical form; the mapping has to look at the form it gets back and not just at its input.
  auto share = WinHostToVMWith("C:\\x", "", [](const std::string&) -> base::Result<std::string> {
    return std::string(R"(\\?\UNC\server\share\x)");
  });
  EXPECT_FALSE(share.ok()) << "a canonical form without a drive has no /host_mnt path";
}

// corehost's canonicaliser over the stand-in drives: a missing folder is made, the stored
// letter case wins.
TEST(WinHostToVMTest, CorehostCreatesMissingFoldersAndKeepsTheStoredCase) {
  platform::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  // Only this tree exists beforehand. The second row's work\new is missing on purpose, and the
  // check after the loop looks for the folder itself, since the mapped path alone would not show
  // that it was made.
  std::filesystem::create_directories(root / "c" / "Users" / "Me" / "app");
  // The root has to be set before the first WinHostToVM call: drive C: is the folder c below it.
  platform::winfs::SetDrivesRoot(root.string());
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(c:\users\ME\app)", "/host_mnt/c/Users/Me/app"},
      {R"(C:\work\new)", "/host_mnt/c/work/new"},
  };
  for (const auto& c : cases) {
    auto got = WinHostToVM(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(std::filesystem::is_directory(root / "c" / "work" / "new"));
}

TEST(VMToHostTest, WindowsAndLinuxMappings) {
  // A drive alone keeps its backslash, so /c gives C:\, while a trailing slash after a folder is
  // dropped: /host_mnt/c/Users/me/ gives C:\Users\me. The error text quotes the path as it was
  // given, trailing slash included.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"/c", R"(C:\)", ""},
      {"/c/Users/me", R"(C:\Users\me)", ""},
      {"/host_mnt/d", R"(D:\)", ""},
      {"/host_mnt/d/x/y", R"(D:\x\y)", ""},
      {"/host_mnt/c/Users/me/", R"(C:\Users\me)", ""},
      {"/var/lib", "", "path /var/lib is not mounted from the host"},
      {"/var/lib/", "", "path /var/lib/ is not mounted from the host"},
      // A longer first element names no drive.
      {"/host_mnt/cfoo/bar", "", "path /host_mnt/cfoo/bar is not mounted from the host"},
  };
  for (const auto& c : cases) {
    auto got = WinVMToHost(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      // The kind of error is checked beside its text, because callers tell "not mounted" from
      // other failures with IsErrNotMounted.
      EXPECT_TRUE(IsErrNotMounted(got.error()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // The Linux mapping returns a plain string and has no failure: /host_mnt is cut off and the ".."
  // resolved, giving /home/x, and a path outside /host_mnt comes back unchanged.
  EXPECT_EQ(LinuxVMToHost("/host_mnt/home/me/../x"), "/home/x");
  EXPECT_EQ(LinuxVMToHost("/var/lib"), "/var/lib");
}

TEST(IsAllowedVMPathTest, SystemPathsOnly) {
  // Letter case and the direction of the slashes make no difference, as /VAR/lib and \etc\hosts
  // show.
  for (const char* p : {"/var/lib/x", "/", "/run/syncwright-file-shares/a", "/usr", "/dev/../proc/1", "/VAR/lib",
                        "\\etc\\hosts"})
    EXPECT_TRUE(IsAllowedVMPath(p)) << p;
  // /varx is refused although it begins with /var: whole path elements are compared.
  for (const char* p : {"/host_mnt/c", "/varx", "/home/me", "C:\\Users"}) EXPECT_FALSE(IsAllowedVMPath(p)) << p;
}

TEST(GetConsistencyTest, FirstKnownElementDecides) {
  // In "ro, delegated" the unknown "ro" is passed over and the blank after the comma ignored. With
  // two known words the first wins, and with none the answer is "default".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"ro, delegated", "delegated"}, {"consistent,cached", "consistent"}, {"", "default"}, {"rw", "default"}};
  for (const auto& c : cases) {
    engineclient::api::types::mount::Mount m;
    m.Consistency = c.in;
    EXPECT_EQ(GetConsistency(m), c.want) << c.in;
  }
}

struct fakeEngine : volumeInspector, containerInspector {
  std::map<std::string, vt::Volume> volumes;
  std::map<std::string, ct::InspectResponse> containers;
  std::vector<std::string> inspected;
  base::Result<vt::Volume> VolumeInspect(const base::Context&, std::string_view name) override {
    auto it = volumes.find(std::string(name));
    if (it == volumes.end()) return base::Errorf("no such volume: %s", name);
    return it->second;
  }
  base::Result<ct::InspectResponse> ContainerInspect(const base::Context&, std::string_view name) override {
    // Recorded before the lookup, so names that are not found are listed too. Volume lookups leave
    // no trace here.
    inspected.emplace_back(name);
    auto it = containers.find(std::string(name));
    if (it == containers.end()) return base::Errorf("no such container: %s", name);
    return it->second;
  }
};

ct::InspectResponse container(std::string id, std::string name, std::vector<std::string> binds,
                              std::vector<engineclient::api::types::mount::Mount> mounts = {},
                              std::vector<std::string> from = {}) {
  ct::InspectResponse c;
  // ContainerJSONBase and HostConfig start out empty; each has to be emplaced, the outer one
  // first, before its fields can be written.
  c.ContainerJSONBase.emplace();
  c.ContainerJSONBase->ID = std::move(id);
  c.ContainerJSONBase->Name = std::move(name);
  c.ContainerJSONBase->HostConfig.emplace();
  c.ContainerJSONBase->HostConfig->Binds = std::move(binds);
  c.ContainerJSONBase->HostConfig->Mounts = std::move(mounts);
  c.ContainerJSONBase->HostConfig->VolumesFrom = std::move(from);
  return c;
}

TEST(GetContainerVolumesTest, BindsMountsThenInheritedDepthFirst) {
  fakeEngine e;
  vt::Volume bound;
  bound.Name = "myvol";
  // A local volume with these options is a bind under a name, so its host path comes from device:
  // /host_mnt/c/data gives C:\data in the first row of want.
  bound.Options = vt::StringMap{{"type", "none"}, {"o", "bind"}, {"device", "/host_mnt/c/data"}};
  e.volumes["myvol"] = bound;
  e.volumes["plain"] = vt::Volume{};
  engineclient::api::types::mount::Mount bindMount, volMount;
  bindMount.Type = "bind", bindMount.Source = "/host_mnt/c/src", bindMount.Target = "/src",
  bindMount.Consistency = "cached";
  volMount.Type = "volume", volMount.Source = "plain", volMount.Target = "/plain";
  // "other" takes volumes from "top" again by name and from "leaf": each is entered once.
  e.containers["other"] = container("id-other", "/other", {"/host_mnt/d/x:/x"}, {}, {"top", "leaf:rw"});
  // This closes the cycle by ID, where "other" closes it by name. "top" is not among the
  // containers, so a second visit to it would show up in e.inspected.
  e.containers["leaf"] = container("id-leaf", "/leaf", {"/c/leaf:/leaf:ro"}, {}, {"id-top"});
  auto top = container("id-top", "/top",
                       {"myvol:/data", "/var/run/engine.sock:/var/run/engine.sock", "plain:/p:rw", "gone:/g",
                        "noseparator"},
                       {bindMount, volMount}, {"other:ro", "missing"});
  auto got = GetContainerVolumes(e, e, top);
  // "noseparator" and the mount of type volume have no row. "gone" keeps its row with an empty
  // host path, although its inspection fails.
  std::vector<Volume> want = {
      {R"(C:\data)", "myvol", "/data", ""},
      {"", "/var/run/engine.sock", "/var/run/engine.sock", ""},
      {"", "plain", "/p", "rw"},
      {"", "gone", "/g", ""},
      {R"(C:\src)", "/host_mnt/c/src", "/src", "cached"},
      {R"(D:\x)", "/host_mnt/d/x", "/x", ""},
      {R"(C:\leaf)", "/c/leaf", "/leaf", "ro"},
  };
  EXPECT_EQ(String(got), String(want));
  // "leaf" comes before "missing" because the containers below "other" are finished first. The :ro
  // and :rw endings are cut off before the lookup.
  EXPECT_EQ(e.inspected, (std::vector<std::string>{"other", "leaf", "missing"}));
  EXPECT_EQ(want[0].String(), R"(host=C:\data,VM=myvol,dst=/data,option=)");
}

TEST(HostPathOfVolumeTest, Errors) {
  fakeEngine e;
  // An empty name counts as not mounted from the host, whereas the failed inspection below is
  // wrapped and must not look like that case.
  auto empty = hostPathOfVolume(e, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(IsErrNotMounted(empty.error()));
  auto gone = hostPathOfVolume(e, "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "while inspecting volume gone: no such volume: gone");
  EXPECT_FALSE(IsErrNotMounted(gone.error()));
}

}  // namespace
}  // namespace norvak::volume
