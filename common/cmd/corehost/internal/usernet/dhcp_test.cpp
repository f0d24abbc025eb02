#include "common/cmd/corehost/internal/usernet/dhcp.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/usernet/packet.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::usernet {
namespace {

DHCPMessage Request(uint8_t type, const std::string& mac) {
  DHCPMessage m;
  m.op = 1;
  m.xid = 0x01020304;
  auto parsed = *ParseMAC(mac);
  std::memcpy(m.chaddr.data(), parsed.data(), 6);
  m.SetOption(53, {type});
  m.SetOption(61, {1, 2, 3});
  return m;
}

TEST(DHCP, RepliesByMessageType) {
  DHCPConfig cfg{"192.168.65.0/24", "192.168.65.1", 1500};
  struct Case {
    std::string name, mac;
    uint8_t type;
    int wantType;  // 0: no answer
    std::string log;
  } cases[] = {
      {"discover", "02:00:00:00:00:01", 1, 2, ""},
      {"request", "02:00:00:00:00:01", 3, 5, ""},
      {"inform", "02:00:00:00:00:01", 8, 0, "dhcp: unhandled message type: INFORM"},
      {"second client", "02:00:00:00:00:02", 1, 0,
       "dhcp: cannot assign ip: IP is already assigned to 02:00:00:00:00:01, can't assign another to 02:00:00:00:00:02"},
  };
  IPPool pool({192, 168, 65, 3});
  auto& captured = logger::testing::CapturedLog::Get();
  for (const auto& c : cases) {
    captured.Take();
    // Through the wire format both ways, as the server sees it.
    auto req = ParseDHCP(MarshalDHCP(Request(c.type, c.mac)));
    ASSERT_TRUE(req) << c.name;
    auto reply = DHCPReply(cfg, pool, *req);
    if (c.wantType == 0) {
      EXPECT_FALSE(reply) << c.name;
      auto lines = captured.Take(logger::Level::Error);
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    auto back = ParseDHCP(MarshalDHCP(*reply));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Type(), c.wantType) << c.name;
    EXPECT_EQ(back->op, 2);
    EXPECT_EQ(back->xid, 0x01020304u);
    EXPECT_EQ(netutil::String(back->yiaddr), "192.168.65.3");
    EXPECT_EQ(*back->Option(54), (std::vector<uint8_t>{192, 168, 65, 1}));
    EXPECT_EQ(*back->Option(51), (std::vector<uint8_t>{0, 0, 0x0e, 0x10}));
    EXPECT_EQ(*back->Option(1), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(*back->Option(3), (std::vector<uint8_t>{192, 168, 65, 1}));
    EXPECT_EQ(*back->Option(6), (std::vector<uint8_t>{192, 168, 65, 1}));
    EXPECT_EQ(*back->Option(26), (std::vector<uint8_t>{0x05, 0xdc}));
    EXPECT_EQ(*back->Option(61), (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(DHCP, ParseRefusesTruncatedInput) {
  auto good = MarshalDHCP(Request(1, "02:00:00:00:00:01"));
  for (size_t cut : {size_t{0}, size_t{100}, size_t{239}}) EXPECT_FALSE(ParseDHCP({good.data(), cut})) << cut;
  // An option whose length runs past the end.
  std::vector<uint8_t> bad(good.begin(), good.begin() + 240);
  bad.insert(bad.end(), {53, 10, 1});
  EXPECT_FALSE(ParseDHCP(bad));
}

TEST(RouterAdvertisement, Frame) {
  MAC src = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd}, dst = {2, 0, 0, 0, 0, 1};
  auto f = RouterAdvertisement(src, dst, 1000, false, false, 0, *ParseIP6("fdc4:f303:9324::1"));
  ASSERT_EQ(f.size(), 70u);
  EXPECT_EQ(Get16(&f[12]), 0x86dd);
  EXPECT_EQ(f[21], 255);
  IP6 d;
  std::memcpy(d.data(), &f[38], 16);
  EXPECT_EQ(IP6String(d), "ff02::1");
  EXPECT_EQ(f[59], 0);
  // The checksum over pseudo-header and message comes out as zero when verified.
  uint32_t sum = SumWords({&f[22], 32}) + 16 + 58;
  EXPECT_EQ(Checksum(SumWords({&f[54], 16}, sum)), 0);
  auto flags = RouterAdvertisement(src, dst, 0, true, true, 1, *ParseIP6("fdc4:f303:9324::1"));
  EXPECT_EQ(flags[59], 0x80 | 0x40 | 0x08);
}

TEST(LinkGuards, ARPAndNeighborAdvertisements) {
  std::vector<uint8_t> arp(28, 0);
  Put16(&arp[0], 1);
  Put16(&arp[2], 0x0800);
  arp[4] = 6;
  arp[5] = 4;
  Put16(&arp[6], 2);
  arp[14] = 192, arp[15] = 168, arp[16] = 65, arp[17] = 3;
  EXPECT_EQ(ARPReplySender(arp).value_or(""), "192.168.65.3");
  Put16(&arp[6], 1);
  EXPECT_FALSE(ARPReplySender(arp));
  EXPECT_FALSE(ARPReplySender({arp.data(), 27}));
  std::vector<uint8_t> na(64, 0);
  na[6] = 58;
  na[40] = 136;
  auto t = *ParseIP6("fdc4:f303:9324::3");
  std::memcpy(&na[48], t.data(), 16);
  EXPECT_EQ(NeighborAdvertTarget(na).value_or(""), "fdc4:f303:9324::3");
  EXPECT_FALSE(NeighborAdvertTarget({na.data(), 63}));
}

}  // namespace
}  // namespace norvak::corehost::usernet
