/*
 * Pins the wire bytes, JSON text and error texts of the source-policy messages and their
 * enumerations. The wire tests feed hand-written hex through protosupport and compare bytes,
 * fields or messages. The enumeration tests first call MarshalJSON and UnmarshalJSON directly,
 * then check that whole messages follow the same rules. Most expectations sit in tables, so a new
 * case is usually one more row.
 */
#include <gtest/gtest.h>

#include "buildengine/sourcepolicy/pb/enumjson.h"
#include "buildengine/sourcepolicy/pb/policy.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::sourcepolicy::pb {
namespace {

namespace ps = protosupport;
namespace sp = tavro::craftmill::v1::sourcepolicy;
using ps::testing::FromText;
using ps::testing::Hex;
using ps::testing::New;
using ps::testing::Unhex;

// Success becomes an empty string, so one table column can hold both outcomes.
std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

TEST(PolicyMessages, GoldenEncodings) {
  const struct {
    const char* type;
    const char* text;
    const char* hex;
  } cases[] = {
      {"Policy", "", ""},
      {"Policy", "version: 1 rules { action: DENY selector { identifier: 'x' } }",
       "08 01 12 07 08 01 12 03 0A 01 78"},
      {"Selector", "match_type: REGEX", "10 02"},
      {"AttrConstraint", "key: 'k' condition: MATCHES", "0A 01 6B 18 02"},
      {"Rule", "action: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"Rule", "selector {}", "12 00"},
      {"Policy", "rules {}", "12 00"},
      {"Update", "attrs { key: 'a' value: '' }", "12 05 0A 01 61 12 00"},
  };
  // The rows cover presence and sign. An empty sub-message is still written, as 12 00. Action -1
  // is sign-extended to 64 bits and so takes ten varint bytes. The map entry with an empty value
  // writes both of its fields: 0A 01 61 and 12 00 make up the length of 5.
  for (const auto& c : cases) {
    const std::string type = std::string("tavro.craftmill.v1.sourcepolicy.") + c.type;
    EXPECT_EQ(ps::testing::GoldenFault(type, c.text, c.hex), "") << c.type << " {" << c.text << "}";
  }
}

TEST(PolicyMessages, DecodingKeepsMergesAndFails) {
  // Unknown fields are kept, and written after the known ones.
  sp::Policy p;
  // 18 05 is field 3, which Policy does not define, placed ahead of field 1 so that the rewritten
  // bytes show the change of order.
  ASSERT_FALSE(ps::Unmarshal(Unhex("18 05 08 01"), p));
  EXPECT_EQ(p.version(), 1);
  EXPECT_EQ(Hex(ps::Marshal(p)), "08 01 18 05");
  sp::Policy plain;
  plain.set_version(1);
  // Both have version 1; the kept unknown field alone makes them unequal.
  EXPECT_FALSE(ps::Equal(&p, &plain));

  // A group of an unknown field is kept whole.
  sp::Policy grouped;
  // 1B opens a group as field 3, 1C closes it, and 08 01 between them belongs to the group, so it
  // must not be taken for the version.
  ASSERT_FALSE(ps::Unmarshal(Unhex("1B 08 01 1C"), grouped));
  EXPECT_EQ(Hex(ps::Marshal(grouped)), "1B 08 01 1C");

  // Decoding merges: rules grow, two selectors of one rule become one.
  sp::Policy twice;
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 00"), twice));
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 00"), twice));
  EXPECT_EQ(twice.rules_size(), 2);
  sp::Rule merged;
  // The first selector brings only the identifier and the second only match type 1, so both values
  // survive only if the second is merged into the first instead of replacing it.
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 03 0A 01 78 12 02 10 01"), merged));
  EXPECT_EQ(merged.selector().identifier(), "x");
  EXPECT_EQ(merged.selector().match_type(), sp::EXACT);

  // Map entries: value only, a later duplicate key, an unknown sub-field dropped.
  sp::Update u;
  // Three entries leave two keys. The first has no key field and lands under the empty key; the
  // other two share "k", where "2" replaces "1". The trailing 18 01 is the unknown sub-field.
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 03 12 01 76 12 06 0A 01 6B 12 01 31 12 08 0A 01 6B 12 01 32 18 01"), u));
  EXPECT_EQ(u.attrs().at(""), "v");
  EXPECT_EQ(u.attrs().at("k"), "2");
  EXPECT_EQ(u.attrs().size(), 2u);

  // A field number of 2^32 + 2 is read as field 2.
  sp::Policy wrapped;
  // The six tag bytes hold 2^35 + 18. Shifting out the three wire-type bits leaves 2^32 + 2, and
  // cutting that to 32 bits leaves 2.
  ASSERT_FALSE(ps::Unmarshal(Unhex("92 80 80 80 80 01 00"), wrapped));
  EXPECT_EQ(wrapped.rules_size(), 1);

  // Error texts are compared whole, so their wording is part of what is pinned. In the
  // negative-field row the tag is 2^34 + 2 = 17179869186, and shifted right by 3 it gives 2^31,
  // which is -2147483648 as a signed 32-bit number. Ten continuation bytes overflow a varint,
  // whereas nine followed by 01 give 2^63, a valid varint but a negative signed length.
  const struct {
    const char* type;
    const char* hex;
    const char* error;
  } errors[] = {
      {"Policy", "00", "proto: Policy: illegal tag 0 (wire type 0)"},
      // A negative field number: the text gives the whole tag, not only its wire type.
      {"Policy", "82 80 80 80 40", "proto: Policy: illegal tag -2147483648 (wire type 17179869186)"},
      {"Policy", "0C", "proto: Policy: wiretype end group for non-group"},
      {"Policy", "12 80", "unexpected EOF"},
      {"Policy", "1E", "proto: illegal wireType 6"},
      {"Policy", "0A 00", "proto: wrong wireType = 2 for field Version"},
      {"Policy", "08 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"Policy", "12 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
      {"Selector", "12 00", "proto: wrong wireType = 2 for field MatchType"},
      {"AttrConstraint", "1A 00", "proto: wrong wireType = 2 for field Condition"},
      {"Rule", "0A 00", "proto: wrong wireType = 2 for field Action"},
      {"Update", "10 00", "proto: wrong wireType = 0 for field Attrs"},
      // An entry's key running past the entry fails even though input follows it.
      {"Update", "12 02 0A 05 0A 01 6B 12 00", "unexpected EOF"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(ps::testing::DecodeError(std::string("tavro.craftmill.v1.sourcepolicy.") + c.type, c.hex), c.error)
        << c.hex;
  }
}

TEST(PolicyMessages, EqualityAndCopy) {
  sp::Rule bare, with_empty;
  // Asking for the mutable selector is enough to make it present, though none of its fields is
  // set. Equality and copying must both keep that difference from an absent selector.
  with_empty.mutable_selector();
  EXPECT_FALSE(ps::Equal(&bare, &with_empty));
  sp::Rule other_bare;
  EXPECT_TRUE(ps::Equal(&bare, &other_bare));
  auto copy = ps::Clone(&with_empty);
  EXPECT_TRUE(copy->has_selector());
  EXPECT_TRUE(ps::Equal(copy.get(), &with_empty));
}

TEST(PolicyMessages, EveryMessageRoundTrips) {
  // The list comes from the file descriptor, so a message added to the same proto file is tested
  // without a change here.
  const auto messages = ps::testing::MessagesOf(sp::Policy::descriptor()->file()->name());
  // With an empty list the loop below would pass without testing anything.
  ASSERT_FALSE(messages.empty());
  for (const auto* d : messages) {
    auto m = New(d->full_name());
    ps::testing::Fill(*m, 0, 3);
    ps::testing::NameEnums(*m);
    EXPECT_EQ(ps::testing::RoundTripFault(*m), "");
  }
}

TEST(PolicyEnumJSON, Writing) {
  EXPECT_EQ(MarshalJSON(sp::ALLOW), "\"ALLOW\"");
  EXPECT_EQ(MarshalJSON(sp::DENY), "\"DENY\"");
  EXPECT_EQ(MarshalJSON(sp::CONVERT), "\"CONVERT\"");
  // A number without a name is still written as a string, sign included, and not as a bare JSON
  // number.
  EXPECT_EQ(MarshalJSON(static_cast<PolicyAction>(7)), "\"7\"");
  EXPECT_EQ(MarshalJSON(static_cast<PolicyAction>(-1)), "\"-1\"");
  EXPECT_EQ(MarshalJSON(sp::NOTEQUAL), "\"NOTEQUAL\"");
  EXPECT_EQ(MarshalJSON(sp::REGEX), "\"REGEX\"");
}

TEST(PolicyEnumJSON, Reading) {
  const struct {
    int held;  // the value before reading
    const char* json;
    int want;  // the value after reading
    const char* error;
  } actions[] = {
      {0, "\"DENY\"", 1, ""},
      {0, "1", 1, ""},
      {2, "null", 0, ""},
      {0, "\"deny\"", 0, "unrecognized enum ALLOW value \"deny\""},
      {2, "\"deny\"", 2, "unrecognized enum CONVERT value \"deny\""},
      {0, "\"1\"", 0, "unrecognized enum ALLOW value \"1\""},
      {0, "\"3\"", 0, "unrecognized enum ALLOW value \"3\""},
      {0, "3", 0, "invalid PolicyAction value: 3"},
      {9, "true", 9, "cannot unmarshal `true` into enum 9"},
      {0, "\"unterminated", 0, "*"},
  };
  // The held value matters in two ways: it must survive a failure, and the error text names it, by
  // number when it has no name, as with 9. Only null overwrites it without naming a value, turning
  // 2 into 0. A quoted number is looked up as a name, so "1" in quotes fails where a bare 1 gives
  // DENY.
  for (const auto& c : actions) {
    auto v = static_cast<PolicyAction>(c.held);
    base::Error err = UnmarshalJSON(v, c.json);
    EXPECT_EQ(static_cast<int>(v), c.want) << c.json;
    // An asterisk asks for some error without fixing its text.
    if (std::string(c.error) == "*") {
      EXPECT_TRUE(err) << c.json;
    } else {
      EXPECT_EQ(Text(err), c.error) << c.json;
    }
  }
  // A number without a name does not survive a round trip.
  auto seven = static_cast<PolicyAction>(3);
  auto back = sp::ALLOW;
  // The number 3 is written in quotes, and reading then looks for an enumerator of that name.
  EXPECT_TRUE(UnmarshalJSON(back, MarshalJSON(seven)));

  // Two kinds of refusal are told apart. 1.5 and 4294967296, which is 2^32, are not 32-bit
  // integers and cannot be unmarshaled; 3 is one, but names no enumerator and is called invalid.
  const struct {
    const char* json;
    const char* error;
  } match_types[] = {
      {"true", "cannot unmarshal `true` into enum WILDCARD"},
      {"1.5", "cannot unmarshal `1.5` into enum WILDCARD"},
      {"4294967296", "cannot unmarshal `4294967296` into enum WILDCARD"},
      {"{}", "cannot unmarshal `{}` into enum WILDCARD"},
      {"3", "invalid MatchType value: 3"},
      {"2", ""},
  };
  for (const auto& c : match_types) {
    MatchType v = sp::WILDCARD;
    EXPECT_EQ(Text(UnmarshalJSON(v, c.json)), c.error) << c.json;
  }
  for (const char* ok : {"0", "1", "2"}) {
    AttrMatch v = sp::EQUAL;
    EXPECT_FALSE(UnmarshalJSON(v, ok)) << ok;
  }
  // 3 is the first number past the three accepted above.
  AttrMatch bad = sp::EQUAL;
  EXPECT_EQ(UnmarshalJSON(bad, "3").Message(), "invalid AttrMatch value: 3");
}

TEST(PolicyEnumJSON, MessagesCarryEnumeratorsByName) {
  // The action stays at its zero value, ALLOW, and so is missing from the JSON expected below.
  auto rule = FromText("tavro.craftmill.v1.sourcepolicy.Rule",
                       "selector { match_type: EXACT constraints { key: 'k' condition: NOTEQUAL } }");
  ASSERT_NE(rule, nullptr);
  auto json = ps::MarshalJSON(*rule);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"selector":{"match_type":"EXACT","constraints":[{"key":"k","condition":"NOTEQUAL"}]}})");

  // A present but empty selector is written as an empty object, in line with the 12 00 it gives on
  // the wire.
  auto denied = FromText("tavro.craftmill.v1.sourcepolicy.Rule", "action: DENY selector {}");
  EXPECT_EQ(*ps::MarshalJSON(*denied), R"({"action":"DENY","selector":{}})");

  sp::Rule back;
  // A name and a bare number are both accepted within one message.
  ASSERT_FALSE(ps::UnmarshalJSON(R"({"action":"CONVERT","selector":{"match_type":2}})", back));
  EXPECT_EQ(back.action(), sp::CONVERT);
  EXPECT_EQ(back.selector().match_type(), sp::REGEX);
  sp::Rule refused;
  // The text says ALLOW because that is what the action of a fresh Rule holds.
  EXPECT_EQ(ps::UnmarshalJSON(R"({"action":"convert"})", refused).Message(),
            "unrecognized enum ALLOW value \"convert\"");
}

}  // namespace
}  // namespace norvak::buildengine::sourcepolicy::pb
