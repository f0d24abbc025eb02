#include "osmason/pkg/common/vmpaths/vmlinks.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvak::osmason::common::vmpaths
