/*
 * Checks that two sessions made in a row differ and that both identifiers have the UUID text
 * shape.
 */
#include "common/cmd/corehost/internal/session/session.h"

#include <gtest/gtest.h>

namespace norvak::corehost::session {
namespace {

TEST(SessionTest, EachSessionHasItsOwnVersion4Identifier) {
  const Session a = New(), b = New();
  EXPECT_NE(a.ID(), b.ID());
  for (const auto& id : {a.ID(), b.ID()}) {
    ASSERT_EQ(id.size(), 36u) << id;
    // Version nibble 4 and the RFC 4122 variant.
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, so 0xff becomes 0xbf and this digit is 8 to b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace norvak::corehost::session
