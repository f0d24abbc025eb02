/*
 * Checks the digesters against known hex digests and the algorithm helpers against good, bad and
 * out-of-schema values. The digest cases go through FactoryOf, as other callers would, and then
 * the XXH128 hasher is used directly for its two-word sum and its reset. The second test switches
 * the process-wide side to reach the unsupported XXH128 paths.
 */
#include "sync/pkg/synchronization/hashing/hashing.h"

#include <gtest/gtest.h>

#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::hashing {
namespace {

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so 0xAB gives index 10, 'a', then index 11, 'b'.
  for (uint8_t b : v) s += {d[b >> 4], d[b & 15]};
  return s;
}

TEST(Digests, KnownValues) {
  struct Case {
    Algorithm a;
    std::string input, want;
  };
  for (const auto& c : std::vector<Case>{
           {AlgorithmSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
           {AlgorithmSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
           {AlgorithmSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           // XXH3-128 of the empty input, canonical (high half first).
           {AlgorithmXXH128, "", "99aa06d3014798d86001c324468d497f"},
       }) {
    // The XXH128 case needs the current side to be the agent, otherwise FactoryOf panics.
    auto h = FactoryOf(c.a)();
    h->Write(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    EXPECT_EQ(Hex(h->Sum()), c.want) << MarshalText(c.a);
    EXPECT_EQ(Hex(h->Sum()), c.want) << "Sum must not reset";
    // A byte already in the vector shows that Sum appends: 0xAB must still lead the digest.
    std::vector<uint8_t> prefixed = {0xAB};
    h->Sum(prefixed);
    EXPECT_EQ(Hex(prefixed), "ab" + c.want);
  }
  auto x = xxh128::New();
  x->WriteString("abc");
  auto [high, low] = x->Sum128();
  auto sum = x->Sum();
  // With the high half first, byte 0 is the top byte of high and byte 15 the lowest byte of low.
  EXPECT_EQ(sum[0], high >> 56);
  EXPECT_EQ(sum[15], low & 0xff);
  EXPECT_EQ(x->BlockSize(), 64u);
  x->Reset();
  EXPECT_EQ(Hex(x->Sum()), "99aa06d3014798d86001c324468d497f");
}

TEST(Algorithms, TextAndSupport) {
  for (std::string bad : {"", "SHA1", "Sha256", " sha1", "default"}) {
    // Starts from a real algorithm so that the check below can show that a failed parse leaves the
    // value alone.
    Algorithm a = AlgorithmSHA1;
    EXPECT_EQ(UnmarshalText(bad, a).Message(), "unknown hashing algorithm specification: " + bad);
    EXPECT_EQ(a, AlgorithmSHA1);
  }
  EXPECT_EQ(MarshalText(static_cast<Algorithm>(7)), "unknown");
  EXPECT_EQ(Description(static_cast<Algorithm>(7)), "Unknown");
  EXPECT_EQ(String(AlgorithmSHA1), "AlgorithmSHA1");
  EXPECT_EQ(String(static_cast<Algorithm>(7)), "7");
  EXPECT_EQ(SupportStatus(AlgorithmXXH128), AlgorithmSupportStatusSupported);
  EXPECT_EQ(SupportStatus(static_cast<Algorithm>(4)), AlgorithmSupportStatusUnsupported);
  syncwright::SetSide(syncwright::Side::Host);
  EXPECT_EQ(SupportStatus(AlgorithmXXH128), AlgorithmSupportStatusUnsupported);
  EXPECT_THROW(FactoryOf(AlgorithmXXH128), base::Panic);
  // Puts the agent side back for whatever runs later in this process. The default panics on either
  // side, so the last check does not depend on it.
  syncwright::SetSide(syncwright::Side::Agent);
  EXPECT_THROW(FactoryOf(AlgorithmDefault), base::Panic);
}

}  // namespace
}  // namespace norvak::sync::hashing
