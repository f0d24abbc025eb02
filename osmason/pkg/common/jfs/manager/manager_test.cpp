/*
 * Tests the manager on a real store in a temporary folder: first who may read a secret, then how
 * secrets and policies hold on to each other. An error that converts to false means success, so
 * EXPECT_FALSE on HasAccess reads as access granted.
 */
#include "osmason/pkg/common/jfs/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::osmason::common::jfs::manager {
namespace {

using ::testing::AnyOf;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::NewDB(dir_.path() + "/store.db");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    m_ = std::make_unique<Manager>(*d);
  }
  platform::testing::TempDir dir_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerTest, AccessIsGrantedOnlyByAPolicyThatAdmitsTheImage) {
  // A policy is written as its images, then its name; a secret as its name, its policies, then its
  // value.
  ASSERT_FALSE(m_->SetPolicy({{"busybox", "registry/x@sha256:1"}, "mine"}));
  ASSERT_FALSE(m_->SetPolicy({{"*"}, "all"}));
  ASSERT_FALSE(m_->SetSecret({"guarded", {"mine"}, "v1"}));
  ASSERT_FALSE(m_->SetSecret({"open", {"all"}, "v2"}));
  ASSERT_FALSE(m_->SetSecret({"none", {}, "v3"}));
  struct tc {
    std::string secret;
    std::vector<std::string> images;
    std::string denial;  // empty: granted
  };
  for (const tc& c : std::vector<tc>{
           {"guarded", {"busybox"}, ""},
           {"guarded", {"alpine", "registry/x@sha256:1"}, ""},
           {"guarded", {"Busybox"}, "access denied (Busybox)"},
           {"guarded", {"alpine", "nginx"}, "access denied (alpine, nginx)"},
           {"guarded", {}, "access denied (no image name found)"},
           {"open", {}, ""},
           {"none", {"busybox"}, "access denied (busybox)"},
           {"missing", {"busybox"}, "key \"missing\" not found"},
       }) {
    // The unknown secret gives the store's lookup error instead of a denial.
    base::Error err = m_->HasAccess(c.secret, c.images);
    EXPECT_EQ(err ? err.Message() : "", c.denial) << c.secret;
  }
  // A change of a policy's images counts at the next check.
  ASSERT_FALSE(m_->SetPolicy({{"nginx"}, "mine"}));
  EXPECT_FALSE(m_->HasAccess("guarded", {"nginx"}));
  // Setting a policy replaces its whole image list, so "busybox" is no longer admitted although
  // the secret itself was not touched.
  EXPECT_TRUE(m_->HasAccess("guarded", {"busybox"}));
}

TEST_F(ManagerTest, PoliciesInUseStayAndSecretsNeedTheirPolicies) {
  ASSERT_FALSE(m_->SetPolicy({{"a"}, "p"}));
  ASSERT_FALSE(m_->SetSecret({"s1", {"p"}, "one"}));
  ASSERT_FALSE(m_->SetSecret({"s2", {"p"}, "two"}));
  // Either order of the users is accepted, as the message follows the store's listing.
  EXPECT_THAT(m_->DeletePolicy("p").Message(),
              AnyOf("policy p is used by secrets: [s1 s2]", "policy p is used by secrets: [s2 s1]"));
  EXPECT_EQ(m_->SetSecret({"s1", {"p", "ghost"}, "changed"}).Message(), "key \"ghost\" not found");
  EXPECT_EQ(m_->GetSecret("s1")->Policies, std::vector<std::string>{"p"}) << "the failed set changed nothing";
  ASSERT_FALSE(m_->DeleteSecret("s1"));
  // Setting the secret again without policies releases "p"; together with the deletion of "s1"
  // this leaves it without users.
  ASSERT_FALSE(m_->SetSecret({"s2", {}, "two"}));
  EXPECT_FALSE(m_->DeletePolicy("p"));
  EXPECT_EQ(m_->DeletePolicy("p").Message(), "key \"p\" not found");
  // Unlike a policy, a secret that never existed can be deleted without an error.
  EXPECT_FALSE(m_->DeleteSecret("never"));
  EXPECT_TRUE(m_->ListPolicies()->empty());
  // Only "s2" is left.
  EXPECT_EQ(m_->ListSecrets()->size(), 1u);
}

}  // namespace
}  // namespace norvak::osmason::common::jfs::manager
