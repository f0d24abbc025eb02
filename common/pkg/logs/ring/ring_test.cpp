/*
 * Pins the bytes of the ring's records: the handwritten entry form against a literal and against
 * the generic JSON reader, and the request and acknowledgement against their keys.
 */
#include "common/pkg/logs/ring/ring.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::logs::ring {
namespace {

TEST(LogEntry, WireAndTextForms) {
  LogEntry e{base::FromUnixNano(1700000000123400000), "a;b", "<x> & \xff", true, 3, 9, true};
  std::string out;
  AppendEntryJSON(out, e);
  EXPECT_EQ(
      R"({"time":"2023-11-14T22:13:20.1234Z","source":"a;b","msg":"\u003cx\u003e \u0026 \ufffd","closed":true,"dropped":3,"seqid":9,"request_ack":true})"
      "\n",
      out);
  EXPECT_EQ("2023-11-14T22:13:20.1234Z;a\\;b;<x> & \xff", e.String());
}

// The ring writes entries by hand and the copier reads them through the record's keys: what one
// writes, the other must read back whole.
TEST(LogEntry, WhatTheRingWritesTheCopierReadsBack) {
  // Values at the edges: the largest uint64, which a reader going through double would round,
  // single nanoseconds, a negative count and empty strings.
  const LogEntry cases[] = {
      {base::FromUnixNano(1700000000123400000), "lifecycle-server", "level=info msg=\"<started>\"", false, 0, 0, false},
      {base::FromUnixNano(1700000000000000000), "memlogd", "flush", false, 0, 18446744073709551615u, true},
      {base::FromUnixNano(1), "kmsg", "EOF", true, 4999, 0, false},
      {base::FromUnixNano(1700000000000000001), "", "", false, -1, 0, false},
  };
  for (const LogEntry& want : cases) {
    std::string wire;
    AppendEntryJSON(wire, want);
    LogEntry got;
    ASSERT_FALSE(base::json::Unmarshal(wire, got)) << wire;
    EXPECT_EQ(got, want) << wire;
  }
}

TEST(RequestAndAck, KeysOfTheQuerySocket) {
  auto req = base::json::Marshal(Request{"dump-and-follow"});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, R"({"command":"dump-and-follow"})");
  auto ack = base::json::Marshal(Ack{42});
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(*ack, R"({"seqid":42})");
}

}  // namespace
}  // namespace norvak::logs::ring
