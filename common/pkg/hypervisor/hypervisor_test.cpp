/*
 * Takes each mode in a table through OfMode and compares the resulting kind's name and two
 * capabilities with the row, then tries numbers that name no kind.
 */
#include "common/pkg/hypervisor/hypervisor.h"

#include <gtest/gtest.h>

namespace norvak::hypervisor {
namespace {

TEST(Hypervisor, KindsOfModesAndWhatTheyOffer) {
  struct Case {
    const char* mode;
    std::string name;
    bool vsock, fds;
  };
  std::vector<Case> cases = {
      {"linux/wsl", "windows", true, false},
      {"linux/hyperv", "windows", true, false},
      {"windows", "windows", true, false},
      {"something/new", "windows", true, false},
      {"linux/qemu", "qemu", false, false},
      {"linux/quarlen", "quarlen", true, false},
      {"linux/libkrun", "libkrun", true, true},
      {"linux/virtualization-framework", "virtualization.framework", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Hypervisor h = OfMode(c.mode);
    EXPECT_EQ(String(h), c.name);
    EXPECT_EQ(HasVsock(h), c.vsock);
    EXPECT_EQ(UsesFDPassing(h), c.fds);
  }
  // Here 9 matches no case label and gets the fallback name, while -1 equals none of the kinds
  // HasVsock compares with.
  EXPECT_EQ(String(static_cast<Hypervisor>(9)), "unknown hypervisor");
  EXPECT_FALSE(HasVsock(static_cast<Hypervisor>(-1)));
}

}  // namespace
}  // namespace norvak::hypervisor
