// A signing key made for a test run and detached signatures with it, as the maker signs its
// installers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace norvak::corehost::update::testing {

// Owns one private key and signs with it as ECDSA over SHA-256. The default constructor makes a
// fresh P-256 key, the other reads one from PEM. The destructor frees the key, which is why
// copying is deleted: two owners would free it twice.
class SigningKey {
 public:
  SigningKey() : key_(EVP_EC_gen("P-256")) {}
  // A fixed key, for signatures that must verify in another process.
  explicit SigningKey(const char* privatePEM) {
    // The length -1 makes OpenSSL measure the text itself, so it must end in a zero byte.
    BIO* bio = BIO_new_mem_buf(privatePEM, -1);
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string Sign(const std::string& content) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    size_t len = 0;
    // With no output buffer this call only reports the largest possible signature size.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(content.data()), content.size());
    EVP_MD_CTX_free(md);
    // A DER-encoded ECDSA signature varies in length, so the unused tail is cut off.
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

inline std::string Sha256Hex(const std::string& content) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), out, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa3 becomes "a3", and a digest has 64 characters.
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

}  // namespace norvak::corehost::update::testing
