// The update download: one installer (or delta) at a time into the update cache folder,
// continued with a range request after an interruption, watched for progress and stalls, and
// checked (length, digest, the maker's detached signature) before anything may run it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/update/update.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::update {

using backend::update::State;

extern const base::Error ErrDownloadStalled;

struct DownloaderOptions {
  std::shared_ptr<::norvak::httpclient::RoundTripper> transport;
  // The update cache folder ("NorvakDesktopUpdates" in the user's temporary folder).
  std::string cacheDir;
  bool unattended = false;
  // The maker's public key (PEM) that signs every installer and delta; empty: nothing can be
  // verified, so nothing downloaded is ever run.
  std::string publicKeyPEM;
  base::Duration tick = std::chrono::milliseconds(500);
  base::Duration stallTimeout = std::chrono::seconds(60);
  base::Duration overallTimeout = std::chrono::seconds(3600);
};

// The cached file's name for a target: "Installer (12345).exe" (unattended: a random part too).
std::string InstallerFileName(const std::string& targetURL, const std::string& suffix);

// The installer's command line after its path.
std::vector<std::string> InstallerArgs(bool unattended, bool alwaysRunService);

class Downloader {
 public:
  explicit Downloader(DownloaderOptions options);

  // The downloaded and verified file's path. `checksum` is the full installer's digest (empty
  // for a delta or when the appcast gives none).
  base::Result<std::string> DownloadInstaller(const State& state, const std::string& checksum);
  void RegisterProgress(std::function<void(const State&)> progress);
  // The checks a file passes before it may run: its length when known, its digest when
  // given and the signature served beside it. A file that fails is deleted.
  base::Error Verify(const std::string& path, const State& state, const std::string& checksum);

 private:
  base::Error transfer(const State& state, const std::string& destination);
  void cleanCache(const std::string& suffix);

  DownloaderOptions options;
  ::norvak::httpclient::Client client;
  std::function<void(const State&)> progress = [](const State&) {};
  std::mutex m;
};

}  // namespace norvak::corehost::update
