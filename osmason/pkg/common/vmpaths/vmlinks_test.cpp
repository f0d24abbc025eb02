#include "osmason/pkg/common/vmpaths/vmlinks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace norvak::osmason::common::vmpaths {
namespace {

TEST(VMLinks, PathsResolveAsTheVMsKernelResolvesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/run/desktop/mnt/host/c/Users/me", "/run/desktop/mnt/host/c/Users/me"},
      {"/var/run", "/run"},
      {"//var//run///desktop/./mnt/host/c/", "/run/desktop/mnt/host/c"},
      // ".." climbs from where the link points, not from the text.
      {"/var/run/../host_mnt/c/Users/me", "/host_mnt/c/Users/me"},
      {"/var/lib/../run/desktop", "/run/desktop"},
      {"/bin/../../run/desktop/mnt/host/c", "/run/desktop/mnt/host/c"},
      {"/bin/../run", "/usr/run"},
      {"/var/run/norvak.sock", "/run/guest-services/norvak.sock"},
      {"/dev/fd/3", "/proc/self/fd/3"},
      {"/../../host_mnt/c", "/host_mnt/c"},
      {"/host_mnt/c/Users/me/site/..", "/host_mnt/c/Users/me"},
      {"/Var/Run/desktop", "/Var/Run/desktop"},
      {"/var/runner", "/var/runner"},
      {"relative/x", "/relative/x"},
      {"", "/"},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveVMPath(in), want) << in;
}

// A link is looked up where the walk stands, so no link of the table may lie behind another.
TEST(VMLinks, NoLinkLiesBehindAnother) {
  for (const auto& l : VMLinks()) {
    const std::string folder(l.path.substr(0, l.path.rfind('/')));
    EXPECT_EQ(ResolveVMPath(folder), folder.empty() ? "/" : folder) << l.path;
  }
}

// Links made at run time, where a container may make them, are followed as the kernel follows
// them, into places that do not exist here too.
TEST(VMLinks, LivePathsFollowTheLinksTheTreeHoldsNow) {
  char tmpl[] = "/tmp/vmlinks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string t = tmpl;
  std::filesystem::create_directories(t + "/real/sub");
  std::filesystem::create_symlink("/run/desktop/mnt/host/c/Users/me", t + "/esc");
  std::filesystem::create_symlink("real/sub", t + "/rel");
  std::filesystem::create_symlink("../esc", t + "/real/up");
  std::filesystem::create_symlink("loop", t + "/loop");
  const std::pair<std::string, std::string> cases[] = {
      {t + "/esc/private", "/run/desktop/mnt/host/c/Users/me/private"},
      {t + "//esc/./private/..", "/run/desktop/mnt/host/c/Users/me"},
      {t + "/rel/x", t + "/real/sub/x"},
      {t + "/rel/../up/site", "/run/desktop/mnt/host/c/Users/me/site"},
      {t + "/real/missing/x", t + "/real/missing/x"},
      {t + "/loop", t + "/loop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveLiveVMPath(in), want) << in;
  std::filesystem::remove_all(t);
}

}  // namespace
}  // namespace norvak::osmason::common::vmpaths
