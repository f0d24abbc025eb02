#include "common/pkg/system/hypervisor.h"

#include <gtest/gtest.h>

namespace norvak::system {
namespace {

TEST(DetectHypervisor, RulesInOrder) {
  struct Case {
    ComputerSystem cs;
    BaseBoard board;
    std::string want;
  } cases[] = {
      {{"VMware, Inc.", "VMware7,1"}, {}, "vmware"},
      {{"Dell", "VMware Virtual Platform"}, {"Parallels"}, "vmware"},
      {{"Dell", "XPS"}, {"", "Parallels Virtual Platform"}, "parallels"},
      {{"Microsoft Corporation", "Virtual Machine"}, {}, "hyper-v"},
      {{"Microsoft Corporation", "Surface Pro"}, {}, "unknown"},
      {{"QEMU", "Standard PC"}, {}, "qemu"},
      {{"innotek GmbH", "VirtualBox"}, {}, "virtualbox"},
      {{"Xen", "HVM domU"}, {}, "xen"},
      {{"LENOVO", "20XW"}, {"LENOVO", "20XW"}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectHypervisor(c.cs, c.board), c.want) << c.cs.Manufacturer;
}

TEST(HostHypervisor, NeverFails) {
  auto got = HostHypervisor();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->empty());
}

}  // namespace
}  // namespace norvak::system
