/*
 * Checks reference parsing and formatting through tables of input and expected text. One test
 * covers normalising, the familiar form and the error messages, one the acceptance of bare image
 * IDs, and one the default tag. The tests share kHex, which serves as an image ID and as the hex
 * part of a sha256 digest.
 */
#include "engineclient/reference/reference.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::reference {
namespace {

const std::string kHex(64, 'a');

TEST(Reference, ParseNormalizedNamed) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result; empty: an error is wanted
    std::string familiar;
    std::string err;  // expected error text when want is empty
  };
  // The empty input fails with the general message because "norvak.io/library/" is what reaches
  // the grammar. The 66-digit digest passes the grammar's minimum of 32 and fails on length. The
  // last name counts 262 characters with its registry: 12 for "norvak.io/x/" and 250 more.
  const Case cases[] = {
      {"alpine", "norvak.io/library/alpine", "alpine", ""},
      {"alpine:3.20", "norvak.io/library/alpine:3.20", "alpine", ""},
      {"user/app", "norvak.io/user/app", "user/app", ""},
      {"index.norvak.io/library/alpine", "norvak.io/library/alpine", "alpine", ""},
      {"norvak.io/library/a/b", "norvak.io/library/a/b", "library/a/b", ""},
      {"localhost/busybox:latest", "localhost/busybox:latest", "localhost/busybox", ""},
      {"localhost:5000/x/y:1", "localhost:5000/x/y:1", "localhost:5000/x/y", ""},
      {"[::1]:5000/app", "[::1]:5000/app", "[::1]:5000/app", ""},
      {"Registry.Example/app", "Registry.Example/app", "Registry.Example/app", ""},
      {"alpine@sha256:" + kHex, "norvak.io/library/alpine@sha256:" + kHex, "alpine", ""},
      {"alpine:1@sha256:" + kHex, "norvak.io/library/alpine:1@sha256:" + kHex, "alpine", ""},
      {"Foo", "", "", "invalid reference format: repository name (library/Foo) must be lowercase"},
      {"example.com/Foo:1", "", "", "invalid reference format: repository name (Foo) must be lowercase"},
      {kHex, "", "", "invalid repository name (" + kHex + "), cannot specify 64-byte hexadecimal strings"},
      {"", "", "", "invalid reference format"},
      {"a b", "", "", "invalid reference format"},
      {"alpine:", "", "", "invalid reference format"},
      {"alpine@sha256:abc", "", "", "invalid reference format"},
      {"alpine@sha256:" + kHex + "00", "", "", "invalid checksum digest length"},
      {"x/" + std::string(250, 'a'), "", "", "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalizedNamed(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      // Matching a part of the message lets a case give just the tail of a long text.
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.in << ": " << r.error().Message();
      continue;
    }
    // ASSERT leaves the test at the first failure, so r is not dereferenced when it holds an
    // error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.want) << c.in;
    EXPECT_EQ(FamiliarName(*r), c.familiar) << c.in;
  }
}

TEST(Reference, AnyReferenceAcceptsImageIDs) {
  // Both spellings of the ID must give the same digest-only reference.
  for (const std::string& in : {kHex, "sha256:" + kHex}) {
    auto r = ParseAnyReference(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r->HasName());
    EXPECT_EQ(r->String(), "sha256:" + kHex);
  }
  auto named = ParseAnyReference("busybox:1");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->String(), "norvak.io/library/busybox:1");
  // A text that is no image ID still goes through the lower-case rule.
  EXPECT_FALSE(ParseAnyReference("Busybox").ok());
}

TEST(Reference, TagNameOnlyAddsTheDefaultTagOnlyToBareNames) {
  struct Case {
    std::string in, want;
  };
  // An existing tag or digest must keep the default tag away.
  const Case cases[] = {
      {"alpine", "norvak.io/library/alpine:latest"},
      {"alpine:3", "norvak.io/library/alpine:3"},
      {"alpine@sha256:" + kHex, "norvak.io/library/alpine@sha256:" + kHex},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalizedNamed(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(TagNameOnly(*r).String(), c.want);
  }
}

}  // namespace
}  // namespace norvak::engineclient::reference
