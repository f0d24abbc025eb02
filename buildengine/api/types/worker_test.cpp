/*
 * Pins the wire format of the worker record messages. Types are looked up by their full names,
 * built from text or bytes, and compared as exact encodings, decoded values or error texts. The
 * last test goes through the messages of the whole proto file, so it also reaches those without a
 * golden case.
 */
#include <gtest/gtest.h>

#include "buildengine/api/types/worker.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::api::types {
namespace {

namespace ps = protosupport;
using ps::testing::FromText;
using ps::testing::Hex;
using ps::testing::New;
using ps::testing::Unhex;

// The tests reach the types by name only; this keeps the generated code linked and registered.
const google::protobuf::Descriptor* const kWorkerRecord = tavro::craftmill::v1::types::WorkerRecord::descriptor();

TEST(WorkerRecords, GoldenEncodings) {
  // A map entry is a nested message whose key and value are written even when empty: label 'a'
  // with no value is 12 05, then 0A 01 61 and 12 00. An empty submessage is still written, as 2A
  // 00. A negative integer is sign-extended to 64 bits, so -1 takes ten varint bytes.
  const struct {
    const char* type;
    const char* text;
    const char* hex;
  } cases[] = {
      {"tavro.craftmill.v1.types.WorkerRecord", "", ""},
      {"tavro.craftmill.v1.types.WorkerRecord", "ID: 'w1'", "0A 02 77 31"},
      {"tavro.craftmill.v1.types.WorkerRecord", "Labels { key: 'a' value: '' }", "12 05 0A 01 61 12 00"},
      {"tavro.craftmill.v1.types.WorkerRecord", "Labels { key: '' value: '' }", "12 04 0A 00 12 00"},
      {"tavro.craftmill.v1.types.WorkerRecord", "CraftmillVersion {}", "2A 00"},
      {"tavro.craftmill.v1.types.WorkerRecord", "platforms {} platforms { OS: 'l' }", "1A 00 1A 03 12 01 6C"},
      {"tavro.craftmill.v1.types.GCPolicy", "all: true reservedSpace: 3 filters: 'x'", "08 01 18 03 22 01 78"},
      {"tavro.craftmill.v1.types.GCPolicy", "keepDuration: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
      {"tavro.craftmill.v1.types.CDIDevice", "Name: 'n' AutoAllow: true OnDemand: true", "0A 01 6E 10 01 20 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::GoldenFault(c.type, c.text, c.hex), "") << c.type << " {" << c.text << "}";
  }
}

TEST(WorkerRecords, Decoding) {
  auto w = New("tavro.craftmill.v1.types.WorkerRecord");
  // A label whose value comes before its key, two labels with one key, two versions that merge,
  // and a field 9 kept for the way back.
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 06 12 01 76 0A 01 6B 12 06 0A 01 6B 12 01 77 "
                                   "2A 06 0A 01 70 12 01 31 2A 03 12 01 32 48 01"),
                             *w));
  // The later of two equal keys wins, so 'w' replaces 'v'. The versions merge field by field:
  // package 'p' comes from the first and version '2' replaces '1'.
  auto want = FromText("tavro.craftmill.v1.types.WorkerRecord",
                       "Labels { key: 'k' value: 'w' } CraftmillVersion { package: 'p' version: '2' }");
  ASSERT_NE(want, nullptr);
  // Field 9 as a varint has the tag 9 * 8 + 0 = 72, or 48 in hex, hence the 48 01 at the end of
  // the input.
  want->GetReflection()->MutableUnknownFields(want.get())->AddVarint(9, 1);
  EXPECT_TRUE(ps::Equal(w.get(), want.get())) << ps::String(w.get());
  // The last five characters are two hex bytes with their space: the unknown field is written
  // after the known ones.
  EXPECT_EQ(Hex(ps::Marshal(*w)).substr(Hex(ps::Marshal(*w)).size() - 5), "48 01");

  // A tag is the field number times 8 plus the wire type: 18 is field 3 with type 0, where
  // Platforms needs type 2. In the last three cases the outer field is well formed and the fault
  // lies inside the nested message, whose field the error must name.
  const struct {
    const char* hex;
    const char* error;
  } errors[] = {
      {"02", "proto: WorkerRecord: illegal tag 0 (wire type 2)"},
      {"18 00", "proto: wrong wireType = 0 for field Platforms"},
      {"08 00", "proto: wrong wireType = 0 for field ID"},
      {"22 02 0A 00", "proto: wrong wireType = 2 for field All"},
      {"2A 02 08 00", "proto: wrong wireType = 0 for field Package"},
      {"32 02 1B 00", "proto: wrong wireType = 3 for field Annotations"},
  };
  for (const auto& c : errors) {
    auto m = New("tavro.craftmill.v1.types.WorkerRecord");
    base::Error err = ps::Unmarshal(Unhex(c.hex), *m);
    ASSERT_TRUE(err) << c.hex;
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(WorkerRecords, AbsentVersionDiffersFromEmpty) {
  auto a = FromText("tavro.craftmill.v1.types.WorkerRecord", "ID: 'w' CraftmillVersion {}");
  auto b = FromText("tavro.craftmill.v1.types.WorkerRecord", "ID: 'w'");
  EXPECT_FALSE(ps::Equal(a.get(), b.get()));
}

TEST(WorkerRecords, EveryMessageRoundTrips) {
  const auto messages = ps::testing::MessagesOf(kWorkerRecord->file()->name());
  // Pins the count, so that a lookup finding no messages cannot pass by running an empty loop.
  ASSERT_EQ(messages.size(), 4u);
  for (const auto* d : messages) {
    auto m = New(d->full_name());
    ps::testing::Fill(*m, 0, 3);
    EXPECT_EQ(ps::testing::RoundTripFault(*m), "");
  }
}

}  // namespace
}  // namespace norvak::buildengine::api::types
