/*
 * Pins the wire bytes, decoding errors and JSON round trip of the APICap message.
 */
#include <gtest/gtest.h>

#include "buildengine/util/apicaps/pb/caps.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::util::apicaps::pb {
namespace {

namespace ps = protosupport;
using ps::testing::Hex;
using ps::testing::Unhex;
using APICap = tavro::craftmill::v1::apicaps::APICap;

TEST(APICap, Wire) {
  APICap cap;
  EXPECT_EQ(ps::Marshal(cap), "");
  cap.set_id("solve.base");
  cap.set_enabled(true);
  // The two leading 0A bytes differ in meaning: the first is the tag of field 1, the second the
  // length 10 of "solve.base".
  EXPECT_EQ(Hex(ps::Marshal(cap)), "0A 0A 73 6F 6C 76 65 2E 62 61 73 65 10 01");

  APICap decoded;
  // A boolean arrives as a varint, and a nonzero value such as 2 reads as true.
  ASSERT_FALSE(ps::Unmarshal(Unhex("10 02"), decoded));
  EXPECT_TRUE(decoded.enabled());

  APICap bad;
  base::Error err = ps::Unmarshal(Unhex("12 00"), bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 2 for field Enabled");
  // The length promises five bytes and only one follows.
  EXPECT_EQ(ps::Unmarshal(Unhex("0A 05 61"), bad).Message(), "unexpected EOF");
}

TEST(APICap, RoundTrips) {
  APICap cap;
  ps::testing::Fill(cap, 0, 1);
  EXPECT_EQ(ps::testing::RoundTripFault(cap), "");
  auto json = ps::MarshalJSON(cap);
  ASSERT_TRUE(json.ok());
  // The JSON key is "ID" in capitals, unlike the accessor's id.
  EXPECT_EQ(json->substr(0, 6), R"({"ID":)");
}

}  // namespace
}  // namespace norvak::buildengine::util::apicaps::pb
