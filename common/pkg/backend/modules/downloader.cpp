/*
 * Gets a file's bytes as one string, either over HTTP and HTTPS or from the local disk. The HTTP
 * side checks the scheme and the context before it sends a request, then fetches through one
 * client that its downloads share. Both classes stay private to this code, and callers reach them
 * through the two factory functions as the common Downloader interface.
 */
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/url.h"
#include "common/pkg/backend/modules/modules.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::backend::modules {
namespace {

constexpr size_t kMaxBody = 16 << 20;

// A GET straight to the server (no proxy), one connection per download, answers taken as they
// come: a redirect is an answer like any other that is not a success.
httpclient::Client& client() {
  static base::NoDestructor<httpclient::Client> c([] {
    auto transport = std::make_shared<httpclient::Transport>();
    transport->DisableKeepAlives = true;
    transport->DisableCompression = true;
    httpclient::Client c{transport};
    c.CheckRedirect = [](httpclient::Request&, const std::vector<httpclient::RequestPtr>&) {
      return httpclient::ErrUseLastResponse;
    };
    return c;
  }());
  return *c;
}

class HTTPDownloader final : public Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& address) override {
    auto url = base::ParseURL(address);
    if (!url.ok()) return url.error();
    if (url->Scheme != "http" && url->Scheme != "https") {
      return base::Errorf("downloading %s: unsupported scheme %q", address, url->Scheme);
    }
    if (auto err = ctx.Err()) return err;
    auto body = fetch(ctx, address);
    // Once the context has ended, its own error replaces fetch's formatted one, so callers can
    // test for cancellation with base::Is. A body that arrived complete is still returned.
    if (!body.ok() && ctx.IsDone()) return ctx.Err();
    return body;
  }

 private:
  static base::Result<std::string> fetch(const base::Context& ctx, const std::string& address) {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", address);
    if (!req.ok()) return base::Errorf("downloading %s: %v", address, req.error());
    (*req)->Header.Set("User-Agent", "Norvak-Desktop");
    auto resp = client().Do(*req);
    if (!resp.ok()) return base::Errorf("downloading %s: %v", address, resp.error());
    // Closes the body on every return below, the refused status and the exceeded limit included.
    struct closeAtEnd {
      ~closeAtEnd() { body->Close().IgnoreError(); }  // the answer has been read or refused
      httpclient::Body body;
    } close{(*resp)->Body};
    const int status = (*resp)->StatusCode;
    if (status < 200 || status > 299) {
      return base::Errorf("downloading %s: %s", address, (*resp)->Status);
    }
    // Asking for one byte past the limit tells a body of exactly 16777216 bytes, which passes,
    // from a longer one, which is refused.
    auto body = httpclient::ReadAtMost(*close.body, kMaxBody + 1);
    if (!body.ok()) return base::Errorf("downloading %s: %v", address, body.error());
    if (body->size() > kMaxBody) return base::Errorf("downloading %s: body limit exceeded", address);
    return std::move(*body);
  }
};

class FileDownloader final : public Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context&, const std::string& address) override {
    std::ifstream in(address, std::ios::binary);
    if (!in) return base::PathErrno("open", address, errno);
    std::ostringstream out;
    // An empty file sets the fail bit on out, not on in, so the result is an empty string and not
    // an error.
    out << in.rdbuf();
    if (in.bad()) return base::PathErrno("read", address, errno);
    return out.str();
  }
};

}  // namespace

std::shared_ptr<Downloader> NewHTTPDownloader() { return std::make_shared<HTTPDownloader>(); }
std::shared_ptr<Downloader> NewFileDownloader() { return std::make_shared<FileDownloader>(); }

}  // namespace norvak::backend::modules
