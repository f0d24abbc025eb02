/*
 * Checks the cache validator, the cache comparison and the digest lookup on small hand-built
 * caches. Entry builds one record, by default with a modification time of one second, so that a
 * test spells out only the fields it cares about. Validation errors are matched by their exact
 * text, and an error that converts to false stands for success.
 */
#include "sync/pkg/synchronization/core/cache.h"

#include <gtest/gtest.h>

namespace norvak::sync::core {
namespace {

CacheEntry Entry(std::string digest, int64_t seconds = 1, int32_t nanos = 0) {
  CacheEntry e;
  e.mutable_modificationtime()->set_seconds(seconds);
  e.mutable_modificationtime()->set_nanos(nanos);
  e.set_digest(digest);
  return e;
}

TEST(Caches, Validity) {
  Cache c;
  EXPECT_FALSE(EnsureValid(&c));
  EXPECT_EQ(EnsureValid(nullptr).Message(), "nil cache");
  (*c.mutable_entries())["a"] = CacheEntry();
  EXPECT_EQ(EnsureValid(&c).Message(), "cache entry with nil modification time detected");
  (*c.mutable_entries())["a"] = Entry("", 1, 1000000000);
  // Nanos must stay below one full second, so 1000000000 is the first value past the range.
  EXPECT_EQ(EnsureValid(&c).Message(), "cache entry modification time invalid: timestamp has out-of-range nanos");
  (*c.mutable_entries())["a"] = Entry("", 253402300800);
  // 253402300800 is midnight at the start of the year 10000, one second past the last accepted
  // time.
  EXPECT_EQ(EnsureValid(&c).Message(), "cache entry modification time invalid: timestamp after 9999-12-31");
}

TEST(Caches, Equality) {
  Cache a, b;
  (*a.mutable_entries())["x"] = Entry(std::string(20, 'd'));
  b = a;
  // Two null caches are not equal, though a cache equals itself.
  EXPECT_FALSE(Equal(nullptr, nullptr));
  EXPECT_TRUE(Equal(&a, &a));
  EXPECT_TRUE(Equal(&a, &b));
  (*b.mutable_entries())["x"].set_fileid(9);
  EXPECT_FALSE(Equal(&a, &b));
}

TEST(Caches, ReverseLookup) {
  Cache empty;
  auto m = GenerateReverseLookupMap(empty);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Length(), 0u);
  EXPECT_FALSE(m->Lookup(std::string(16, 'x')).second);

  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string err;
    size_t length;
  };
  for (const auto& c : std::vector<Case>{
           {{{"a", std::string(32, 'a')}, {"b", std::string(32, 'b')}}, "", 2},
           {{{"a", std::string(32, 'a')}, {"b", std::string(32, 'a')}}, "", 1},
           {{{"a", std::string(32, 'a')}, {"b", std::string(20, 'b')}}, "inconsistent digest sizes", 0},
           {{{"a", std::string(64, 'a')}}, "unsupported digest size", 0},
           {{{"a", ""}}, "unsupported digest size", 0},
       }) {
    Cache cache;
    for (const auto& [p, d] : c.entries) (*cache.mutable_entries())[p] = Entry(d);
    auto map = GenerateReverseLookupMap(cache);
    EXPECT_EQ(map.ok() ? "" : map.error().Message(), c.err);
    if (map.ok()) {
      EXPECT_EQ(map->Length(), c.length);
    }
  }
  // The stored digest is ten characters followed by six zero bytes, 16 in all, so the ten
  // characters alone must find it.
  Cache shortKeys;
  std::string digest(16, '\0');
  digest.replace(0, 10, "0123456789");
  (*shortKeys.mutable_entries())["p"] = Entry(digest);
  auto map = GenerateReverseLookupMap(shortKeys);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->Lookup("0123456789"), std::make_pair(std::string("p"), true));  // padded with zeros
}

}  // namespace
}  // namespace norvak::sync::core
