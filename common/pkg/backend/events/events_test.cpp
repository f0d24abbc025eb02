/*
 * Pins down the two outward forms of an event, the log line and the JSON text. The first test runs
 * a table of events through String(); the second writes events as JSON, compares the exact text
 * and reads it back. Key order and the trailing space after the content are part of what is
 * checked.
 */
#include "common/pkg/backend/events/events.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::backend::events {
namespace {

TEST(EventTest, String) {
  struct {
    Event e;
    std::string want;
  } cases[] = {
      {Event{.Timestamp = 42}, "42"},
      {Event{.Timestamp = -7}, "-7"},
      {Event{.Norvak = "running", .HasServerTimestamp = true, .Timestamp = 1}, "1 (from server) norvak: running"},
      {Event{.Content = "hello", .Norvak = "running", .Timestamp = 1}, "1 norvak: running (hello) "},
      {Event{.Content = "c",
             .Norvak = "a",
             .NorvakAPI = "b",
             .HasServerTimestamp = true,
             .Idle = "d",
             .Synchronization = "e",
             .Timestamp = 9},
       "9 (from server) norvak: a norvakAPI: b idle: d synchronization: e (c) "},
      // These fields never show in the text form.
      {Event{.Error = "x", .Mode = "linux", .SessionID = "s", .Source = "src", .State = "st", .Timestamp = 3}, "3"},
  };
  // Comparing whole strings also catches a label printed for an empty state.
  for (auto& c : cases) EXPECT_EQ(c.e.String(), c.want);
}

TEST(EventTest, JSON) {
  // The keys left here are those without omitempty. If marshalling fails, "?" takes the place of
  // the text and the comparison reports it.
  EXPECT_EQ(base::json::Marshal(Event{}).value_or("?"), R"({"content":"","hasServerTimestamp":false,"timestamp":0})");
  Event full{.Content = "c",
             .Norvak = "a",
             .NorvakAPI = "b",
             .Error = "err",
             .HasServerTimestamp = true,
             .Idle = "d",
             .Mode = "linux",
             .SessionID = "s",
             .Source = "src",
             .State = "st",
             .Synchronization = "e",
             .Timestamp = 9};
  auto text = base::json::Marshal(full);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"content":"c","norvak":"a","norvakAPI":"b","error":"err","hasServerTimestamp":true,"idle":"d",)"
            R"("mode":"linux","sessionID":"s","source":"src","state":"st","synchronization":"e","timestamp":9})");
  Event back;
  // Unmarshal returns an error that converts to true on failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back.String(), full.String());
  // String() leaves out the session, so the comparison above would not notice its loss.
  EXPECT_EQ(back.SessionID, "s");

  // Keys missing from the input leave their members at the defaults.
  Event partial;
  ASSERT_FALSE(base::json::Unmarshal(R"({"timestamp":5,"content":"x"})", partial));
  EXPECT_EQ(partial.Timestamp, 5);
  EXPECT_EQ(partial.String(), "5 (x) ");
  EXPECT_EQ(partial.Norvak, "");
  EXPECT_EQ(partial.SessionID, "");
}

}  // namespace
}  // namespace norvak::backend::events
