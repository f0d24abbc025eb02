/*
 * Runs the organisation lookups and the sign-in check against a registry and folder that belong to
 * the test. A Machine is built first, writing the policy value if there is one. Its RegistryJSON
 * then supplies the file path that the functions under test take. The name of the source is read
 * only after a check, because it reports what the latest lookup left behind.
 */
#include "common/pkg/accessmanagement/accessmanagement.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/env_testing.h"

namespace norvak::accessmanagement {
namespace {

// A machine with a registry and a folder of its own, the policy value written when given.
class Machine {
 public:
  // No policy and an empty policy differ here: nullopt writes nothing, while an empty vector
  // writes a value holding no strings. The folders_ member is constructed before this body runs,
  // so the write happens with the scoped folders already in place.
  explicit Machine(std::optional<std::vector<std::string>> policy = std::nullopt) {
    if (policy) {
      EXPECT_FALSE(platform::SetStringsValue(platform::RegistryRoot::LocalMachine, kPolicyKey, kPolicyValue, *policy));
    }
  }
  // Returns the path even when no file is written, which is how the missing-file cases are made.
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // the path is used.
  std::string RegistryJSON(std::optional<std::string> content) {
    std::string path = folders_.root() + "/registry.json";
    if (content) std::ofstream(path) << *content;
    return path;
  }

 private:
  platform::testing::ScopedFolders folders_;
};

TEST(AccessManagementTest, CheckRestriction) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> policy;
    std::optional<std::string> file;
    bool logged;
    std::vector<std::string> user_orgs;
    bool restricted;
    std::vector<std::string> allowed;
    std::string method;
  };
  // An empty list never restricts, and a signed-in user needs just one organisation in common,
  // compared with case. A policy holding only an empty string yields no organisations but still
  // counts as the source, while an empty file list reports no source. In the policy-over-file case
  // the user belongs to "a", which only the file allows, so sign-in stays restricted.
  const Case cases[] = {
      {"policy of one empty string", std::vector<std::string>{""}, std::nullopt, false, {}, false, {},
       "windows_registry"},
      {"empty policy list", std::vector<std::string>{}, std::nullopt, false, {}, false, {}, "windows_registry"},
      {"nothing anywhere", std::nullopt, std::nullopt, false, {}, false, {}, ""},
      {"file, signed out", std::nullopt, R"({"allowedOrgs": ["a", "b"]})", false, {}, true, {"a", "b"},
       "registry_json"},
      {"file, member of b", std::nullopt, R"({"allowedOrgs": ["a", "b"]})", true, {"c", "b"}, false, {"a", "b"},
       "registry_json"},
      {"file, case matters", std::nullopt, R"({"allowedOrgs": ["a", "b"]})", true, {"A"}, true, {"a", "b"},
       "registry_json"},
      {"policy wins over file", std::vector<std::string>{"p"}, R"({"allowedOrgs": ["a"]})", true, {"a"}, true, {"p"},
       "windows_registry"},
      {"signed in, empty file list", std::nullopt, R"({"allowedOrgs": []})", true, {"a"}, false, {}, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so a policy written for one row does not decide the next.
    Machine m(c.policy);
    std::string path = m.RegistryJSON(c.file);
    Restriction r = AccessManager{}.CheckRestriction(base::Context::Background(), path, c.logged, c.user_orgs);
    EXPECT_FALSE(r.Error) << c.name << ": " << r.Error.Message();
    EXPECT_EQ(r.Restricted, c.restricted) << c.name;
    EXPECT_EQ(r.AllowedOrgs, c.allowed) << c.name;
    EXPECT_EQ(GetLastUsedRestrictionMethod(), c.method) << c.name;
  }
}

// A file that can't be understood restricts sign-in instead of lifting the restriction. The list
// is empty then, so only Error tells this state apart from an ordinary refusal.
TEST(AccessManagementTest, BrokenFileRestricts) {
  Machine m;
  std::string path = m.RegistryJSON("[]");
  EXPECT_TRUE(IsRestrictionEnabled(path));
  Restriction r = AccessManager{}.CheckRestriction(base::Context::Background(), path, false, {});
  EXPECT_TRUE(r.Restricted);
  EXPECT_TRUE(r.AllowedOrgs.empty());
  EXPECT_EQ(r.Error.Message(), "reading allowed organisations from registry file at " + path +
                                   ": json: cannot unmarshal array into Go value of type registryFile");
  EXPECT_FALSE(GetAllowedOrgs(path).ok());
}

TEST(AccessManagementTest, AllowedOrgsAndRestrictionEnabled) {
  {
    Machine m;
    std::string path = m.RegistryJSON(std::nullopt);
    EXPECT_FALSE(IsRestrictionEnabled(path));
    auto orgs = GetAllowedOrgs(path);
    ASSERT_TRUE(orgs.ok()) << orgs.error().Message();
    EXPECT_TRUE(orgs->empty());
  }
  {
    Machine m(std::vector<std::string>{"p", "q"});
    // This content can't be parsed, so consulting it would turn the result below into an error.
    std::string path = m.RegistryJSON("not json");
    EXPECT_TRUE(IsRestrictionEnabled(path));
    auto orgs = GetAllowedOrgs(path);  // the file is not read
    ASSERT_TRUE(orgs.ok()) << orgs.error().Message();
    EXPECT_EQ(*orgs, (std::vector<std::string>{"p", "q"}));
  }
}

TEST(AccessManagementTest, PolicyValueOfAnotherTypeFallsBackToFile) {
  const std::function<base::Error()> writers[] = {
      [] { return platform::SetStringValue(platform::RegistryRoot::LocalMachine, kPolicyKey, kPolicyValue, "a"); },
      [] { return platform::SetIntegerValue(platform::RegistryRoot::LocalMachine, kPolicyKey, kPolicyValue, 1); },
  };
  // The writer must run after the Machine exists, so that the value lands in that Machine's
  // registry.
  for (const auto& write : writers) {
    Machine m;
    ASSERT_FALSE(write());
    auto policy = readAllowedOrgsFromOsSettings();
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.error().Message(), "unable to read registry: GetStringValue failed: unexpected key value type");
    std::string path = m.RegistryJSON(R"({"allowedOrgs": ["f"]})");
    // The policy's type error does not reach the caller: the file's list is returned in its place.
    auto orgs = GetAllowedOrgs(path);
    ASSERT_TRUE(orgs.ok()) << orgs.error().Message();
    EXPECT_EQ(*orgs, (std::vector<std::string>{"f"}));
  }
}

TEST(AccessManagementTest, PolicyKeyWithoutTheValueIsNoPolicy) {
  Machine m;
  // Writing another value creates the key, so this covers a present key without allowedOrgs. That
  // counts as no policy, unlike a value of the wrong type, which is an error.
  ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine, kPolicyKey, "other", "x"));
  auto policy = readAllowedOrgsFromOsSettings();
  ASSERT_TRUE(policy.ok()) << policy.error().Message();
  EXPECT_TRUE(policy->empty());
  Restriction r = AccessManager{}.CheckRestriction(base::Context::Background(), m.RegistryJSON(std::nullopt), false, {});
  EXPECT_FALSE(r.Error);
  EXPECT_FALSE(r.Restricted);
  EXPECT_EQ(GetLastUsedRestrictionMethod(), "");
}

}  // namespace
}  // namespace norvak::accessmanagement
