/*
 * Pins down which addresses the parsers accept and what they make of them. The first test runs a
 * table through ParseGitRef and compares either the exact error text or each field of the result.
 * The second looks at what ParseURL and ParseSCPStyleURL return beneath it, the fragment split and
 * the printed form included.
 */
#include "buildengine/util/gitutil/gitutil.h"

#include <gtest/gtest.h>

namespace norvak::buildengine::util::gitutil {
namespace {

TEST(ParseGitRef, Addresses) {
  struct Case {
    std::string ref;
    std::string err;  // empty: accepted
    GitRef want;
  };
  // The values of want follow the field order of GitRef: Remote, ShortName, Commit, SubDir,
  // IndistinguishableFromLocal, UnencryptedTCP. A new field in the middle of that struct would
  // shift them. Rejected addresses leave want empty, as it is not looked at.
  const Case cases[] = {
      {"https://example.com/org/repo.git#v1.0:docs", "",
       {"https://example.com/org/repo.git", "repo", "v1.0", "docs", false, false}},
      {"https://example.com/org/repo#v1.0", "invalid argument", {}},
      {"git://example.com/org/repo", "", {"git://example.com/org/repo", "repo", "", "", false, true}},
      {"ssh://git@example.com:2222/org/repo", "", {"ssh://git@example.com:2222/org/repo", "repo", "", "", false, false}},
      {"http://example.com/repo.git#main", "", {"http://example.com/repo.git", "repo", "main", "", false, true}},
      {"HTTPS://Example.com/a/b.git", "", {"https://Example.com/a/b.git", "b", "", "", false, false}},
      {"ftp://example.com/repo.git", "ftp: invalid protocol", {}},
      {"git@example.com:org/repo.git#main", "", {"git@example.com:org/repo.git", "repo", "main", "", false, false}},
      {"git@example.com:repo.git", "", {"git@example.com:repo.git", "git@example.com:repo", "", "", false, false}},
      {"git@example.com:org/repo.git#a#b", "", {"git@example.com:org/repo.git", "repo", "a#b", "", false, false}},
      {"github.com/org/repo", "", {"github.com/org/repo", "repo", "", "", true, false}},
      {"github.com/org/repo#ref", "", {"github.com/org/repo%23ref", "repo%23ref", "", "", true, false}},
      {"./dir", "invalid argument", {}},
      {"../dir", "invalid argument", {}},
      {"dir", "unknown protocol", {}},
      {"/abs/dir", "unknown protocol", {}},
      {"user@host", "unknown protocol", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseGitRef(c.ref);
    if (!c.err.empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets them
      // go on. Each prints the address to tell the rows apart.
      ASSERT_FALSE(got.ok()) << c.ref;
      EXPECT_EQ(got.error().Message(), c.err) << c.ref;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(got->Remote, c.want.Remote) << c.ref;
    EXPECT_EQ(got->ShortName, c.want.ShortName) << c.ref;
    EXPECT_EQ(got->Commit, c.want.Commit) << c.ref;
    EXPECT_EQ(got->SubDir, c.want.SubDir) << c.ref;
    EXPECT_EQ(got->IndistinguishableFromLocal, c.want.IndistinguishableFromLocal) << c.ref;
    EXPECT_EQ(got->UnencryptedTCP, c.want.UnencryptedTCP) << c.ref;
  }
}

TEST(ParseURL, SchemesAndSCPStyle) {
  auto u = ParseURL("git@example.com:org/repo.git#main:sub");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Scheme, "ssh");
  // Asserted before the dereference below, since User is optional.
  ASSERT_TRUE(u->User);
  EXPECT_EQ(u->User->username, "git");
  EXPECT_EQ(u->Host, "example.com");
  EXPECT_EQ(u->Path, "org/repo.git");
  ASSERT_TRUE(u->Fragment);
  EXPECT_EQ(u->Fragment->Ref, "main");
  EXPECT_EQ(u->Fragment->Subdir, "sub");
  // No "#" must leave the optional unset, not hold an empty Ref.
  EXPECT_FALSE(ParseURL("https://example.com/x.git")->Fragment);
  EXPECT_EQ(ParseSCPStyleURL("no scp").error().Message(), "invalid scp-style url");
  // The line break keeps the pattern from reaching the end of the text.
  EXPECT_EQ(ParseSCPStyleURL("git@host:path\nmore").error().Message(), "invalid scp-style url");
  // Printing restores the "#" that parsing took off.
  EXPECT_EQ(ParseSCPStyleURL("git@host:p#f")->String(), "git@host:p#f");
}

}  // namespace
}  // namespace norvak::buildengine::util::gitutil
