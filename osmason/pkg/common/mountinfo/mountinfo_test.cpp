/*
 * Checks the mount table reader on fixed text and on the thread's real table, and the uid map test
 * on sample maps. The fixed lines cover optional fields present and absent, octal escapes, a
 * filter that skips and stops, and the exact message of each kind of malformed line.
 */
#include "osmason/pkg/common/mountinfo/mountinfo.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvak::osmason::common::mountinfo {
namespace {

TEST(MountInfo, ReadsTheKernelsLines) {
  // The first line has 11 fields with the separator at index 7; the second has 10 with it at 6,
  // hence no optional fields. The doubled backslashes put \040 and \134 in the text, a blank and a
  // backslash.
  std::istringstream in(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 36 0:5 / /with\\040blank rw - tmpfs tmp\\134fs rw\n");
  auto got = GetMountsFromReader(in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(2u, got->size());
  const auto& a = (*got)[0];
  EXPECT_EQ(36, a.ID);
  EXPECT_EQ(35, a.Parent);
  EXPECT_EQ(98, a.Major);
  EXPECT_EQ(0, a.Minor);
  EXPECT_EQ("/mnt1", a.Root);
  EXPECT_EQ("/mnt2", a.Mountpoint);
  EXPECT_EQ("rw,noatime", a.Options);
  EXPECT_EQ("master:1", a.Optional);
  EXPECT_EQ("ext3", a.FSType);
  EXPECT_EQ("/dev/root", a.Source);
  EXPECT_EQ("rw,errors=continue", a.VFSOptions);
  EXPECT_EQ("/with blank", (*got)[1].Mountpoint);
  EXPECT_EQ("", (*got)[1].Optional);
  EXPECT_EQ("tmp\\fs", (*got)[1].Source);

  // A filter that keeps only the second line and stops there.
  std::istringstream again(in.str() + "38 36 0:6 / /later rw - tmpfs x rw\n");
  auto some = GetMountsFromReader(again, [](const Info& i) { return std::make_pair(i.ID == 36, i.ID == 37); });
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(1u, some->size());
  EXPECT_EQ(37, (*some)[0].ID);
}

TEST(MountInfo, AMalformedLineFailsTheWholeReading) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"1 2 3:4 / /x rw - ext4", "parsing '1 2 3:4 / /x rw - ext4' failed: not enough fields (8)"},
      {"1 2 3:4 / /x rw a b c d", "parsing '1 2 3:4 / /x rw a b c d' failed: missing - separator"},
      {"1 2 34 / /x rw - ext4 /dev rw", "parsing '1 2 34 / /x rw - ext4 /dev rw' failed: unexpected major:minor pair [34]"},
      {"1 2 3:4 / /x\\04 rw - ext4 /dev rw",
       "parsing '1 2 3:4 / /x\\04 rw - ext4 /dev rw' failed: mount point: bad escape sequence \"\\\\04\": too short"},
      {"1 2 3:4 /\\09a /x rw - ext4 /dev rw",
       "parsing '1 2 3:4 /\\09a /x rw - ext4 /dev rw' failed: root: bad escape sequence \"\\\\09\": not a digit"},
  };
  for (const auto& c : cases) {
    // A good line comes first, so the failure shows that records already read are not returned.
    std::istringstream in(std::string("36 35 98:0 / /ok rw - ext3 /dev/root rw\n") + c.line + "\n");
    auto got = GetMountsFromReader(in);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(c.want, got.error().Message());
  }
}

TEST(MountInfo, TheThreadsOwnTableHasTheRoot) {
  // Skips everything but "/" and stops at the first one, so the size is 1 even when several mounts
  // are stacked on the root.
  auto got = parseMountTable([](const Info& i) { return std::make_pair(i.Mountpoint != "/", i.Mountpoint == "/"); });
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(1u, got->size());
  EXPECT_EQ("/", (*got)[0].Mountpoint);
}

TEST(UserNS, TheInitialMapIsTheOnlyOneOutside) {
  EXPECT_FALSE(UserNSFromUIDMap("         0          0 4294967295\n", true));
  // Uid 0 inside is uid 1000 outside, for a single id.
  EXPECT_TRUE(UserNSFromUIDMap("         0       1000          1\n", true));
  EXPECT_TRUE(UserNSFromUIDMap("\n", true));
  EXPECT_FALSE(UserNSFromUIDMap("", true));
  EXPECT_FALSE(UserNSFromUIDMap("garbage", true));
  // The text alone would also give false here, being the initial map.
  EXPECT_FALSE(UserNSFromUIDMap("0 0 4294967295", false));
  // The answer depends on where the test runs, so only its stability is checked.
  EXPECT_EQ(RunningInUserNS(), RunningInUserNS());
}

}  // namespace
}  // namespace norvak::osmason::common::mountinfo
