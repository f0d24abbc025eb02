/*
 * Checks both record decoders against hand-written bytes, with one table for each record type.
 * Every row either names the expected error text or gives the decoded fields, and the loops skip
 * the field checks for rows that expect an error.
 */
#include "osmason/pkg/init/ebpf/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::osmason::init::ebpf {
namespace {

// Keeps embedded NULs, since the string knows its length; the records below pass theirs explicitly
// for the same reason.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Events, OOMRecord) {
  struct {
    std::string name;
    std::string record;
    std::string err;  // "" when it decodes
    // Signed: ff ff ff ff reads as -1, and 00 00 00 80 is 0x80000000, INT32_MIN. Error rows leave
    // these at zero, unused.
    int32_t pid, totalVM;
    std::string comm;
  } cases[] = {
      {"name cut at its first NUL", std::string("\x39\x30\x00\x00\x00\x01\x00\x00stress\0ng\0\xaa\xbb\xcc\xdd\xee", 24), "",
       12345, 256, "stress"},
      {"sixteen bytes, no NUL", std::string("\xff\xff\xff\xff\x00\x00\x00\x80", 8) + "0123456789abcdef", "", -1,
       INT32_MIN, "0123456789abcdef"},
      {"bytes past the record ignored", std::string("\x01\x00\x00\x00\x02\x00\x00\x00sh", 10) + std::string(14, '\0') + "xx",
       "", 1, 2, "sh"},
      {"empty", "", "EOF"},
      {"short", std::string("\x01\x00\x00\x00\x02\x00\x00\x00sh", 10), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeOOMEvent(Bytes(c.record));
    if (!c.err.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->Pid, c.pid);
    EXPECT_EQ(e->TotalVM, c.totalVM);
    EXPECT_EQ(e->Name(), c.comm);
  }
}

TEST(Events, ConnectRecord) {
  struct {
    std::string name;
    std::string record;
    std::string err;
    // Unsigned here, unlike the OOM record: d2 04 00 00 is 0x04d2, 1234, and four ff bytes stay
    // 0xffffffff.
    uint32_t pid;
    bool pass;
  } cases[] = {
      {"allowed", std::string("\xd2\x04\x00\x00\x01\x00\x00\x00", 8), "", 1234, true},
      {"denied, high pid", std::string("\xff\xff\xff\xff\x00\xaa\xbb\xcc", 8), "", 0xffffffffu, false},
      {"any non-zero byte passes", std::string("\x07\x00\x00\x00\x02\x00\x00\x00", 8), "", 7, true},
      {"empty", "", "EOF"},
      {"short", std::string("\x07\x00\x00\x00\x01", 5), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeConnectEvent(Bytes(c.record));
    if (!c.err.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->pid, c.pid);
    EXPECT_EQ(e->pass, c.pass);
  }
}

}  // namespace
}  // namespace norvak::osmason::init::ebpf
