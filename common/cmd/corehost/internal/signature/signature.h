// The signature of the cached organisation settings: the settings document, and the record
// that binds its signature to the user, turned into one byte string each and signed with the
// installation's key, which only the privileged service holds. A copy signed with any other
// key, or edited after it was signed, does not verify.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"

namespace norvak::corehost::signature {

// The record kept beside the cached settings. Signing it, UserSignature holds the bytes of the
// user's identifier and UserSigningKey nothing; stored, they hold the user signature and its key.
struct SignatureData {
  std::string VersionTag;
  std::vector<uint8_t> SettingsSignature;
  std::vector<uint8_t> SettingsSigningKey;
  std::string Timestamp;
  std::vector<uint8_t> UserSignature;
  std::vector<uint8_t> UserSigningKey;
};
BOOST_DESCRIBE_STRUCT(SignatureData, (),
                      (VersionTag, SettingsSignature, SettingsSigningKey, Timestamp, UserSignature, UserSigningKey))
NORVAK_TAGS(SignatureData, {"VersionTag", R"(json:"0")"}, {"SettingsSignature", R"(json:"1")"},
            {"SettingsSigningKey", R"(json:"2")"}, {"Timestamp", R"(json:"3")"}, {"UserSignature", R"(json:"4")"},
            {"UserSigningKey", R"(json:"5")"})

// What is signed: the settings document or the record.
using Value = std::variant<base::json::Any, SignatureData>;

// Each field prefixed with its length (8 bytes, big-endian): no two field lists share an encoding.
std::string LengthPrefixed(std::initializer_list<std::string_view> fields);

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual base::Result<std::string> Normalize(const Value& v) const = 0;
  virtual std::string Version() const = 0;
};

// The document as its canonical JSON (sorted keys), the record as its fields, each behind its
// own context and length prefixes, so that no two values share bytes.
class NormalizerV1 final : public Normalizer {
 public:
  base::Result<std::string> Normalize(const Value& v) const override;
  std::string Version() const override;
};

// The privileged service's signing: bytes signed with the installation's key, which is
// returned as "v1" and the 32-byte public key; a signature is checked against that key only.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual base::Result<std::pair<std::string, std::string>> Generate(std::string_view message) = 0;
  virtual base::Error Verify(std::string_view message, std::string_view signature, std::string_view key) = 0;
};
// Over the service's pipe.
std::shared_ptr<Signer> NewServiceSigner(std::string pipe_path);

class SigningKeysV1 {
 public:
  SigningKeysV1(std::shared_ptr<const Normalizer> n, std::shared_ptr<Signer> keys) : n_(std::move(n)), keys_(std::move(keys)) {}
  // The signature and the 32-byte public key that makes it.
  base::Result<std::pair<std::string, std::string>> Generate(const Value& v);
  // "invalid public key" unless the key is 32 bytes; the service refuses keys not its own.
  base::Error Verify(const Value& v, std::string_view signature, std::string_view public_key) const;

 private:
  std::mutex m_;  // one signature at a time, with the key that made it
  std::shared_ptr<const Normalizer> n_;
  std::shared_ptr<Signer> keys_;
};

std::shared_ptr<SigningKeysV1> NewSigningKeysV1(std::shared_ptr<const Normalizer> n, std::shared_ptr<Signer> keys);

class Signature {
 public:
  virtual ~Signature() = default;
  // The signature and the key bytes: "v1" and the public key.
  virtual base::Result<std::pair<std::string, std::string>> Generate(const Value& v) = 0;
  // "invalid key" below two bytes, "unknown header: " with the two bytes when they are not "v1".
  virtual base::Error Verify(const Value& v, std::string_view signature, std::string_view key) = 0;
};

std::shared_ptr<Signature> New(std::shared_ptr<SigningKeysV1> v1);

}  // namespace norvak::corehost::signature
