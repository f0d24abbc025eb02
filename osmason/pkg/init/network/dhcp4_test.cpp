#include "osmason/pkg/init/network/dhcp4.h"

#include <gtest/gtest.h>

#include <string>

namespace norvak::osmason::init::network {
namespace {

// A message as a server writes it: the fixed part, the cookie, then the option bytes given.
std::string Wire(const std::string& options) {
  std::string b(236, '\0');
  b[0] = 2, b[1] = 1, b[2] = 6;
  b[4] = '\xde', b[5] = '\xad', b[6] = '\xbe', b[7] = '\xef';
  b[16] = '\xc0', b[17] = '\xa8', b[18] = 'A', b[19] = 3;
  return b + "\x63\x82\x53\x63" + options;
}

std::string Opt(uint8_t code, const std::string& value) {
  return std::string(1, char(code)) + char(value.size()) + value;
}

// Whatever the reader accepts, written again, reads back as the same message: repeated
// options are one value, so a value past 255 bytes must go out in pieces.
TEST(DHCP4, WhatIsParsedRoundTrips) {
  const std::string q200(200, 'Q');  // 'Q' is 81: misread, the rest looks like option 81
  struct Case {
    const char* what;
    std::string options;
    size_t longest;  // the size of the longest value parsed
  } cases[] = {
      {"plain ack", Opt(53, "\x05") + Opt(1, "\xff\xff\xff\x00") + Opt(3, "\xc0\xa8\x41\x01") + "\xff", 4},
      {"message type given twice, 400 bytes in all", Opt(53, q200) + Opt(53, q200) + "\xff", 400},
      {"a repeated option past 255 bytes", Opt(53, "\x05") + Opt(81, q200) + Opt(81, q200) + Opt(81, q200), 600},
      {"exactly 255 bytes", Opt(12, std::string(255, 'h')) + "\xff", 255},
      {"empty value and pads", std::string("\0\0", 2) + Opt(12, "") + std::string("\0", 1) + Opt(53, "\x02"), 1},
      {"no end option", Opt(53, "\x02"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string wire = Wire(c.options);
    auto m = ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    size_t longest = 0;
    for (const auto& [code, v] : m->options) longest = std::max(longest, v.size());
    EXPECT_EQ(longest, c.longest);
    const std::string again = MarshalDHCP(*m);
    auto back = ParseDHCP(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->options, m->options);
    EXPECT_EQ(back->xid, m->xid);
    EXPECT_EQ(back->yiaddr, m->yiaddr);
    EXPECT_EQ(MarshalDHCP(*back), again);
  }
}

TEST(DHCP4, RefusesOptionsThatRunPastTheMessage) {
  for (const std::string& options : {std::string("\x51\x05\x01\x02", 4), std::string("\x35", 1)}) {
    const std::string wire = Wire(options);
    auto m = ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().Message().find("runs past the message"), std::string::npos) << m.error().Message();
  }
}

}  // namespace
}  // namespace norvak::osmason::init::network
