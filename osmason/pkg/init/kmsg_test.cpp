/*
 * Checks the parsing of single records and the count that one filter carries across calls.
 */
#include "osmason/pkg/init/kmsg.h"

#include <gtest/gtest.h>

namespace norvak::osmason::init {
namespace {

TEST(Kmsg, RecordsAndTheirTimes) {
  auto boot = base::FromUnixNano(1'700'000'000'000'000'000);
  auto r = ParseKmsg("6,1234,5000000,-;eth0: link up\n", boot);
  ASSERT_TRUE(r);
  EXPECT_EQ(6, r->priority);
  EXPECT_EQ(1234u, r->seq);
  EXPECT_EQ(1'700'000'005'000'000'000, base::UnixNano(r->time));
  EXPECT_EQ("eth0: link up", r->text);
  // In turn: no semicolon, a priority that is not a number, and two fields where three are needed.
  for (const char* bad : {"no record", "x,1,2;t", "6,1;t"}) EXPECT_FALSE(ParseKmsg(bad, boot)) << bad;
}

TEST(Kmsg, InterfaceChatterIsCountedNotKept) {
  KmsgFilter f;
  EXPECT_TRUE(f.Lines("device veth1 entered promiscuous mode").empty());
  EXPECT_TRUE(f.Lines("br0: port 1(veth1) entered forwarding state").empty());
  EXPECT_TRUE(f.Lines("eth1: renamed from veth2").empty());
  // The three calls above are reported once; the next line then comes without a count.
  EXPECT_EQ((std::vector<std::string>{"... 3 messages dropped ...", "EXT4-fs mounted"}), f.Lines("EXT4-fs mounted  \n"));
  EXPECT_EQ((std::vector<std::string>{"next"}), f.Lines("next"));
}

}  // namespace
}  // namespace norvak::osmason::init
