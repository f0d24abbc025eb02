/*
 * Signs and verifies callers' bytes with one Ed25519 key kept in a file. Both routes share a
 * KeyStore, which loads or creates the key on the first request and then serves it from memory.
 * Signing and verifying build the signed message through the same helper, so a change to its
 * prefix invalidates the signatures made before. Verification first compares the caller's public
 * key with the store's own and only then checks the signature.
 */
#include "standins/wardhold/signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ipc/session.h"
#include "standins/wardhold/wire.h"

namespace norvak::wardhold {

namespace {

using wire::SignRequest;
using wire::SignResponse;
using wire::VerifyRequest;

// Marshals to {}, the body of a successful verification.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Signatures made here are over this prefix and the caller's bytes, so that the key signs
// nothing else.
constexpr std::string_view kContext = "norvak-wardhold-signing/v1";

// Owns the key. The pointer Key() returns is borrowed: it must not be freed, and it stays valid as
// long as the store, because key_ is not replaced once set.
class KeyStore {
 public:
  explicit KeyStore(std::string dir) : dir_(std::move(dir)) {}

  base::Result<EVP_PKEY*> Key() {
    // Held through loading and creating, so that two first requests at once cannot each generate a
    // key.
    std::lock_guard lock(mu_);
    if (key_) return key_.get();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return base::Errorf("creating %s: %s", dir_, ec.message());
    // Also narrows a folder that existed before with wider permissions.
    if (::chmod(dir_.c_str(), 0700) != 0) return base::PathErrno("chmod", dir_, errno);
    const std::string path = dir_ + "/cloud-signing.key";
    if (FILE* f = ::fopen(path.c_str(), "r")) {
      EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      ::fclose(f);
      // A file that holds something else is an error and is left in place; replacing it would
      // invalidate the signatures made with the old key.
      if (!k || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(k);
        return base::Errorf("reading signing key %s: not an Ed25519 private key", path);
      }
      key_.reset(k);
      return key_.get();
    }
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) return base::Error::New("generating signing key");
    // Frees the new key on each early return below.
    PKey owned(k, EVP_PKEY_free);
    // Any failure to open the file for reading leads here, not just a missing file. O_EXCL then
    // refuses to overwrite a key that exists but could not be read.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathErrno("open", path, errno);
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
      ::close(fd);
      return base::PathErrno("fdopen", path, errno);
    }
    const bool written = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fflush hands the buffered text to the kernel first; fsync alone would not cover it.
    const bool synced = ::fflush(f) == 0 && ::fsync(fd) == 0;
    ::fclose(f);
    // A partial file is removed, as the next request would otherwise fail to read it. The key is
    // kept in memory only after it is on disk, so no signature is made with a key that a restart
    // would lose.
    if (!written || !synced) {
      ::unlink(path.c_str());
      return base::Errorf("writing signing key %s", path);
    }
    key_ = std::move(owned);
    return key_.get();
  }

 private:
  std::mutex mu_;
  std::string dir_;
  PKey key_{nullptr, EVP_PKEY_free};
};

// The prefix is 26 bytes, so 3 bytes of data give a 29-byte message.
std::string Message(const std::vector<uint8_t>& data) {
  std::string m(kContext);
  m.append(reinterpret_cast<const char*>(data.data()), data.size());
  return m;
}

// Gives 34 bytes: "v1", then the 32 raw key bytes written from offset 2.
base::Result<std::vector<uint8_t>> PublicKey(EVP_PKEY* key) {
  std::vector<uint8_t> out = {'v', '1'};
  size_t len = 32;
  out.resize(2 + len);
  if (EVP_PKEY_get_raw_public_key(key, out.data() + 2, &len) != 1 || len != 32) {
    return base::Error::New("reading the public key");
  }
  return out;
}

base::Result<std::vector<uint8_t>> Sign(EVP_PKEY* key, const std::vector<uint8_t>& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string m = Message(data);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing; it also needs the one-shot
  // call with the whole message. Its signatures are 64 bytes, the size of the buffer.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(m.data()), m.size()) != 1) {
    return base::Error::New("signing");
  }
  sig.resize(len);
  return sig;
}

bool Verify(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string m = Message(data);
  // OpenSSL returns 1 only for a valid signature; 0 and negative values both count as invalid.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(m.data()), m.size()) ==
             1;
}

}  // namespace

void RegisterSigningRoutes(ipc::Server& server, std::string key_dir) {
  auto keys = std::make_shared<KeyStore>(std::move(key_dir));
  server.POST("/signing/sign", [keys](ipc::Session& s) -> base::Error {
    SignRequest req;
    if (base::Error err = s.Bind(req)) return s.BadRequest(err);
    base::Result<EVP_PKEY*> key = keys->Key();
    if (!key.ok()) return s.Error(key.error());
    base::Result<std::vector<uint8_t>> sig = Sign(*key, req.Data);
    if (!sig.ok()) return s.Error(sig.error());
    base::Result<std::vector<uint8_t>> pub = PublicKey(*key);
    if (!pub.ok()) return s.Error(pub.error());
    return s.JsonResponse(SignResponse{std::move(*sig), std::move(*pub)});
  });
  server.POST("/signing/verify", [keys](ipc::Session& s) -> base::Error {
    VerifyRequest req;
    if (base::Error err = s.Bind(req)) return s.BadRequest(err);
    base::Result<EVP_PKEY*> key = keys->Key();
    if (!key.ok()) return s.Error(key.error());
    // Derived from the stored key on each request, in the same form as the sign route returns it,
    // so the two can be compared byte for byte.
    base::Result<std::vector<uint8_t>> pub = PublicKey(*key);
    if (!pub.ok()) return s.Error(pub.error());
    // A key other than this installation's proves nothing, whatever it verifies.
    if (req.Key != *pub) return s.BadRequest(base::Error::New("unknown signing key"));
    if (!Verify(*key, req.Data, req.Signature)) return s.BadRequest(base::Error::New("invalid signature"));
    return s.JsonResponse(Empty{});
  });
}

}  // namespace norvak::wardhold
