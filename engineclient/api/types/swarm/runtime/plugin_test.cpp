#include "engineclient/api/types/swarm/runtime/plugin.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "base/json.h"
#include "engineclient/protowire/codec.h"

namespace norvak::engineclient::api::types::swarm::runtime {
namespace {

using namespace std::string_literals;

PluginPrivilege Priv(std::string name, std::string desc, std::vector<std::string> value) {
  PluginPrivilege p;
  p.Name = std::move(name);
  p.Description = std::move(desc);
  p.Value = std::move(value);
  return p;
}

TEST(PluginSpecWire, GoldenBytes) {
  PluginSpec full;
  full.Name = "n";
  full.Remote = "r";
  full.Privileges = {Priv("a", "d", {"x", "y"}), Priv("", "", {})};
  full.Disabled = true;
  full.Env = {"E=1", ""};
  PluginSpec long_name;
  long_name.Name = std::string(200, 'a');
  struct Case {
    std::string name;
    PluginSpec spec;
    std::string bytes;
  } cases[] = {
      {"empty", PluginSpec{}, ""},
      {"all fields in field order, empty env entry kept, empty privilege kept", full,
       "\x0a\x01n\x12\x01r\x1a\x0c\x0a\x01" "a\x12\x01" "d\x1a\x01x\x1a\x01y\x1a\x00\x20\x01\x2a\x03" "E=1\x2a\x00"s},
      {"two-byte length varint", long_name, "\x0a\xc8\x01"s + std::string(200, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.spec.Size(), c.bytes.size());
    EXPECT_EQ(c.spec.Marshal(), c.bytes);
    std::string buf(c.bytes.size() + 5, '#');
    EXPECT_EQ(c.spec.MarshalTo(buf), c.bytes.size());
    EXPECT_EQ(buf.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(buf.substr(c.bytes.size()), "#####");
    EXPECT_EQ(c.spec.MarshalToSizedBuffer(buf), c.bytes.size());
    EXPECT_EQ(buf.substr(5), c.bytes);
    PluginSpec back;
    ASSERT_FALSE(back.Unmarshal(c.bytes)) << c.name;
    EXPECT_EQ(back, c.spec);
  }
}

TEST(PluginSpecWire, DecodeAccepts) {
  struct Case {
    std::string name;
    std::string bytes;
    PluginSpec want;
  };
  PluginSpec disabled;
  disabled.Disabled = true;
  PluginSpec second_name;
  second_name.Name = "b";
  second_name.Env = {"x", "y"};
  PluginSpec named;
  named.Name = "n";
  PluginSpec group_skipped;
  group_skipped.Remote = "r";
  const Case cases[] = {
      {"disabled as varint 2", "\x20\x02", disabled},
      {"later name wins, env appends", "\x0a\x01" "a\x2a\x01x\x0a\x01" "b\x2a\x01y", second_name},
      {"unknown varint field 9 dropped", "\x48\x96\x01\x0a\x01n", named},
      {"unknown fixed64 and fixed32 dropped", "\x31" "12345678\x3d" "1234\x0a\x01n", named},
      {"unknown nested group skipped", "\x4b\x53\x08\x01\x54\x4c\x12\x01r", group_skipped},
  };
  for (const Case& c : cases) {
    PluginSpec got;
    base::Error err = got.Unmarshal(c.bytes);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PluginSpecWire, DecodeErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"\x00"s, "proto: PluginSpec: illegal tag 0 (wire type 0)"},
      {"\x02\x00"s, "proto: PluginSpec: illegal tag 0 (wire type 2)"},
      {"\x0c", "proto: PluginSpec: wiretype end group for non-group"},
      {"\x1a\x02\x04\x00"s, "proto: PluginPrivilege: wiretype end group for non-group"},
      {"\x1a\x01\x00"s, "proto: PluginPrivilege: illegal tag 0 (wire type 0)"},
      {"\x08\x01", "proto: wrong wireType = 0 for field Name"},
      {"\x22\x00"s, "proto: wrong wireType = 2 for field Disabled"},
      {"\x1a\x02\x10\x01", "proto: wrong wireType = 0 for field Description"},
      {"\x4e", "proto: illegal wireType 6"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "proto: integer overflow"},
      {"\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "proto: negative length found during unmarshaling"},
      {"\x80", "unexpected EOF"},
      {"\x0a", "unexpected EOF"},
      {"\x0a\x05" "abc", "unexpected EOF"},
      {"\x1a\x05\x0a\x01" "a", "unexpected EOF"},
      {"\x1a\x03\x0a\x05" "a", "unexpected EOF"},
      {"\x4b\x08\x01", "unexpected EOF"},
      {"\x49" "1234", "unexpected EOF"},
      {"\x4a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "proto: negative length found during unmarshaling"},
  };
  for (const Case& c : cases) {
    PluginSpec got;
    base::Error err = got.Unmarshal(c.bytes);
    EXPECT_EQ(err.Message(), c.error) << testing::PrintToString(c.bytes);
  }
}

TEST(PluginSpecWire, UnmarshalKeepsExistingValues) {
  PluginSpec spec;
  spec.Name = "kept";
  spec.Env = {"A=1"};
  ASSERT_FALSE(spec.Unmarshal("\x2a\x03" "B=2\x12\x01r"));
  EXPECT_EQ(spec.Name, "kept");
  EXPECT_EQ(spec.Remote, "r");
  EXPECT_EQ(spec.Env, (std::vector<std::string>{"A=1", "B=2"}));
  spec.Reset();
  EXPECT_EQ(spec, PluginSpec{});
}

TEST(PluginSpecWire, SkipRules) {
  size_t n = 0;
  EXPECT_EQ(protowire::Skip("\x0c", n), protowire::ErrUnexpectedEndOfGroup);
  EXPECT_FALSE(protowire::Skip("\x0b\x08\x01\x0c\x0a", n));
  EXPECT_EQ(n, 4u);
}

TEST(PluginSpecWire, DescriptorTextAndJSON) {
  EXPECT_EQ(PluginSpec::Descriptor()->full_name(), "PluginSpec");
  EXPECT_EQ(PluginSpec::Descriptor()->index(), 0);
  EXPECT_EQ(PluginPrivilege::Descriptor()->index(), 1);
  EXPECT_EQ(PluginSpec::Descriptor()->file()->name(), "plugin.proto");
  PluginSpec spec;
  spec.Name = "n";
  spec.Privileges = {Priv("p", "", {"v"})};
  EXPECT_EQ(spec.String(), R"(name: "n" privileges { name: "p" value: "v" })");
  EXPECT_EQ(*base::json::Marshal(spec), R"({"name":"n","privileges":[{"name":"p","value":["v"]}]})");
}

}  // namespace
}  // namespace norvak::engineclient::api::types::swarm::runtime
