/*
 * Checks that an event message keeps its content through JSON in both directions, with unknown
 * members skipped, letter case of keys ignored on reading, and empty optional keys dropped on
 * writing.
 */
#include "engineclient/api/types/events/events.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::api::types::events {
namespace {

TEST(MessageJSONTest, ReadsTheEngineFormAndWritesItBack) {
  // As the engine sends it, with a member we do not know and keys in other letter cases.
  const std::string wire =
      R"({"status":"create","id":"abc","from":"busybox","Type":"container","Action":"create",)"
      R"("Actor":{"ID":"abc","Attributes":{"image":"busybox","name":"c1"}},"scope":"local",)"
      R"("time":1700000000,"timeNano":1700000000123456789,"extra":{"x":1}})";
  Message m;
  ASSERT_FALSE(base::json::Unmarshal(wire, m));
  EXPECT_EQ(m.Status, "create");
  EXPECT_EQ(m.Type, "container");
  EXPECT_EQ(m.Action, "create");
  EXPECT_EQ(m.Actor.ID, "abc");
  EXPECT_EQ(m.Actor.Attributes.at("name"), "c1");
  // This number is above 2^53, so passing it through a double on the way could change its last
  // digits; the exact comparison would show that.
  EXPECT_EQ(m.TimeNano, 1700000000123456789);

  auto out = base::json::Marshal(m);
  ASSERT_TRUE(out.ok());
  // The same keys in the same order as received, without the unknown "extra".
  EXPECT_EQ(*out,
            R"({"status":"create","id":"abc","from":"busybox","Type":"container","Action":"create",)"
            R"("Actor":{"ID":"abc","Attributes":{"image":"busybox","name":"c1"}},"scope":"local",)"
            R"("time":1700000000,"timeNano":1700000000123456789})");

  Message lower;
  ASSERT_FALSE(base::json::Unmarshal(R"({"type":"image","action":"pull","actor":{"id":"i"}})", lower));
  EXPECT_EQ(lower.Type, "image");
  EXPECT_EQ(lower.Action, "pull");
  EXPECT_EQ(lower.Actor.ID, "i");
}

TEST(MessageJSONTest, LeavesOutEmptyOptionalKeys) {
  Message m;
  m.Type = "network";
  m.Action = "connect";
  auto out = base::json::Marshal(m);
  ASSERT_TRUE(out.ok());
  // Actor has no omitempty tag, so it is written even when empty, and its empty map becomes {}
  // rather than null.
  EXPECT_EQ(*out, R"({"Type":"network","Action":"connect","Actor":{"ID":"","Attributes":{}}})");
}

}  // namespace
}  // namespace norvak::engineclient::api::types::events
