/*
 * Checks the text of progress messages, their JSON form and the loop that shows a whole stream.
 * The rendering tests fix the terminal width and the clock inside the progress value, so the
 * expected strings do not depend on the machine. The Display tests also set the time zone, because
 * timestamps are written in local time. The stream tests feed JSON from a string through a source
 * function and look at the output, the returned error and the auxiliary messages.
 */
#include "engineclient/jsonmessage/jsonmessage.h"

#include <gtest/gtest.h>
#include <time.h>

#include <sstream>

#include "platform/env_testing.h"

namespace norvak::engineclient::jsonmessage {
namespace {

// The width must not be 0: String would then ask the terminal behind terminalFd, and the result
// would vary with where the test runs.
JSONProgress Progress(int64_t current, int64_t total, int width) {
  JSONProgress p;
  p.Current = current;
  p.Total = total;
  p.winSize = width;
  return p;
}

TEST(JSONProgress, Rendering) {
  // Half of the total is 50 percent, which is 25 of the bar's 50 steps; the other 25 are spaces
  // after the arrow head.
  const std::string bar25 = "[" + std::string(25, '=') + ">" + std::string(25, ' ') + "] ";
  // Changes a copy and returns it, so that a case with extra fields can still be written as one
  // expression in the table.
  auto with = [](JSONProgress p, auto change) {
    change(p);
    return p;
  };
  // The clock stands at 1000 seconds after the epoch; the Start values below are chosen against
  // it.
  base::Time now = base::FromUnixNano(int64_t{1000} * 1000000000);
  struct Case {
    std::string name;
    JSONProgress p;
    std::string want;
  };
  // The widths pick the parts shown: above 110 the bar appears, and above 50 the time left may. So
  // 120 gives a bar, 80 only counts and perhaps a time, and 50 counts alone. Byte counts are
  // padded to eight characters, hence the leading spaces. A Current below 0 or above Total gives
  // an empty or a full bar, and above Total the total is dropped from the counts.
  const Case cases[] = {
      {"nothing", Progress(0, 0, 120), ""},
      {"wide terminal", Progress(5000000, 10000000, 120), bar25 + "     5MB/10MB"},
      {"narrow terminal", Progress(5000000, 10000000, 80), "     5MB/10MB"},
      {"no total", Progress(1500, 0, 120), "   1.5kB"},
      {"no total with units", with(Progress(7, 0, 120), [](JSONProgress& p) { p.Units = "files"; }), "7 files"},
      {"current above total", Progress(20, 10, 80), "     20B"},
      {"units", with(Progress(3, 10, 80), [](JSONProgress& p) { p.Units = "layers"; }), "3/10 layers"},
      {"units above total", with(Progress(12, 10, 80), [](JSONProgress& p) { p.Units = "layers"; }), "12 layers"},
      {"hidden counts", with(Progress(5, 10, 80), [](JSONProgress& p) { p.HideCounts = true; }), ""},
      {"negative current", Progress(-5, 10, 120), "[>" + std::string(50, ' ') + "]      -5B/10B"},
      {"current far above total", Progress(INT64_MAX, 1, 120),
       "[" + std::string(50, '=') + ">] " + " 9.223EB"},
      {"complete", Progress(10, 10, 120), "[" + std::string(50, '=') + ">] " + "     10B/10B"},
      {"time left",
       with(Progress(100, 400, 80),
            [&](JSONProgress& p) {
              // One second per unit makes 300 seconds, shown as 5m0s.
              p.Start = 900;  // 100 s for 100 units: 300 units left
              p.nowFunc = [now] { return now; };
            }),
       "    100B/400B 5m0s"},
      {"time left rounds half up",
       with(Progress(2, 3, 80),
            [&](JSONProgress& p) {
              // The remaining 500000000 ns are exactly half a second, which rounds away from zero
              // to 1s.
              p.Start = 999;  // 1 s for 2 units: 0.5 s left
              p.nowFunc = [now] { return now; };
            }),
       "      2B/3B 1s"},
      // An engine's absurd start time must not overflow the estimate.
      {"start far in the future",
       with(Progress(1, 1000000000000, 80),
            [&](JSONProgress& p) {
              // The elapsed time is hugely negative, so the estimate is capped at the longest
              // negative duration. Rounding would go one second beyond that, to -9223372037 s, and
              // the second limit brings it back to -9223372036 s, which is the text below.
              p.Start = 9000000000000000000;
              p.nowFunc = [now] { return now; };
            }),
       "      1B/1TB -2562047h47m16s"},
      {"no time left at width 50",
       with(Progress(100, 400, 50),
            [&](JSONProgress& p) {
              // Same numbers as in the case with 5m0s; only the width differs, and 50 is just too
              // narrow.
              p.Start = 900;
              p.nowFunc = [now] { return now; };
            }),
       "    100B/400B"},
      {"hidden counts on a wide terminal", with(Progress(5, 10, 120), [](JSONProgress& p) { p.HideCounts = true; }),
       bar25},
      {"hidden counts with time left",
       with(Progress(100, 400, 80),
            [&](JSONProgress& p) {
              // With the counts hidden and no bar at this width, the time left is all there is.
              // Empty must still answer false, so it has to take the time left into account.
              p.HideCounts = true;
              p.Start = 900;
              p.nowFunc = [now] { return now; };
            }),
       " 5m0s"},
  };
  for (const Case& c : cases) {
    // Empty works out its answer without formatting, so each case checks it against the text as
    // well; the two must change together.
    EXPECT_EQ(c.p.String(), c.want) << c.name;
    // A plain display drops exactly the messages whose progress shows something.
    EXPECT_EQ(c.p.Empty(), c.want.empty()) << c.name;
  }
}

TEST(JSONMessage, Display) {
  platform::testing::ScopedEnv env;
  // Setting the variable is not enough: localtime_r need not read TZ again, so tzset follows each
  // change.
  env.Set("TZ", "UTC");
  ::tzset();
  // Erases the line and returns to its start. It is expected only for progress on a terminal.
  const std::string erase = "\x1b[2K\r";
  struct Case {
    std::string name;
    JSONMessage m;
    bool terminal;
    std::string want;
  };
  // At width 80 there is no bar, and the padding of the counts gives the run of spaces before 5MB.
  JSONMessage progress{.Status = "Downloading", .Progress = Progress(5000000, 10000000, 80), .ID = "abc"};
  // Nothing is known of the progress, so a plain writer shows the status instead of dropping the
  // message.
  JSONMessage empty_progress{.Status = "Waiting", .Progress = Progress(0, 0, 80), .ID = "abc"};
  // On a plain writer a message with visible progress writes nothing at all, not even its ID.
  // TimeNano goes before Time, so the 5 in that case leaves no trace. ErrorMessage alone is
  // neither shown nor returned as an error; only the structured Error is.
  const Case cases[] = {
      {"status", {.Status = "Pulling fs layer", .ID = "abc"}, false, "abc: Pulling fs layer\n"},
      {"stream", {.Stream = "Step 1/2\n"}, false, "Step 1/2\n"},
      {"progress on terminal", progress, true, erase + "abc: Downloading      5MB/10MB\r"},
      {"progress on plain writer", progress, false, ""},
      {"empty progress on plain writer", empty_progress, false, "abc: Waiting\n"},
      {"empty progress on terminal", empty_progress, true, erase + "abc: Waiting \r"},
      // A pre-rendered progress text carries no line end of its own on a plain writer.
      {"progress message", {.Status = "Extracting", .ProgressMessage = "[==>  ]", .ID = "l1"}, false,
       "l1: Extracting [==>  ]"},
      {"from", {.Status = "create", .ID = "c1", .From = "busybox"}, false, "c1: (from busybox) create\n"},
      {"time nano", {.Status = "s", .Time = 5, .TimeNano = 1700000000123456789}, false,
       "2023-11-14T22:13:20.123456789Z s\n"},
      {"time seconds", {.Status = "s", .Time = 1700000000}, false, "2023-11-14T22:13:20.000000000Z s\n"},
      {"error text only", {.Status = "failed", .ErrorMessage = "boom"}, false, "failed\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    base::Error err = c.m.Display(out, c.terminal);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }

  // In this POSIX notation the 5 means five hours behind UTC, so the offset is written as -05:00.
  env.Set("TZ", "EST5");
  ::tzset();
  std::ostringstream out;
  JSONMessage{.Status = "s", .Time = 1700000000}.Display(out, false).IgnoreError();
  // The same instant as in the case with seconds above: 22:13:20 in UTC is 17:13:20 here.
  EXPECT_EQ(out.str(), "2023-11-14T17:13:20.000000000-05:00 s\n");
  // Tests that run later in this process would otherwise format times with the zone still held by
  // the C library.
  env.Set("TZ", "UTC");
  ::tzset();
}

TEST(JSONMessage, StructuredErrorIsReturnedAndNothingWritten) {
  JSONMessage m;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"errorDetail":{"code":1,"message":"manifest unknown"},"error":"manifest unknown","id":"x"})", m));
  std::ostringstream out;
  // Passing true matters: a structured error is returned before the terminal sequences, so even
  // those must not appear.
  base::Error err = m.Display(out, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "manifest unknown");
  // The code is not part of the text; it can be had only by getting the concrete type back.
  auto* detail = base::As<jsonError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Detail().Code, 1);
  EXPECT_EQ(out.str(), "");
}

TEST(JSONMessage, JSONForms) {
  JSONMessage m;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"status":"Downloading","progressDetail":{"current":10,"total":20},"progress":"[=> ]","id":"l",)"
      R"("aux":{"ID":"sha256:1", "n": [1,2]},"unknown":true})",
      m));
  EXPECT_EQ(m.Progress->Current, 10);
  EXPECT_EQ(m.Progress->Total, 20);
  // Aux keeps the bytes as they came, including the spaces, because decoding is left to the
  // caller.
  EXPECT_EQ(m.Aux.bytes, R"({"ID":"sha256:1", "n": [1,2]})");
  EXPECT_EQ(*base::json::Marshal(m),
            R"({"status":"Downloading","progressDetail":{"current":10,"total":20},"progress":"[=\u003e ]","id":"l",)"
            R"("aux":{"ID":"sha256:1","n":[1,2]}})");
  EXPECT_EQ(*base::json::Marshal(JSONMessage{}), "{}");
  // An optional that is set is written even when all its fields are at their defaults; only an
  // unset one is left out.
  EXPECT_EQ(*base::json::Marshal(JSONMessage{.Progress = JSONProgress{}}), R"({"progressDetail":{}})");
  EXPECT_EQ(*base::json::Marshal(JSONMessage{.Error = JSONError{}}), R"({"errorDetail":{}})");

  // A stream of messages, one object after another.
  std::istringstream stream(R"({"status":"a"}{"status":"b"}
{"stream":"c\n"})");
  base::json::Decoder dec(stream);
  std::vector<std::string> seen;
  for (;;) {
    JSONMessage next;
    base::Error err = dec.Decode(next);
    // A clean end also arrives as an error, ErrEOF, so the loop ends here and the check tells it
    // from a real failure.
    if (err) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
      break;
    }
    // Each message sets just one of the two fields, so joining them gives that one.
    seen.push_back(next.Status + next.Stream);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c\n"}));
}

}  // namespace
}  // namespace norvak::engineclient::jsonmessage

namespace norvak::engineclient::jsonmessage {
namespace {

// Serves the text piece by piece, as much as fits the buffer each time, and returns 0 at the end,
// which the decoder takes as the end of input. The shared pointer keeps the text alive as long as
// the function; a copy of the function shares the text but has its own position.
base::json::Decoder::Source sourceOf(std::shared_ptr<std::string> data) {
  return [data, at = size_t(0)](char* buf, size_t cap) mutable -> base::Result<size_t> {
    // The position never passes the size, so the subtraction cannot wrap around.
    const size_t n = std::min(cap, data->size() - at);
    std::copy_n(data->data() + at, n, buf);
    at += n;
    return n;
  };
}

// Output written before a failure stays. The message with the error prints nothing, and the one
// after it is not read. Input that stops inside an object gives "unexpected EOF", while an end
// between objects counts as success.
TEST(DisplayJSONMessagesStreamTest, PlainLinesAuxAndErrors) {
  struct Case {
    std::string name, input, want, err;
    int aux;
  } cases[] = {
      {"plain lines", R"({"status":"Pulling from library/x","id":"latest"}{"status":"Done"})",
       "latest: Pulling from library/x\nDone\n", "", 0},
      {"aux goes to the callback", R"({"aux":{"ID":"sha256:1"}}{"status":"ok"})", "ok\n", "", 1},
      {"a message's error ends it", R"({"status":"a"}{"errorDetail":{"message":"denied"},"error":"denied"}{"status":"b"})",
       "a\n", "denied", 0},
      {"a broken stream", R"({"status":"a"}{"status":)", "a\n", "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    int aux = 0;
    base::Error err = DisplayJSONMessagesStream(sourceOf(std::make_shared<std::string>(c.input)), out, 0, false,
                                                [&](const JSONMessage&) { ++aux; });
    EXPECT_EQ(out.str(), c.want) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    // A message with auxiliary data is handed over and not displayed, so it adds to this count but
    // not to the output.
    EXPECT_EQ(aux, c.aux) << c.name;
  }
}

TEST(DisplayJSONMessagesStreamTest, TerminalKeepsOneLinePerID) {
  const std::string input =
      R"({"status":"Downloading","id":"a","progressDetail":{"current":1,"total":2}})"
      R"({"status":"Downloading","id":"b","progressDetail":{"current":1,"total":2}})"
      R"({"status":"Downloading","id":"a","progressDetail":{"current":2,"total":2}})";
  std::ostringstream out;
  // The messages carry no width, so it is taken from descriptor 0 and the rendered text may differ
  // between runs; the checks therefore look only for the cursor movements. No callback is needed,
  // as no message has auxiliary data.
  ASSERT_FALSE(DisplayJSONMessagesStream(sourceOf(std::make_shared<std::string>(input)), out, 0, true, nullptr));
  // The third message moves two lines up to a's line and back down.
  EXPECT_NE(out.str().find("\x1b[2A"), std::string::npos) << out.str();
  // Moving down by the same distance leaves the cursor below the block, where the next new ID
  // expects it.
  EXPECT_NE(out.str().find("\x1b[2B"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace norvak::engineclient::jsonmessage
