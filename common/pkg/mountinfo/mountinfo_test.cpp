/*
 * Feeds literal mount tables to parse and checks the entries, the chains of hidden mounts, the
 * lookups and the exact error texts. The helpers ScanLines and Unescape are also tested directly,
 * since their limits and messages are hard to see through a whole table. All inputs are fixed
 * strings except in the Read test, which needs the running system's own /proc.
 */
#include "common/pkg/mountinfo/mountinfo.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/pkg/mountinfo/lines.h"

namespace norvak::mountinfo {
namespace {

// The stream may go when this returns, because entries own copies of their text.
base::Result<Table> Parse(const std::string& text) {
  std::istringstream in(text);
  return parse(in);
}

TEST(Parse, TakesTheWordsOfEachLine) {
  // Three optional fields, one of them without a colon, stand before the "-"; the doubled
  // backslash puts the four characters \040 into the text.
  const std::string line =
      "36 35 98:0 /mnt1 /mnt\\040two rw,noatime shared:1 master:2 unbindable - ext3 /dev/root rw,errors=continue";
  auto t = Parse(line + "\n37 36 0:5 / /tmp  rw\t-   tmpfs tmpfs\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_EQ(t->size(), 2u);
  // The key is the escaped spelling, as parse does not call Unescape.
  const Entry& e = t->at("/mnt\\040two");
  EXPECT_EQ(e.ID, 36);
  EXPECT_EQ(e.ParentID, 35);
  EXPECT_EQ(e.StDev, "98:0");
  EXPECT_EQ(e.Root, "/mnt1");
  EXPECT_EQ(e.MountPoint, "/mnt\\040two");
  EXPECT_EQ(e.MountOptions, (std::set<std::string>{"noatime", "rw"}));
  // A field without its separator, here unbindable and below rw, becomes a key with an empty
  // value.
  EXPECT_EQ(e.OptionalFields, (std::map<std::string, std::string>{{"master", "2"}, {"shared", "1"}, {"unbindable", ""}}));
  EXPECT_EQ(e.FileSystemType, "ext3");
  EXPECT_EQ(e.MountSource, "/dev/root");
  EXPECT_EQ(e.SuperOptions, (std::map<std::string, std::string>{{"errors", "continue"}, {"rw", ""}}));
  EXPECT_EQ(e.Raw, line);
  EXPECT_EQ(e.RowIndex, 1);
  EXPECT_EQ(e.Previous, nullptr);
  // Runs of blanks and tabs split alike; a line without super options parses.
  const Entry& tmp = t->at("/tmp");
  EXPECT_TRUE(tmp.OptionalFields.empty());
  EXPECT_EQ(tmp.MountSource, "tmpfs");
  EXPECT_TRUE(tmp.SuperOptions.empty());
  EXPECT_EQ(tmp.RowIndex, 2);
}

// Covers missing words, a missing "-" separator, and IDs that are no number or do not fit a 32-bit
// int.
TEST(Parse, ABadLineFailsTheWholeTable) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"37 36 0:5 / /x rw - tmpfs", "malformed intput"},
      {"37 36 0:5 / /x rw shared:1 tmpfs tmpfs rw", "malformed intput"},
      {"37 36 0:5 / /x", "malformed intput"},
      {"37", "malformed intput"},
      {"x 36 0:5 / /x rw - tmpfs tmpfs rw", "parsing entry ID: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"37 3.6 0:5 / /x rw - tmpfs tmpfs rw", "parsing entry parent ID: strconv.Atoi: parsing \"3.6\": invalid syntax"},
      {"99999999999 1 0:5 / /x rw - tmpfs tmpfs rw",
       "parsing entry ID: strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // A good line comes first, so the failure also shows that rows already parsed are not returned
    // as a partial table.
    auto t = Parse(std::string("1 0 0:1 / / rw - ext4 /dev/sda rw\n") + c.line + "\n");
    ASSERT_FALSE(t.ok()) << c.line;
    EXPECT_EQ(t.error().Message(), c.want) << c.line;
  }
}

TEST(Parse, AnEmptyLineEndsTheTable) {
  auto t = Parse("1 0 0:1 / / rw - ext4 /dev/sda rw\n\nnot a mount line\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The text after the empty line would fail to parse, so success shows that it was not looked at.
  EXPECT_EQ(t->size(), 1u);
}

// Rows 2, 4 and 5 share /mnt/c, so the last is on top and the other two hang behind it, newest
// first.
TEST(Parse, AMountOverAnotherHidesItAndFlattenShowsBoth) {
  auto t = Parse(
      "1 0 0:1 / / rw - ext4 /dev/sda rw\n"
      "2 1 0:2 / /mnt/c rw - 9p drvfs rw,aname=drvfs;path=C:\\\n"
      "3 1 0:3 / /usr/lib/wsl rw - 9p tools ro\n"
      "4 2 0:4 / /mnt/c rw - 9p C:\\134 rw\n"
      "5 2 0:5 / /mnt/c rw - tmpfs none rw\n"
      "6 1 0:6 / /mnt/d rw - 9p drvfs rw\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const Entry& top = t->at("/mnt/c");
  EXPECT_EQ(top.ID, 5);
  ASSERT_NE(top.Previous, nullptr);
  EXPECT_EQ(top.Previous->ID, 4);
  ASSERT_NE(top.Previous->Previous, nullptr);
  EXPECT_EQ(top.Previous->Previous->ID, 2);
  EXPECT_EQ(top.Previous->Previous->Previous, nullptr);

  std::vector<int> rows;
  for (const auto& e : t->flatten()) rows.push_back(e.RowIndex);
  // Row 5 is the map's entry for /mnt/c and rows 4 and 2 come from its chain, yet the result is
  // back in table order.
  EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  std::map<std::string, std::vector<int>> ninep;
  for (const auto& [source, entries] : t->GetWSL9PMounts()) {
    for (const auto& e : entries) ninep[source].push_back(e.ID);
  }
  // Mounts 2 and 4 count although a tmpfs hides them; mount 3 is left out for its source "tools",
  // and 5 for its type.
  EXPECT_EQ(ninep, (std::map<std::string, std::vector<int>>{{"C:\\134", {4}}, {"drvfs", {2, 6}}}));
}

// The walk skips directories that are no mount points: /a/b/c passes /a/b and ends at /a, entry 2.
// /x/../a/b is cleaned to /a/b before the walk begins.
TEST(FindMountPoint, TheNearestMountPointAbove) {
  auto t = Parse(
      "1 0 0:1 / / rw - ext4 /dev/sda rw\n"
      "2 1 0:2 / /a rw - tmpfs a rw\n"
      "3 2 0:3 / /a/b/c/d rw - tmpfs d rw\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  struct Case {
    const char* path;
    int id;  // 0: none
  } cases[] = {
      {"/a/b/c", 2}, {"/a", 2}, {"/a/", 2}, {"/ab", 1}, {"/", 1}, {"/a/b/c/d/e", 3}, {"/x/../a/b", 2},
      {"a/b", 0},  // relative: no mount point holds it
      {"", 0},
  };
  for (const auto& c : cases) {
    const Entry* e = t->FindMountPoint(c.path);
    EXPECT_EQ(e ? e->ID : 0, c.id) << c.path;
  }
  // Without an entry for "/" the walk can reach the top and find nothing.
  auto rootless = Parse("2 1 0:2 / /a rw - tmpfs a rw\n");
  ASSERT_TRUE(rootless.ok());
  EXPECT_EQ(rootless->FindMountPoint("/b"), nullptr);
}

TEST(Read, ThisProcessHasARoot) {
  auto t = Read();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The lookup works on the path's text and does not follow the link /proc/self, so it ends at the
  // mount on /proc.
  const Entry* root = t->FindMountPoint("/proc/self");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->FileSystemType, "proc");
  EXPECT_NE(t->FindMountPoint("/"), nullptr);
}

// The limit counts the line feed: 65535 characters and a line feed make 65536 bytes and pass,
// while 65536 characters fail with or without one. Lines before an overlong one are still
// delivered.
TEST(ScanLines, LinesAsTheKernelsReadersSeeThem) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}, ""},
      {"", {}, ""},
      {"a\n", {"a"}, ""},
      {std::string(kMaxLine - 1, 'x') + "\ny", {std::string(kMaxLine - 1, 'x'), "y"}, ""},
      {"a\n" + std::string(kMaxLine, 'x') + "\n", {"a"}, "bufio.Scanner: token too long"},
      {"a\n" + std::string(kMaxLine, 'x'), {"a"}, "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<std::string> got;
    auto err = ScanLines(in, [&](std::string_view line, bool&) {
      got.emplace_back(line);
      return base::Error();
    });
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.text.substr(0, 20);
    EXPECT_EQ(got, c.lines) << c.text.substr(0, 20);
  }
  // Stopping, and an error of the reader, end the reading at that line.
  std::istringstream in("a\nb\nc\n");
  std::vector<std::string> got;
  // The line that sets stop has already been delivered, so "b" is in the result and "c" is not.
  EXPECT_FALSE(ScanLines(in, [&](std::string_view line, bool& stop) {
    got.emplace_back(line);
    stop = line == "b";
    return base::Error();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  std::istringstream again("a\nb\n");
  // The callback's own error comes back unchanged.
  EXPECT_EQ(ScanLines(again, [](std::string_view line, bool&) {
              return line == "a" ? base::Error::New("no a") : base::Error();
            }).Message(),
            "no a");
}

// \011 is 8 + 1 = 9, a tab, and \134 is 64 + 24 + 4 = 92, a backslash. The "not a digit" message
// quotes the backslash and two characters after it, even when the bad digit is the first.
TEST(Unescape, OctalEscapesBecomeBytes) {
  struct Case {
    const char* in;
    const char* out;
    const char* error;
  } cases[] = {
      {"/plain", "/plain", ""},
      {"/with\\040blank\\011tab", "/with blank\ttab", ""},
      {"back\\134slash", "back\\slash", ""},
      {"/x\\04", "", "bad escape sequence \"\\\\04\": too short"},
      {"/\\09a", "", "bad escape sequence \"\\\\09\": not a digit"},
      {"/\\a00", "", "bad escape sequence \"\\\\a0\": not a digit"},
  };
  for (const auto& c : cases) {
    auto got = Unescape(c.in);
    // An empty error text marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace norvak::mountinfo
