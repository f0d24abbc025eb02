#include "common/cmd/corehost/internal/signature/signature.h"

#include "base/format.h"
#include "base/json_any.h"
#include "common/pkg/wardholdclient/client.h"

namespace norvak::corehost::signature {

namespace {

// The two contexts keep a document's bytes and a record's bytes apart; stored caches are
// signed over them, so they never change.
constexpr std::string_view kSettingsContext = "norvak-cloud-settings/v1";
constexpr std::string_view kRecordContext = "norvak-cloud-signature/v1";
constexpr std::string_view kVersionTag = "norvak-normalizer-v1";  // 20 bytes
constexpr std::string_view kHeader = "v1";
constexpr size_t kPublicKeySize = 32;

std::vector<uint8_t> ToBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string_view Text(const std::vector<uint8_t>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

class serviceSigner final : public Signer {
 public:
  explicit serviceSigner(std::string pipe_path) : client_(wardholdclient::NewClient("settingsproviders", pipe_path)) {}

  base::Result<std::pair<std::string, std::string>> Generate(std::string_view message) override {
    auto resp = client_->Sign(base::Context::Background(), ToBytes(message));
    if (!resp.ok()) return resp.error();
    return std::pair{std::string(Text(resp->Signature)), std::string(Text(resp->Key))};
  }

  base::Error Verify(std::string_view message, std::string_view sig, std::string_view key) override {
    return client_->Verify(base::Context::Background(), {ToBytes(message), ToBytes(sig), ToBytes(key)});
  }

 private:
  std::unique_ptr<wardholdclient::Client> client_;
};

class signature final : public Signature {
 public:
  explicit signature(std::shared_ptr<SigningKeysV1> v1) : v1_(std::move(v1)) {}

  base::Result<std::pair<std::string, std::string>> Generate(const Value& v) override {
    auto r = v1_->Generate(v);
    if (!r.ok()) return r.error();
    return std::pair{std::move(r->first), std::string(kHeader) + r->second};
  }

  base::Error Verify(const Value& v, std::string_view sig, std::string_view key) override {
    if (key.size() < kHeader.size()) return base::Error::New("invalid key");
    if (key.substr(0, kHeader.size()) != kHeader) {
      return base::Error::New("unknown header: " + std::string(key.substr(0, kHeader.size())));
    }
    return v1_->Verify(v, sig, key.substr(kHeader.size()));
  }

 private:
  std::shared_ptr<SigningKeysV1> v1_;
};

}  // namespace

std::string LengthPrefixed(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    uint64_t n = f.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(f);
  }
  return out;
}

base::Result<std::string> NormalizerV1::Normalize(const Value& v) const {
  if (const auto* doc = std::get_if<base::json::Any>(&v)) {
    base::Result<std::string> canonical = base::json::Marshal(*doc);
    if (!canonical.ok()) return canonical.error();
    return LengthPrefixed({kSettingsContext, *canonical});
  }
  const SignatureData& d = std::get<SignatureData>(v);
  return LengthPrefixed({kRecordContext, d.VersionTag, Text(d.SettingsSignature), Text(d.SettingsSigningKey), d.Timestamp,
                         Text(d.UserSignature)});
}

std::string NormalizerV1::Version() const { return std::string(kVersionTag); }

std::shared_ptr<Signer> NewServiceSigner(std::string pipe_path) {
  return std::make_shared<serviceSigner>(std::move(pipe_path));
}

base::Result<std::pair<std::string, std::string>> SigningKeysV1::Generate(const Value& v) {
  std::lock_guard lock(m_);
  base::Result<std::string> message = n_->Normalize(v);
  if (!message.ok()) return message.error();
  auto signed_ = keys_->Generate(*message);
  if (!signed_.ok()) return signed_.error();
  const std::string& key = signed_->second;
  if (key.size() != kHeader.size() + kPublicKeySize || key.substr(0, kHeader.size()) != kHeader) {
    return base::Error::New("invalid public key");
  }
  return std::pair{std::move(signed_->first), key.substr(kHeader.size())};
}

base::Error SigningKeysV1::Verify(const Value& v, std::string_view sig, std::string_view public_key) const {
  if (public_key.size() != kPublicKeySize) return base::Error::New("invalid public key");
  base::Result<std::string> message = n_->Normalize(v);
  if (!message.ok()) return message.error();
  return keys_->Verify(*message, sig, std::string(kHeader) + std::string(public_key));
}

std::shared_ptr<SigningKeysV1> NewSigningKeysV1(std::shared_ptr<const Normalizer> n, std::shared_ptr<Signer> keys) {
  return std::make_shared<SigningKeysV1>(std::move(n), std::move(keys));
}

std::shared_ptr<Signature> New(std::shared_ptr<SigningKeysV1> v1) { return std::make_shared<signature>(std::move(v1)); }

}  // namespace norvak::corehost::signature
