/*
 * Pins down which hosts an allow list lets through, how entries are read and described, and what a
 * failed read leaves behind. Lists are mostly built through ParseValue, as the JSON reader does,
 * so the tables exercise parsing and matching together. The later tests read bad JSON into filled
 * objects to show that an error changes nothing, and format the refresh states against a fixed
 * now.
 */
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::registryaccesstypes {
namespace {

Access List(std::initializer_list<std::string_view> entries) {
  Access a;
  for (auto e : entries) a.Allow.push_back(ParseValue(e));
  return a;
}

TEST(IsInPolicy, MatchesNamesAddressesAndRanges) {
  struct Case {
    std::string entry, host;
    bool allowed;
  } cases[] = {
      {"registry.example.com", "registry.example.com", true},
      {"registry.example.com", "REGISTRY.EXAMPLE.COM.", true},
      {"registry.example.com", "a.registry.example.com", true},
      {"registry.example.com", "myregistry.example.com", false},
      {".example.com", "a.example.com", true},
      {".example.com", "example.com", false},
      {".", "anything.example", true},
      {"", "anything.example", true},
      {"10.1.2.3", "10.1.2.3", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"myreg:5000", "myreg:5000", true},
      {"myreg", "myreg:5000", false},
      {"10.0.0.0/8", "10.0.0.1:5000", false},
      {"10.0.0.1:5000", "10.0.0.1:5000", true},
      {"fd00::/8", "fd00::1", true},
      {"fd00::/8", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "fd00::1", false},
      {"*.example.com", "*.example.com", true},
      {"*.example.com", "a.*.example.com", true},
      {"*.example.com", "a.example.com", false},
      {"Registry.Example.COM", "registry.example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(List({c.entry}).IsInPolicy(c.host), c.allowed) << "entry " << c.entry << " host " << c.host;
  }
}

TEST(IsInPolicy, ConstantListsAndUnparsedEntries) {
  EXPECT_TRUE(AllowAll().IsInPolicy("1.2.3.4"));
  EXPECT_TRUE(AllowAll().IsInPolicy("registry.example"));
  EXPECT_FALSE(AllowAll().IsInPolicy("::1"));
  EXPECT_FALSE(DenyAll().IsInPolicy("registry.example"));
  // Filling only the text leaves Type at Unparsed, which both the address search and the name
  // search skip.
  Access unparsed{{Value{"10.0.0.0/8"}, Value{"registry.example"}}};
  EXPECT_FALSE(unparsed.IsInPolicy("10.0.0.1"));
  EXPECT_FALSE(unparsed.IsInPolicy("registry.example"));
}

TEST(ParseValue, KindsAndDescriptions) {
  // Text that fails as a CIDR, such as one with /33, falls back to a name instead of giving an
  // error.
  struct Case {
    std::string text, description;
    T type;
  } cases[] = {
      {"10.1.2.3/8", "IPv4 10.0.0.0/8", IPv4},
      {"fd00::1/8", "IPv6 fd00::/8", IPv6},
      {"::ffff:10.0.0.0/104", "IPv4 10.0.0.0/8", IPv4},
      {"registry.example", "DNS registry.example.", DNSName},
      {"Registry.Example.", "DNS Registry.Example.", DNSName},
      {"", "DNS .", DNSName},
      {"10.0.0.1", "DNS 10.0.0.1.", DNSName},
      {"10.0.0.0/33", "DNS 10.0.0.0/33.", DNSName},
  };
  for (const auto& c : cases) {
    auto v = ParseValue(c.text);
    EXPECT_EQ(v.Type, c.type) << c.text;
    EXPECT_EQ(v.String(), c.description) << c.text;
    EXPECT_EQ(v.Value, c.text);
  }
  EXPECT_EQ(Value{"x"}.String(), "unknown Value x");
}

TEST(Equal, IgnoresOrderRepeatsDotsAndHostBitsNotCase) {
  EXPECT_TRUE(List({"a.example", "10.1.0.0/16"}).Equal(List({"10.1.5.0/16", "a.example.", "a.example"})));
  EXPECT_FALSE(List({"a.example"}).Equal(List({"A.example"})));
  EXPECT_FALSE(List({"a.example"}).Equal(List({"a.example", "b.example"})));
}

TEST(JSON, EntryAndPolicyReading) {
  struct Case {
    std::string json, error;
  } entries[] = {
      {R"({})", "expected value in Allow"},
      {R"({"value": 5})", "value must be of type string"},
      {R"({"value": null})", "value must be of type string"},
      {R"("registry.example")", "*"},
      {R"([])", "*"},
  };
  for (const auto& c : entries) {
    Value v = ParseValue("kept.example");
    auto err = v.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    // "*" accepts any message: those inputs are no JSON object, and the wording of that error is
    // not fixed here.
    if (c.error != "*") {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(v.Value, "kept.example") << "target changed by " << c.json;
  }
  Value v;
  // A member written "Value" is accepted for "value", and the unknown "key" is ignored.
  ASSERT_FALSE(v.UnmarshalJSON(R"({"key": "k", "Value": "10.0.0.0/8"})"));
  EXPECT_EQ(v.String(), "IPv4 10.0.0.0/8");

  // Taken before the read, so before + 12 h is a lower bound for the default deadline; the 2020
  // date in the input would fall below it.
  auto before = base::Now();
  Download d;
  ASSERT_FALSE(d.UnmarshalJSON(R"({"enabled": true, "allowed": [{"value": "registry.example"}, {"value": "10.0.0.0/8"}],
      "refresh_after": "2020-01-01T00:00:00Z", "refresh_grace_period_interval": 5})"));
  EXPECT_TRUE(d.Enabled);
  EXPECT_TRUE(d.IsInPolicy("registry.example"));
  EXPECT_TRUE(d.IsInPolicy("10.2.3.4"));
  ASSERT_TRUE(d.Times.RefreshAfter.t);
  EXPECT_GE(*d.Times.RefreshAfter.t, before + std::chrono::hours(12));
  EXPECT_EQ(d.Times.RefreshGracePeriodInterval, std::chrono::hours(1));

  // One bad document for each reading pass: an entry without a value, an enabled of the wrong type
  // and a time of the wrong type. Equal compares only the allow list, hence the separate check of
  // Enabled.
  Download kept = d;
  EXPECT_TRUE(d.UnmarshalJSON(R"({"enabled": true, "allowed": [{}]})"));
  EXPECT_TRUE(d.UnmarshalJSON(R"({"enabled": "yes"})"));
  EXPECT_TRUE(d.UnmarshalJSON(R"({"enabled": true, "refresh_after": 3})"));
  EXPECT_TRUE(d.Equal(kept));
  EXPECT_TRUE(d.Enabled);
}

TEST(Times, ZeroDefaultsAndStatusTexts) {
  EXPECT_TRUE(Times{}.IsZero());
  EXPECT_FALSE(DefaultTimes().IsZero());
  auto now = base::Now();
  Download d{true, DefaultTimes(now), {}};
  auto times = d.Times.String();
  EXPECT_EQ(d.String(now), "enabled, times: " + times);
  EXPECT_EQ(d.String(now + std::chrono::hours(13)), "enabled, refresh due,  " + times);
  // Exactly 24 h is not yet past the grace end, because the comparison is strict; 25 h is.
  EXPECT_EQ(d.String(now + std::chrono::hours(24)), "enabled, refresh due,  " + times);
  EXPECT_EQ(d.String(now + std::chrono::hours(25)), "enabled, grace period ended, " + times);
  d.Enabled = false;
  EXPECT_EQ(d.String(now + std::chrono::hours(25)), "disabled, times: " + times);
  EXPECT_NE(times.find("grace interval 1h0m0s"), std::string::npos) << times;
}

}  // namespace
}  // namespace norvak::registryaccesstypes
