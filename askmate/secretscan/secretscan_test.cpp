#include "askmate/secretscan/secretscan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace norvak::askmate::secretscan {
namespace {

// Random-looking but made-up values of the shape each service gives out.
const std::string kAlnum36 = "R4nd0mT0k3nV4lu3Xq9Zp2Lm8Kc7Wb5Yh1Dg";  // 36 characters

std::set<std::string> rulesIn(std::string_view content) {
  std::set<std::string> ids;
  for (const auto& f : Scanner::Default().Scan("file", content)) ids.insert(f.RuleID);
  return ids;
}

TEST(ScannerTest, FindsCredentialsOfEachKind) {
  struct Case {
    std::string content;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"[default]\naws_access_key_id = AKIAQ4J2Z7W3X5Y6V7U2\n", "aws-access-key-id"},
      {"aws_secret_access_key = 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\n", "aws-secret-access-key"},
      {"token: ghp_" + kAlnum36 + "\n", "github-pat"},
      {"npm_" + kAlnum36, "npm-token"},
      {"const k = 'sk_live_4eC39HqLyjWDarjtT1zdp7dc';", "stripe-secret-key"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gunVTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u\n-----END RSA PRIVATE KEY-----\n",
       "private-key"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "jwt"},
      {"DATABASE_URL=postgres://app:Zq8vT2mLr9Kx@db:5432/app", "url-password"},
      {R"({"api_key": "Xk29vLq7RmZ3pW8tN4cY"})", "generic-secret-assignment"},
      {"SLACK=xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "slack-bot-token"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(rulesIn(c.content).count(c.rule)) << c.rule << " in " << c.content;
  }
}

TEST(ScannerTest, LeavesOrdinaryTextAndPlaceholdersAlone) {
  const std::vector<std::string> clean = {
      "",
      "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello\") }\n",
      // The documentation's own example key and template variables.
      "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n",
      "password: \"${DB_PASSWORD}\"\n",
      // Too little entropy for a generic rule.
      "password = \"aaaaaaaaaaaaaaaa\"\n",
      "DATABASE_URL=postgres://app:changeme@db:5432/app",
      // The header of a key without its body is a mention, not a key.
      "grep -q 'BEGIN RSA PRIVATE KEY' key.pem\n",
      // A prefix of the right kind but a wrong length.
      "ghp_short",
  };
  for (const auto& c : clean) EXPECT_TRUE(rulesIn(c).empty()) << c;
}

TEST(ScannerTest, FindingsPointAtTheSecret) {
  const std::string content = "x\ny = ghp_" + kAlnum36 + "\n";
  auto findings = Scanner::Default().Scan("f", content);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Offset, content.find("ghp_"));
  // A secret several times over is found at each place.
  const std::string twice = content + content;
  EXPECT_EQ(Scanner::Default().Scan("f", twice).size(), 2u);
}

TEST(ScannerTest, BuiltinRulesCompileAndHaveUniqueIDs) {
  std::set<std::string> ids;
  for (const auto& r : BuiltinRules()) EXPECT_TRUE(ids.insert(r.ID).second) << r.ID;
  EXPECT_GE(ids.size(), 60u);
  // A scanner of its own over a rule list compiles every pattern or panics.
  Scanner own(std::vector<Rule>{{"one", "key-([a-z0-9]+)"}});
  EXPECT_EQ(own.Scan("f", "xx key-ab12cd").size(), 1u);
}

TEST(EntropyTest, BitsPerByte) {
  EXPECT_DOUBLE_EQ(Entropy(""), 0);
  EXPECT_DOUBLE_EQ(Entropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(Entropy("abab"), 1);
  EXPECT_DOUBLE_EQ(Entropy("abcdefgh"), 3);
}

}  // namespace
}  // namespace norvak::askmate::secretscan
