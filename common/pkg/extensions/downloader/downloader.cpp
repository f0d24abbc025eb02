/*
 * Fetches a whole file into a string, either from disk or by an HTTP GET whose connections are
 * dialled to the proxy's named pipe. Both kinds report failure as an error that IsNotFound can
 * classify, so callers can tell an absent file from a failed read. Options act on the HTTP client
 * before the downloader is built around it.
 */
#include "common/pkg/extensions/downloader/downloader.h"

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "common/pkg/httpclient/conn.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"

namespace norvak::extensions::downloader {
namespace {

class fileDownloader final : public Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context&, const std::string& location) override {
    std::string path = location.starts_with("file://") ? location.substr(7) : location;
    // Binary mode keeps the bytes as stored, without line-ending translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::PathErrno("open", path, errno);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return base::PathErrno("read", path, EIO);
    return out.str();
  }
};

class httpDownloader final : public Downloader {
 public:
  explicit httpDownloader(HTTPDownloaderImpl impl) : impl_(std::move(impl)) {}

  base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& location) override {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", location);
    if (!req.ok()) return req.error();
    auto resp = impl_.client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = (*resp)->Body;
    // Closes the body on both ways out below, the status error and the full read.
    struct closeAtEnd {
      ~closeAtEnd() { body->Close().IgnoreError(); }  // the answer has been read or refused
      httpclient::Body body;
    } close{body};
    // Other success codes are refused too: a 204 has no file to return.
    if ((*resp)->StatusCode != 200) {
      return base::Error(std::make_shared<StatusError>((*resp)->StatusCode, location));
    }
    return httpclient::ReadAll(*body);
  }

 private:
  HTTPDownloaderImpl impl_;
};

}  // namespace

std::string StatusError::Message() const {
  return base::Sprintf("downloading %q, HTTP response status code: %d", Location, StatusCode);
}

bool IsNotFound(const base::Error& err) {
  // A status error is decided by its code alone, so a 500 is not "not found". Errors of other
  // types, such as a failed open, go to the file-system check.
  if (const auto* s = base::As<StatusError>(err)) return s->StatusCode == 404;
  return base::IsNotExist(err);
}

std::shared_ptr<Downloader> NewFileDownloader() { return std::make_shared<fileDownloader>(); }

std::string ProxyPipePath() { return "\\\\.\\pipe\\" + paths::IntegrationTestPrefix() + "norvakHTTPProxy"; }

base::Result<std::shared_ptr<httpclient::Transport>> NewProxyPipeTransport() {
  auto transport = std::make_shared<httpclient::Transport>();
  // The pipe's path is worked out once here and shared with the dial function, so later
  // connections of this transport use the same pipe.
  auto pipe = std::make_shared<std::string>(ProxyPipePath());
  // Whatever address the transport asks for, the connection is the proxy's pipe.
  transport->DialContext = [pipe](const base::Context& ctx, const std::string&,
                                  const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto conn = platform::DialPipe(ctx, *pipe);
    if (!conn.ok()) return conn.error();
    return httpclient::NewSocketConn(std::move(conn).value());
  };
  auto proxy = base::ParseURL("http:");
  if (!proxy.ok()) return proxy.error();
  // Makes the transport address its requests to a proxy. The proxy URL's own address does not
  // matter, as the dial function above ignores the one it is given.
  transport->Proxy = httpclient::ProxyURL(*proxy);
  return transport;
}

base::Result<std::shared_ptr<Downloader>> NewHttpDownloader(const std::vector<HTTPOption>& options) {
  auto transport = NewProxyPipeTransport();
  if (!transport.ok()) return transport.error();
  HTTPDownloaderImpl impl{httpclient::Client{*transport}};
  for (const auto& option : options) {
    // Options run in order and the first error ends the construction, so no half-configured
    // downloader is returned.
    if (auto err = option(impl)) return err;
  }
  return std::shared_ptr<Downloader>(std::make_shared<httpDownloader>(std::move(impl)));
}

HTTPOption WithTLSConfig(std::shared_ptr<httpclient::TLSConfig> tls) {
  return [tls](HTTPDownloaderImpl& d) -> base::Error {
    // The client holds its transport by a general type; the TLS field exists on
    // httpclient::Transport, so another kind is reported as an error.
    auto* t = dynamic_cast<httpclient::Transport*>(d.client.Transport.get());
    if (t == nullptr) return base::Error::New("the downloader's transport takes no TLS configuration");
    t->TLSClientConfig = tls;
    return {};
  };
}

}  // namespace norvak::extensions::downloader
