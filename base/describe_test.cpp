/*
 * Checks tag parsing, tag table lookup and field visiting on small described records. The records
 * differ in where their tags come from: a base, a derived type with its own table, a type with
 * none, and a nested type.
 */
#include "base/describe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

struct TagBase {
  int Id = 1;
};
BOOST_DESCRIBE_STRUCT(TagBase, (), (Id))
NORVAK_TAGS(TagBase, {"Id", R"(json:"id,omitempty" yaml:"ident")"})

struct TagDerived : TagBase {
  std::string Name = "n";
  bool On = true;
};
// On has no entry on purpose, so that the visiting test meets a field without a tag.
BOOST_DESCRIBE_STRUCT(TagDerived, (TagBase), (Name, On))
NORVAK_TAGS(TagDerived, {"Name", R"(json:"name")"})

struct Untagged {
  int A = 0;
};
// With no table declared, lookup ends in the fallback that returns an empty span.
BOOST_DESCRIBE_STRUCT(Untagged, (), (A))

struct Holder {
  struct Nested {
    int X = 0;
    BOOST_DESCRIBE_CLASS(Nested, (), (X), (), ())
    NORVAK_NESTED_TAGS(Nested, {"X", R"(json:"x")"})
  };
};

TEST(StructTag, LookupFollowsGoRules) {
  struct Case {
    std::string_view tag, key;
    std::optional<std::string_view> want;
  };
  // An empty value and an absent key are different results: the first gives "", the second
  // nullopt.
  const Case cases[] = {
      {R"(json:"a,omitempty" yaml:"b")", "json", "a,omitempty"},
      {R"(json:"a,omitempty" yaml:"b")", "yaml", "b"},
      {R"(json:"a")", "yaml", std::nullopt},
      {R"(json:"")", "json", ""},
      {R"(  json:"a"   yaml:"b"  )", "yaml", "b"},
      // Parsing stops at the first malformed pair, as reflect does.
      {R"(json:a yaml:"b")", "yaml", std::nullopt},
      {R"(json:"a" yaml "b")", "yaml", std::nullopt},
      {R"(json:"a\"b" x:"y")", "x", "y"},
      {"", "json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StructTag{c.tag}.Lookup(c.key), c.want) << c.tag << " / " << c.key;
  }
}

TEST(Describe, TagOfFindsOnlyTheTypesOwnTable) {
  EXPECT_EQ(TagOf<TagBase>("Id", "json"), "id,omitempty");
  EXPECT_EQ(TagOf<TagBase>("Id", "yaml"), "ident");
  EXPECT_EQ(TagOf<TagDerived>("Name", "json"), "name");
  // The derived record's table does not fall back to the base's.
  EXPECT_EQ(TagOf<TagDerived>("Id", "json"), std::nullopt);
  EXPECT_EQ(TagOf<Untagged>("A", "json"), std::nullopt);
  // The nested type's table is a friend function, found through the TagKey argument.
  EXPECT_EQ(TagOf<Holder::Nested>("X", "json"), "x");
  static_assert(IsDescribed<TagDerived>);
  static_assert(IsDescribed<Holder::Nested>);
  static_assert(!IsDescribed<int>);
  static_assert(!IsDescribed<std::string>);
}

TEST(Describe, ForEachFieldVisitsBasesFirstWithTagsAndReferences) {
  TagDerived d;
  std::vector<std::string> seen;
  ForEachField(d, [&](std::string_view name, StructTag tag, auto& value) {
    seen.push_back(std::string(name) + "=" + std::string(tag.Get("json")));
    using V = std::remove_reference_t<decltype(value)>;
    // The lambda is instantiated for int, string and bool, so the assignment must be discarded at
    // compile time for the others. Only Id is an int.
    if constexpr (std::is_same_v<V, int>) value = 42;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Id=id,omitempty", "Name=name", "On="}));
  // Shows that the callback got a reference to the member and not a copy.
  EXPECT_EQ(d.Id, 42);

  const TagDerived& cd = d;
  int count = 0;
  ForEachField(cd, [&](std::string_view, StructTag, auto& value) {
    // The const of the record must reach each value, including the one inherited from the base.
    static_assert(std::is_const_v<std::remove_reference_t<decltype(value)>>);
    count++;
  });
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace norvak::base
