// Reads one whole file of the marketplace's location: from disk for the private marketplace,
// over HTTPS through corehost's HTTP proxy pipe for the public one, so that the user's proxy
// settings apply to every marketplace read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::extensions::downloader {

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& location) = 0;
};

// The answer of a location that is not 200; its message names the location and the status.
class StatusError : public base::ErrorImpl {
 public:
  StatusError(int code, std::string location) : StatusCode(code), Location(std::move(location)) {}
  std::string Message() const override;
  int StatusCode;
  std::string Location;
};

// Whether the file is absent: a 404 answer, or a missing file on disk.
bool IsNotFound(const base::Error& err);

std::shared_ptr<Downloader> NewFileDownloader();

struct HTTPDownloaderImpl;
using HTTPOption = std::function<base::Error(HTTPDownloaderImpl&)>;
struct HTTPDownloaderImpl {
  httpclient::Client client;
};

// The host service pipe of the desktop's HTTP proxy, "norvakHTTPProxy".
std::string ProxyPipePath();
// A transport whose every connection goes to that pipe, which sees plain requests in proxy form
// and https ones as CONNECT tunnels.
base::Result<std::shared_ptr<httpclient::Transport>> NewProxyPipeTransport();

// Downloads through NewProxyPipeTransport.
base::Result<std::shared_ptr<Downloader>> NewHttpDownloader(const std::vector<HTTPOption>& options = {});

// Sets the TLS configuration (a test's own authority, say).
HTTPOption WithTLSConfig(std::shared_ptr<httpclient::TLSConfig> tls);

}  // namespace norvak::extensions::downloader
