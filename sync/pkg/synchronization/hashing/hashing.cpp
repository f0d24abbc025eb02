/*
 * Turns a hashing algorithm value into its text forms, its support status and a factory for
 * digesters. SHA-1 and SHA-256 share one OpenSSL-backed class, while XXH128 comes from the xxh128
 * package and is offered only when the process's current side is the agent. SupportStatus and
 * FactoryOf apply the same rule, so a caller that asks for the status first avoids the panic in
 * FactoryOf.
 */
#include "sync/pkg/synchronization/hashing/hashing.h"

#include <openssl/evp.h>

#include "base/panic.h"
#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::hashing {

namespace {

class EVPHash final : public stream::Hash {
 public:
  explicit EVPHash(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) base::ThrowPanic("unable to allocate digest state");
    // A fresh context has no digest chosen, so it must be initialised with md_ before the first
    // Write.
    Reset();
  }
  ~EVPHash() override { EVP_MD_CTX_free(ctx_); }
  void Write(const uint8_t* p, size_t n) override { EVP_DigestUpdate(ctx_, p, n); }
  // Appends to out and keeps what is already there: 20 more bytes for SHA-1, 32 for SHA-256.
  // Writing may go on afterwards, since ctx_ itself is never finalised.
  void Sum(std::vector<uint8_t>& out) override {
    // Finalising consumes the state, so the digest is taken from a copy.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(copy, digest, &len);
    EVP_MD_CTX_free(copy);
    out.insert(out.end(), digest, digest + len);
  }
  void Reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  size_t Size() const override { return EVP_MD_get_size(md_); }
  size_t BlockSize() const override { return EVP_MD_get_block_size(md_); }

 private:
  // Points at OpenSSL's own static description of the digest, so it is not freed; ctx_ is owned
  // and released by the destructor.
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<stream::Hash> NewSHA1() { return std::make_unique<EVPHash>(EVP_sha1()); }
std::unique_ptr<stream::Hash> NewSHA256() { return std::make_unique<EVPHash>(EVP_sha256()); }

bool IsDefault(Algorithm a) { return a == AlgorithmDefault; }

std::string MarshalText(Algorithm a) {
  switch (a) {
    case AlgorithmDefault: return "";
    case AlgorithmSHA1: return "sha1";
    case AlgorithmSHA256: return "sha256";
    case AlgorithmXXH128: return "xxh128";
    default: return "unknown";
  }
}

// No text yields AlgorithmDefault, so a caller that permits the default has to handle it before
// calling.
base::Error UnmarshalText(std::string_view text, Algorithm& a) {
  if (text == "sha1") a = AlgorithmSHA1;
  else if (text == "sha256") a = AlgorithmSHA256;
  else if (text == "xxh128") a = AlgorithmXXH128;
  else return base::Error::New("unknown hashing algorithm specification: " + std::string(text));
  return {};
}

std::string Description(Algorithm a) {
  switch (a) {
    case AlgorithmDefault: return "Default";
    case AlgorithmSHA1: return "SHA-1";
    case AlgorithmSHA256: return "SHA-256";
    case AlgorithmXXH128: return "XXH128";
    default: return "Unknown";
  }
}

std::string String(Algorithm a) {
  if (::hashing::Algorithm_IsValid(a)) return ::hashing::Algorithm_Name(a);
  return std::to_string(static_cast<int>(a));
}

// The default and values outside the schema count as unsupported, so a default must be resolved to
// a concrete algorithm before it is checked here.
AlgorithmSupportStatus SupportStatus(Algorithm a) {
  switch (a) {
    case AlgorithmSHA1:
    case AlgorithmSHA256: return AlgorithmSupportStatusSupported;
    case AlgorithmXXH128:
      return syncwright::CurrentSide() == syncwright::Side::Agent ? AlgorithmSupportStatusSupported
                                                                  : AlgorithmSupportStatusUnsupported;
    default: return AlgorithmSupportStatusUnsupported;
  }
}

// The side is checked when the factory is made, not each time the factory runs.
Factory FactoryOf(Algorithm a) {
  switch (a) {
    case AlgorithmSHA1: return NewSHA1;
    case AlgorithmSHA256: return NewSHA256;
    case AlgorithmXXH128:
      if (syncwright::CurrentSide() != syncwright::Side::Agent) base::ThrowPanic("XXH128 unsupported");
      // The declared return type converts the concrete hasher pointer to the interface pointer
      // that Factory promises.
      return []() -> std::unique_ptr<stream::Hash> { return xxh128::New(); };
    default: base::ThrowPanic("default or unknown hashing algorithm");
  }
}

}  // namespace norvak::sync::hashing
