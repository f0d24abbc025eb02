/*
 * Checks ParseURL against a table of addresses, then the two conversions that a ParsedURL offers.
 * The first test compares whole ParsedURL values, and PrintTo gives gtest a readable form of both
 * when a row fails. The second passes ParseURL's results on to IntoSSHURL, so it depends on
 * parsing as well as on conversion. The third builds its value by hand and tests Escaped without
 * the parser.
 */
#include "worktable/pkg/urlparser/urlparser.h"

#include <gtest/gtest.h>

namespace norvak::worktable::urlparser {

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// ParsedURL and outside the unnamed one below.
void PrintTo(const ParsedURL& p, std::ostream* os);
void PrintTo(const ParsedURL& p, std::ostream* os) {
  *os << "{RepoURL=" << p.RepoURL << " Name=" << p.Name << " GitRef=" << p.GitRef << " SubDir=" << p.SubDir
      << " PR=" << p.PR << "}";
}

namespace {

TEST(ParseURLTest, EveryAddressFormGivesItsCloneAddressReferenceFolderAndPullRequest) {
  // Each want follows the field order RepoURL, Name, GitRef, SubDir, PR, and trailing fields that
  // a row leaves out stay empty. The pull request rows therefore need two empty strings to reach
  // the fifth field.
  struct {
    const char* in;
    ParsedURL want;
  } cases[] = {
      // SCP-style and URL-style SSH addresses.
      {"git@host:team/app.git", {"ssh://git@host/team/app.git", "app-s"}},
      {"git@host:team/app.git@v2", {"ssh://git@host/team/app.git", "app-s", "v2"}},
      {"  git@host:team/app.git/ ", {"ssh://git@host/team/app.git", "app-s"}},
      {"ssh://git@host:2222/owner/repo", {"ssh://git@host:2222/owner/repo", "repo-s"}},
      {"ssh://git@host/owner/repo.git@main", {"ssh://git@host/owner/repo.git", "repo-s", "main"}},
      {"SSH://git@host/owner/repo", {"ssh://git@host/owner/repo", "repo-s"}},
      // Without a user part the "@" and what follows stay in the address.
      {"ssh://host/owner/repo@main", {"ssh://host/owner/repo@main", "repo@main-s"}},
      // Browser addresses of a branch, a folder and a pull request.
      {"https://host/team/app/tree/main/services/api", {"https://host/team/app", "app-s", "main", "services/api"}},
      {"https://host/team/app/-/tree/dev", {"https://host/team/app", "app-s", "dev"}},
      {"https://host/team/app/src/dev", {"https://host/team/app", "app-s", "dev"}},
      {"https://host/team/app/pull/17", {"https://host/team/app", "app-s", "", "", "17"}},
      {"https://host/team/app/pull/42/files", {"https://host/team/app", "app-s", "", "", "42/files"}},
      {"https://host/team/my%20app.git@feature", {"https://host/team/my%20app.git", "my app-s", "feature"}},
      {"http://host/o/r.git/", {"http://host/o/r.git", "r-s"}},
      // A user part is no reference, and schemes have no case.
      {"https://user@host/o/r", {"https://user@host/o/r", "r-s"}},
      {"https://user@host/o/r@main", {"https://user@host/o/r", "r-s", "main"}},
      {"HTTPS://host/o/r", {"https://host/o/r", "r-s"}},
      // Paths on the default hosting service.
      {"team/app", {"https://github.com/team/app", "app-s"}},
      {"team/app/", {"https://github.com/team/app/", "-s"}},
      {"team/app@dev", {"https://github.com/team/app", "app-s", "dev"}},
      // The service whose addresses carry a project and "_git".
      {"https://org@dev.azure.com/org/project/_git/repo", {"https://org@dev.azure.com/org/project/_git/repo", "repo-s"}},
      {"https://org@dev.azure.com/org/project/_git/repo@main",
       {"https://org@dev.azure.com/org/project/_git/repo", "repo-s", "main"}},
      {"https://org@dev.azure.com/org/my project/_git/my repo",
       {"https://org@dev.azure.com/org/my%20project/_git/my%20repo", "my repo-s"}},
      {"https://org@dev.azure.com/org/project/repo", {"", "-s"}},
  };
  // The second argument comes back at the end of Name: my%20app.git with "s" gives "my app-s", the
  // last path part decoded and without .git, then a dash and the suffix.
  for (const auto& c : cases) EXPECT_EQ(ParseURL(c.in, "s"), c.want) << c.in;
}

TEST(ParseURLTest, HTTPAddressesTurnIntoTheirSSHForm) {
  struct {
    const char* in;
    bool http;
    const char* ssh;
  } cases[] = {
      {"https://host/owner/repo", true, "ssh://git@host/owner/repo"},
      {"http://host:8080/owner/repo.git", true, "ssh://git@host:8080/owner/repo.git"},
      {"https://user@host/owner/repo", true, "ssh://git@host/owner/repo"},
      {"git@host:owner/repo", false, "ssh://git@host/owner/repo"},
  };
  for (const auto& c : cases) {
    ParsedURL p = ParseURL(c.in, "s");
    // None of these inputs carries a reference, so one is set by hand to show that the conversion
    // keeps it.
    p.GitRef = "ref";
    EXPECT_EQ(p.IsHTTPURL(), c.http) << c.in;
    // An HTTP address gets git as its user, in place of one it had, and keeps its port; the last
    // row is in SSH form already and has to come through unchanged.
    ParsedURL ssh = p.IntoSSHURL();
    EXPECT_EQ(ssh.RepoURL, c.ssh) << c.in;
    EXPECT_EQ(ssh.GitRef, "ref");
    EXPECT_EQ(ssh.Name, p.Name);
  }
}

TEST(ParseURLTest, EscapedQuotesTheAddressReferenceAndFolder) {
  // SubDir is empty here and has to stay empty, not turn into a pair of quotes, while Name and PR
  // pass through as they are.
  ParsedURL p{"https://h/o/r\"x", "n", "main", "", "3"};
  EXPECT_EQ(p.Escaped(), (ParsedURL{"\"https://h/o/r\\\"x\"", "n", "\"main\"", "", "3"}));
}

}  // namespace
}  // namespace norvak::worktable::urlparser
