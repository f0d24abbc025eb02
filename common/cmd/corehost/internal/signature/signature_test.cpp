#include "common/cmd/corehost/internal/signature/signature.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/signature/signature_testing.h"

namespace norvak::corehost::signature {
namespace {

using Any = base::json::Any;

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(NormalizerV1, FormsKeepValuesApart) {
  NormalizerV1 n;
  EXPECT_EQ(n.Version().size(), 20u);
  auto form = [&](const Value& v) { return *n.Normalize(v); };
  // The fields are separated: moving a byte from key to value changes the form.
  EXPECT_NE(form(Any::parse(R"({"ab": "c"})")), form(Any::parse(R"({"a": "bc"})")));
  // Member order in the text does not matter; the document's context and length lead.
  EXPECT_EQ(form(Any::parse(R"({"b": "x", "a": true})")), form(Any::parse(R"({"a": true, "b": "x"})")));
  EXPECT_EQ(form(Any::parse(R"({"b": "x", "a": true})")),
            LengthPrefixed({"norvak-cloud-settings/v1", R"({"a":true,"b":"x"})"}));
  // A document and a record never share bytes.
  SignatureData d{"tag", Bytes("sig"), Bytes("key"), "time", Bytes("user-1"), {}};
  EXPECT_EQ(form(d), LengthPrefixed({"norvak-cloud-signature/v1", "tag", "sig", "key", "time", "user-1"}));
  SignatureData shifted{"ta", Bytes("gsig"), Bytes("key"), "time", Bytes("user-1"), {}};
  EXPECT_NE(form(d), form(shifted));
}

struct Fixture {
  testing::SigningService service;
  std::shared_ptr<Signature> sig = New(NewSigningKeysV1(std::make_shared<NormalizerV1>(), service.NewSigner()));
};

TEST(Signature, KeyBytesAndTampering) {
  Fixture f;
  const Any doc = Any::parse(R"({"a": 1, "list": [1, 2], "nested": {"k": "v"}})");
  auto first = f.sig->Generate(doc);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->second.size(), 34u);
  EXPECT_EQ(first->second.substr(0, 2), "v1");
  EXPECT_FALSE(f.sig->Verify(doc, first->first, first->second));
  auto second = f.sig->Generate(doc);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->second, first->second) << "one installation key, never a fresh pair beside the copy";
  EXPECT_FALSE(f.sig->Verify(doc, second->first, second->second));

  struct Case {
    std::string name;
    std::string key;
    std::string error;
  };
  const std::vector<Case> keys = {
      {"empty", "", "invalid key"},
      {"one byte", "v", "invalid key"},
      {"other header", "v2" + std::string(32, 'k'), "unknown header: v2"},
      {"short key", "v1" + std::string(31, 'k'), "invalid public key"},
      {"long key", "v1" + std::string(33, 'k'), "invalid public key"},
  };
  for (const Case& c : keys) EXPECT_EQ(f.sig->Verify(doc, first->first, c.key).Message(), c.error) << c.name;

  std::vector<std::pair<std::string, Any>> edited = {
      {"number", Any::parse(R"({"a": 2, "list": [1, 2], "nested": {"k": "v"}})")},
      {"key", Any::parse(R"({"b": 1, "list": [1, 2], "nested": {"k": "v"}})")},
      {"list element removed", Any::parse(R"({"a": 1, "list": [1], "nested": {"k": "v"}})")},
  };
  for (const auto& [name, v] : edited) EXPECT_TRUE(f.sig->Verify(v, first->first, first->second)) << name;

  SignatureData record{"tag", Bytes(first->first), Bytes(first->second), "t", Bytes("user-1"), {}};
  auto user = f.sig->Generate(record);
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(f.sig->Verify(record, user->first, user->second));
  SignatureData other = record;
  other.Timestamp = "t2";
  EXPECT_TRUE(f.sig->Verify(other, user->first, user->second));
  other = record;
  other.UserSignature = Bytes("user-2");
  EXPECT_TRUE(f.sig->Verify(other, user->first, user->second)) << "another user";
}

// Whoever edits the cached copy can make a key pair of their own: the copy is still refused.
TEST(Signature, AKeyOtherThanTheServicesIsRefused) {
  Fixture f;
  const Any doc = Any::parse(R"({"a": 1})");
  auto signed_ = f.sig->Generate(doc);
  ASSERT_TRUE(signed_.ok());
  std::string foreign = signed_->second;
  foreign[5] ^= 1;
  EXPECT_TRUE(f.sig->Verify(doc, signed_->first, foreign));
}

}  // namespace
}  // namespace norvak::corehost::signature
