// The fixture of the tests that run a VM's kernel in a lab of network namespaces behind a
// Network: the lab made, its VM holding a lease.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cmd/corehost/internal/usernet/network.h"
#include "platform/netconn/conn.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"

namespace norvak::corehost::usernet::testing {

inline settings Defaults() { return settings{"", "192.168.65.0/24", false}; }

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    network = Network::New(Defaults, Network::Options{std::chrono::seconds(2)});
    lab = std::make_unique<Lab>(*network);
    ASSERT_TRUE(lab->ok());
    bool ok = false;
    lease = lab->DHCP(&ok);
    ASSERT_TRUE(ok) << lease;
  }
  void TearDown() override {
    lab.reset();
    network.reset();
  }
  std::unique_ptr<Network> network;
  std::unique_ptr<Lab> lab;
  std::string lease;
};

// Writes `send` on c and reads what comes back until the stream ends.
inline std::string Exchange(netconn::Conn& c, const std::string& send) {
  EXPECT_TRUE(c.Write(send.data(), send.size()).ok());
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

}  // namespace norvak::corehost::usernet::testing
