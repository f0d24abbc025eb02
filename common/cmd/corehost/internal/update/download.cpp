/*
 * Downloads an update's installer into a cache folder and returns its path only after the file has
 * passed verification. DownloadInstaller does this under one lock: it clears files of other
 * builds, lets transfer fetch or resume the file, and then has Verify check it. Inside transfer a
 * worker task writes the file while the calling thread reports progress at each tick and gives up
 * when no bytes arrive for too long. A failed transfer leaves its partial file for the next
 * attempt, whereas a failed verification deletes the file. Verify needs no preceding transfer, so
 * a file already in the cache can be checked again before use.
 */
#include "common/cmd/corehost/internal/update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <random>

#include "base/atoi.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::update {
namespace {

// Built on first use, so no code depends on the initialization order of globals.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("updater");
  return l;
}

// 65536 bytes: bounds how much of a signature response is held in memory.
constexpr size_t kMaxSignature = 64 << 10;

// Writes two lower-case digits per byte, so 0xAF gives "af". Verify lower-cases the appcast's
// checksum to compare it with this form.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Feeds the file to `update` in blocks.
base::Error eachBlock(const std::string& path, const std::function<bool(const char*, size_t)>& update) {
  return base::ReadFileBlocks(path, [&](std::string_view block) {
    return update(block.data(), block.size()) ? base::Error() : base::Error::New("hashing failed");
  });
}

// What one read of a file tells: its SHA-256, and whether a signature over it verifies.
struct fileChecks {
  // When this is set the other fields have not been filled, so it has to be looked at first.
  base::Error readErr;
  std::string sha256;
  // Set when a signature was checked: empty when it matches.
  std::optional<base::Error> signatureErr;
};

// Verifies a signature over a SHA-256 digest already taken.
base::Error verifyDigest(const unsigned char* digest, size_t len, const std::string& signature,
                         const std::string& publicKeyPEM) {
  // A missing key fails the verification instead of skipping it.
  if (publicKeyPEM.empty()) return base::Error::New("no key to verify downloaded installers with");
  // The BIO reads straight from the string without copying it, so the string must outlive it; here
  // both last for the whole call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return base::Error::New("the installer signing key is not a PEM public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // EVP_PKEY_verify does not hash its input. Naming SHA-256 here tells it what kind of digest it
  // is given, which schemes such as RSA with PKCS#1 padding include in what they compare.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return base::Error::New("cannot verify with the installer signing key");
  }
  // Only 1 means a match. Zero and negative results, a mismatch or an error, are both refused.
  if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest,
                      len) != 1) {
    return base::Error::New("the signature does not match the file");
  }
  return {};
}

// Reads and hashes the file once for both checks: an installer is large, and each pass costs
// more than its download from a near host. A signature is checked when one is given.
fileChecks checkFile(const std::string& path, const std::string* signature, const std::string& publicKeyPEM) {
  fileChecks out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    out.readErr = base::Error::New("sha256 unavailable");
    return out;
  }
  // The digest is updated block by block, so the installer is never held in memory as a whole.
  out.readErr = eachBlock(path, [&](const char* p, size_t n) { return EVP_DigestUpdate(md.get(), p, n) == 1; });
  if (out.readErr) return out;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    out.readErr = base::Error::New("sha256 failed");
    return out;
  }
  out.sha256 = hex(digest, len);
  // Without a signature the optional stays unset, which differs from a set but empty error, the
  // sign of a match.
  if (signature) out.signatureErr = verifyDigest(digest, len, *signature, publicKeyPEM);
  return out;
}

// Returns -1 for a file that cannot be examined, so a missing file is not mistaken for an empty
// one.
int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

const base::Error ErrDownloadStalled =
    base::Error::New("timeout downloading installer after waiting for 1 minute without any progress");

// Takes the last path segment, without the query, and puts the suffix before the extension:
// "/a/My%20App.exe" with " (110)" becomes "My App (110).exe". If the URL cannot be parsed, the
// text after its last slash is used.
std::string InstallerFileName(const std::string& targetURL, const std::string& suffix) {
  std::string path = targetURL;
  if (auto u = base::ParseURL(targetURL); u.ok()) path = u->Path;
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (auto decoded = base::PathUnescape(name); decoded.ok()) name = *decoded;
  // The name becomes a file in the cache folder: nothing of it may leave that folder.
  name = base::ReplaceAll(base::ReplaceAll(name, "/", "_"), "\\", "_");
  // With the separators gone, "." and ".." are the names left that would mean a folder, and an
  // empty name would give no file name at all.
  if (name == "." || name == ".." || name.empty()) name = "installer";
  // Only the last dot counts: "setup.tar.gz" becomes "setup.tar (110).gz". The suffix must stay in
  // the name, since cleanCache recognizes the current build's file by it.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::vector<std::string> InstallerArgs(bool unattended, bool alwaysRunService) {
  std::vector<std::string> args = {"install", "--auto-update", "--confirm", "--auto-close-and-start-app"};
  if (unattended) args.insert(args.end(), {"--unattended", "--disable-version-check"});
  if (alwaysRunService) args.push_back("--always-run-service");
  return args;
}

Downloader::Downloader(DownloaderOptions o) : options(std::move(o)) {
  client.Transport = options.transport;
  client.Timeout = options.overallTimeout;
}

// Takes the lock that DownloadInstaller holds throughout, so a call from another thread waits for
// a running download, and the new callback serves the next one.
void Downloader::RegisterProgress(std::function<void(const State&)> p) {
  std::lock_guard lock(m);
  progress = std::move(p);
}

// Removes the files whose names lack the suffix. With " (110)" it keeps "Installer (110).exe",
// perhaps a partial download to resume, and removes "Installer (100).exe". Folders are left alone,
// and failures are only logged because a leftover file does not stop the download.
void Downloader::cleanCache(const std::string& suffix) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(options.cacheDir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.find(suffix) != std::string::npos) {
      log().Infof("keep %s", name);
      continue;
    }
    log().Infof("remove %s", name);
    std::error_code rm;
    // A false result without an error code means the file was already gone, which is not worth a
    // warning.
    if (!std::filesystem::remove(it->path(), rm) && rm) log().Warnf("removing %s: %v", it->path().string(), rm.message());
  }
  if (ec) log().Warnf("cleaning update cache: %v", ec.message());
}

// Holds the lock from the cleaning to the end of the verification, so two calls on one downloader
// cannot clean away or write each other's file.
base::Result<std::string> Downloader::DownloadInstaller(const State& state, const std::string& checksum) {
  std::lock_guard lock(m);
  std::error_code ec;
  std::filesystem::create_directories(options.cacheDir, ec);
  if (ec) return base::Errorf("creating update cache directory: %s", ec.message());
  std::string suffix = " (" + state.TargetBuild + ")";
  if (options.unattended) {
    std::random_device rd;
    // Adds a random number below 65535 in hex, giving a suffix such as " 0x1a2b (110)". Since
    // cleanCache looks for the whole suffix, files of earlier runs are normally removed rather
    // than resumed.
    suffix = base::Sprintf(" 0x%x", rd() % 65535) + suffix;
  }
  log().Infof("clean update cache: %s", options.cacheDir);
  cleanCache(suffix);
  const std::string destination = (std::filesystem::path(options.cacheDir) / InstallerFileName(state.TargetUrl, suffix)).string();
  if (auto err = transfer(state, destination)) return err;
  if (auto err = Verify(destination, state, checksum)) return base::Errorf("verifying downloaded installer: %w", err);
  log().Infof("installer downloaded: %s", std::filesystem::path(destination).filename().string());
  return destination;
}

// Completes the file from what is already on disk. With 1000 bytes announced, a file of 400 is
// continued from byte 400, one of 1000 needs no request, and one of 1200 is emptied and fetched
// again. An unreadable length becomes -1, and then whatever is there is resumed.
base::Error Downloader::transfer(const State& state, const std::string& destination) {
  auto expected = base::Atoi<int64_t>(state.TargetLength);
  const int64_t want = expected.ok() ? *expected : -1;
  int64_t have = std::max<int64_t>(fileSize(destination), 0);
  if (want >= 0 && have == want) return {};  // complete already; checked before use like any other
  if (want >= 0 && have > want) {
    std::filesystem::resize_file(destination, 0);
    have = 0;
  }
  // Opened without O_TRUNC, because the bytes already present are the start of a resumed download.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("downloading: open %s: %s", destination, std::strerror(errno));
  // Closes the descriptor on every return. The worker uses it too, so each path after the worker's
  // start joins it before returning.
  struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
  } closer{fd};

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The mutex guards finished and result. The two byte counters are atomic instead, as the worker
  // updates them without taking the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  base::Error result;
  std::atomic<int64_t> completed = have;
  std::atomic<int64_t> total = want;

  auto run = [&, ctx = ctx] {
    auto attempt = [&](int64_t from) -> base::Error {
      auto req = httpclient::NewRequestWithContext(ctx, "GET", state.TargetUrl);
      if (!req.ok()) return base::Errorf("creating download request: %w", req.error());
      if (from > 0) (*req)->Header.Set("Range", base::Sprintf("bytes=%d-", from));
      auto resp = client.Do(*req);
      if (!resp.ok()) return resp.error();
      auto& r = **resp;
      if (r.StatusCode == 416 && from > 0) {
        r.Body->Close().IgnoreError();  // the refusal is what is reported
        return base::Error::New("range not satisfiable");
      }
      if (r.StatusCode < 200 || r.StatusCode > 299) {
        auto body = httpclient::ReadAtMost(*r.Body, 4096);
        r.Body->Close().IgnoreError();  // the status is what is reported
        return httpstatus::NewHTTPError(r.StatusCode, body.ok() ? *body : "");
      }
      // Status 206 means the server honoured the range. Any other success carries the whole file,
      // so writing starts at zero and the old content is cut off; otherwise a longer old file
      // would leave its tail behind.
      int64_t offset = r.StatusCode == 206 ? from : 0;
      if (r.StatusCode != 206) {
        if (::ftruncate(fd, 0) != 0) return base::Errorf("truncate: %s", std::strerror(errno));
        completed = 0;
      }
      // A partial response announces only the remaining bytes: resuming at 400 with 600 to come
      // gives a total of 1000.
      if (want < 0 && r.ContentLength >= 0) total = offset + r.ContentLength;
      std::vector<char> buf(256 << 10);
      for (;;) {
        auto n = r.Body->Read(buf.data(), buf.size());
        if (!n.ok()) {
          r.Body->Close().IgnoreError();  // read to its end, or its read error is reported
          // The end of the body counts as success here; whether enough bytes arrived is left to
          // the length check in Verify.
          if (base::Is(n.error(), base::ErrEOF)) return {};
          return n.error();
        }
        // One pwrite may take fewer bytes than offered, so the loop continues with the rest at an
        // explicit offset.
        for (size_t off = 0; off < *n;) {
          ssize_t w = ::pwrite(fd, buf.data() + off, *n - off, offset);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            r.Body->Close().IgnoreError();  // the write error is reported
            return base::Errorf("write %s: %s", destination, std::strerror(errno));
          }
          off += static_cast<size_t>(w);
          offset += w;
        }
        completed = offset;
      }
    };
    // Starts where the file on disk ends. The retry that may follow starts at zero and sends no
    // Range header, so it cannot meet the same refusal again.
    base::Error err = attempt(completed.load());
    // The file holds something the server no longer has in that form: fetch it whole.
    if (err && err.Message() == "range not satisfiable") err = attempt(0);
    // Set under the lock so that the waiting thread cannot miss the change between its test and
    // its wait.
    std::lock_guard g(mu);
    finished = true;
    result = err;
    cv.notify_all();
  };
  base::Task worker("update download", run);

  std::function<void(const State&)> report = progress;
  int64_t remembered = completed.load();
  auto lastProgress = std::chrono::steady_clock::now();
  std::unique_lock lk(mu);
  while (!finished) {
    cv.wait_for(lk, options.tick);
    if (finished) break;
    const int64_t done = completed.load();
    const int64_t all = total.load();
    State p;
    p.UpdateStatus = std::string(backend::update::kDownloadingInBackground);
    p.DownloadedFilePath = destination;
    p.TargetUrl = state.TargetUrl;
    p.TargetBuild = state.TargetBuild;
    p.TargetVersion = state.TargetVersion;
    p.TargetLength = state.TargetLength;
    p.CurrentBuild = state.CurrentBuild;
    p.CurrentVersion = state.CurrentVersion;
    p.Highlights = state.Highlights;
    // 250 of 1000 bytes gives 25. An unknown total is -1 and gives 0, which also avoids dividing
    // by zero.
    p.Progress = all > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(all) : 0;
    // Released during the callback, so a slow subscriber does not keep the worker from storing its
    // result.
    lk.unlock();
    report(p);
    lk.lock();
    // Only a count above the highest seen so far restarts the stall clock.
    if (done > remembered) {
      remembered = done;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress >= options.stallTimeout) {
      // The worker needs this lock to store its result, so joining it while holding the lock would
      // deadlock.
      lk.unlock();
      // Given up: the transfer must not write the file after we return.
      cancel();
      worker.Join();
      return ErrDownloadStalled;
    }
  }
  lk.unlock();
  // After the join the worker no longer touches the descriptor, the result or the other locals it
  // captured by reference.
  worker.Join();
  cancel();
  if (result) return base::Errorf("downloading: %w", result);
  return {};
}

// Checks the length, then the digest, then the signature, and deletes the file on any failure,
// even when only the signature could not be fetched. An unreadable length or an empty checksum
// skips that one check; the signature is always required.
base::Error Downloader::Verify(const std::string& path, const State& state, const std::string& checksum) {
  // Passes the given error through and ignores a failed removal, so the caller learns why the file
  // was refused.
  auto fail = [&](base::Error err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err;
  };
  if (auto want = base::Atoi<int64_t>(state.TargetLength); want.ok()) {
    const int64_t got = fileSize(path);
    // A missing file has the size -1 and is refused here whenever a length was announced.
    if (got != *want) return fail(base::Errorf("the file has %d bytes, the update host announced %d", got, *want));
  }
  // The signature is fetched first so that the file is read once; what fails is reported in
  // the order of the checks: the digest, then the signature.
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", state.TargetUrl + ".sig");
  base::Error sigErr;
  std::string sig;
  if (!req.ok()) {
    sigErr = req.error();
  } else if (auto resp = client.Do(*req); !resp.ok()) {
    sigErr = base::Errorf("fetching the signature: %w", resp.error());
  } else {
    auto body = httpclient::ReadAtMost(*(*resp)->Body, kMaxSignature);
    (*resp)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
    if ((*resp)->StatusCode != 200) {
      sigErr = base::Errorf("fetching the signature: %s", (*resp)->Status);
    } else if (!body.ok()) {
      sigErr = base::Errorf("fetching the signature: %w", body.error());
    } else {
      sig = std::move(*body);
    }
  }
  // Without a fetched signature the file is still hashed, so a wrong digest can be reported ahead
  // of the fetch error.
  fileChecks checks = checkFile(path, sigErr ? nullptr : &sig, options.publicKeyPEM);
  if (checks.readErr) return fail(checks.readErr);
  if (!checksum.empty()) {
    // Lower-casing comes first so that "SHA256:AB" also loses its seven-character prefix and
    // leaves "ab".
    std::string want = base::ToLower(checksum);
    if (want.starts_with("sha256:")) want = want.substr(7);
    if (checks.sha256 != want) {
      return fail(base::Errorf("the file's sha256 %s is not the appcast's %s", checks.sha256, want));
    }
  }
  // Must be tested before signatureErr, which is unset when no signature was fetched and would let
  // the file pass.
  if (sigErr) return fail(sigErr);
  if (checks.signatureErr && *checks.signatureErr) return fail(*checks.signatureErr);
  return {};
}

}  // namespace norvak::corehost::update
