/*
 * Checks the progress log's framing in both directions. Hand-built blobs go through ReadStatusLog
 * and are compared by the messages delivered and the exact error text, so a damaged log must still
 * yield the frames before the damage. The other tests drive the reader and writer directly, for
 * the lasting failure after an error, for reuse of one message across frames, and for the refusal
 * of an oversized one.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "buildengine/api/services/control/statuslog.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::api::services::control {
namespace {

namespace ps = protosupport;
using ps::testing::Unhex;

// Builds the prefix by hand instead of using StatusLogWriter, so the reading cases do not depend
// on the writer. A 5-byte body gets 05 00 00 00 in front.
std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out.append(body);
}

// Reads the whole log; returns the names of the first vertex of each message ("" for none) and
// the error text ("" for none).
std::pair<std::vector<std::string>, std::string> ReadAll(const std::string& blob) {
  std::istringstream in(blob);
  std::vector<std::string> got;
  base::Error err = ReadStatusLog(in, [&](StatusResponse& msg) -> base::Error {
    got.push_back(msg.vertexes_size() > 0 ? msg.vertexes(0).name() : "");
    return {};
  });
  return {got, err ? err.Message() : ""};
}

TEST(StatusLog, Reading) {
  const std::string a = Frame(Unhex("0A 03 1A 01 61"));  // one vertex named "a"
  const std::string b = Frame(Unhex("0A 03 1A 01 62"));
  // Blobs holding zero bytes are built with an explicit length, since a plain literal would end at
  // the first one. In the cut message, substr(0, 7) leaves the 4 prefix bytes and 3 of the 5 body
  // bytes. The frame that does not decode is whole, but its vertex claims 5 bytes where 2 follow;
  // the good frame after it must not be delivered.
  const struct {
    const char* name;
    std::string blob;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"empty blob", "", {}, ""},
      {"two frames", a + b, {"a", "b"}, ""},
      {"an empty frame", Frame(""), {""}, ""},
      {"three bytes", std::string("\x01\x00\x00", 3), {}, "status log frame 0: length cut short after 3 of 4 bytes: unexpected EOF"},
      {"cut inside a length after a frame", a + std::string("\x05\x00", 2), {"a"},
       "status log frame 1: length cut short after 2 of 4 bytes: unexpected EOF"},
      {"cut inside a message", a + Frame(Unhex("0A 03 1A 01 62")).substr(0, 7), {"a"},
       "status log frame 1: message cut short after 3 of 5 bytes: unexpected EOF"},
      {"a frame that does not decode", a + Frame(Unhex("0A 05 1A 01")) + b, {"a"}, "status log frame 1: unexpected EOF"},
      {"the largest frame length, declared only", std::string("\x00\x00\x00\x01", 4), {},
       "status log frame 0: message cut short after 0 of 16777216 bytes: unexpected EOF"},
      {"one byte over the limit", std::string("\x01\x00\x00\x01", 4) + "xx", {},
       "status log frame 0: length 16777217 exceeds the limit of 16777216 bytes"},
      {"a length near 4 GiB", a + std::string("\xFF\xFF\xFF\xFF", 4), {"a"},
       "status log frame 1: length 4294967295 exceeds the limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto [got, error] = ReadAll(c.blob);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(StatusLog, ReaderStaysFailedAndConsumerErrorsStop) {
  // The valid empty frame behind the bad length would be read by the second call if the reader did
  // not hold on to its failure.
  std::istringstream in(std::string("\xFF\xFF\xFF\xFF", 4) + Frame(""));
  StatusLogReader reader(in);
  StatusResponse msg;
  EXPECT_FALSE(reader.Next(msg).ok());
  EXPECT_FALSE(reader.Next(msg).ok());

  std::istringstream two(Frame("") + Frame(""));
  int seen = 0;
  base::Error err = ReadStatusLog(two, [&](StatusResponse&) -> base::Error {
    ++seen;
    return base::Errorf("consumer gave up");
  });
  EXPECT_EQ(err.Message(), "consumer gave up");
  EXPECT_EQ(seen, 1);
}

TEST(StatusLog, WriterRoundTripsAndRefusesOversizedMessages) {
  StatusResponse first;
  first.add_vertexes()->set_name("a");
  auto* log = first.add_logs();
  // The explicit length of 11 keeps the zero byte, and the text is not valid UTF-8, so log output
  // must survive as raw bytes.
  log->set_msg(std::string("\xFF\x00 not text", 11));
  log->mutable_timestamp()->set_seconds(7);
  StatusResponse empty;

  std::ostringstream out;
  StatusLogWriter writer(out);
  ASSERT_FALSE(writer.Write(first));
  ASSERT_FALSE(writer.Write(empty));
  // The second frame starts after the first one's prefix and body; an empty message is four zero
  // bytes and nothing more.
  EXPECT_EQ(out.str().substr(4 + ps::Size(first), 4), std::string(4, '\0'));

  std::istringstream in(out.str());
  StatusLogReader reader(in);
  StatusResponse got;
  ASSERT_TRUE(*reader.Next(got));
  EXPECT_TRUE(ps::Equal(&got, &first));
  ASSERT_TRUE(*reader.Next(got));
  // got still held the first message before this call, so equality shows that the reader cleared
  // it.
  EXPECT_TRUE(ps::Equal(&got, &empty));
  EXPECT_FALSE(*reader.Next(got));

  StatusResponse huge;
  // The text alone fills the limit, so the field's own tag and length bytes push the encoding over
  // it.
  huge.add_logs()->mutable_msg()->assign(kMaxStatusFrame, 'x');
  std::ostringstream refused;
  StatusLogWriter refusing(refused);
  EXPECT_TRUE(refusing.Write(huge));
  EXPECT_TRUE(refused.str().empty());
}

}  // namespace
}  // namespace norvak::buildengine::api::services::control
