#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/url.h"
#include "common/pkg/backend/modules/modules.h"

namespace norvak::backend::modules {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr uint64_t kMaxBody = 16 << 20;

template <typename Stream>
base::Result<std::string> exchange(Stream& stream, const base::URL& url, const std::string& address) {
  http::request<http::empty_body> req{http::verb::get, url.RequestURI(), 11};
  req.set(http::field::host, url.Host);
  req.set(http::field::user_agent, "Norvak-Desktop");
  req.set(http::field::connection, "close");
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  if (res.result_int() < 200 || res.result_int() > 299) {
    return base::Errorf("downloading %s: %d %s", address, res.result_int(), std::string(res.reason()));
  }
  return std::move(res.body());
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
    const bool tls = url->Scheme == "https";
    std::string host = url->Hostname();
    std::string port = url->Port().empty() ? (tls ? "443" : "80") : url->Port();
    try {
      asio::io_context ioc;
      tcp::socket socket(ioc);
      // Blocking I/O is interrupted by shutting the socket down when the context ends.
      std::mutex m;
      bool done = false;
      auto stop = base::AfterFuncScoped(ctx, [&] {
        std::lock_guard lock(m);
        if (!done && socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
      });
      struct Finish {
        base::AfterFuncRegistration& stop;
        std::mutex& m;
        bool& done;
        ~Finish() {
          stop();
          std::lock_guard lock(m);
          done = true;
        }
      } finish{stop, m, done};
      tcp::resolver resolver(ioc);
      auto endpoints = resolver.resolve(host, port);
      {
        // The socket must be open before the stop callback may touch it.
        tcp::socket connected(ioc);
        asio::connect(connected, endpoints);
        std::lock_guard lock(m);
        socket = std::move(connected);
      }
      if (ctx.IsDone()) return ctx.Err();
      base::Result<std::string> body = base::Error::New("unreachable");
      if (tls) {
        asio::ssl::context sslctx(asio::ssl::context::tls_client);
        sslctx.set_default_verify_paths();
        sslctx.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<tcp::socket&> stream(socket, sslctx);
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
          return base::Errorf("downloading %s: setting TLS server name failed", address);
        }
        stream.handshake(asio::ssl::stream_base::client);
        body = exchange(stream, *url, address);
      } else {
        body = exchange(socket, *url, address);
      }
      if (ctx.IsDone()) return ctx.Err();
      return body;
    } catch (const std::exception& e) {
      if (ctx.IsDone()) return ctx.Err();
      return base::Errorf("downloading %s: %s", address, e.what());
    }
  }
};

class FileDownloader final : public Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context&, const std::string& address) override {
    std::ifstream in(address, std::ios::binary);
    if (!in) return base::PathErrno("open", address, errno);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return base::PathErrno("read", address, errno);
    return out.str();
  }
};

}  // namespace

std::shared_ptr<Downloader> NewHTTPDownloader() { return std::make_shared<HTTPDownloader>(); }
std::shared_ptr<Downloader> NewFileDownloader() { return std::make_shared<FileDownloader>(); }

}  // namespace norvak::backend::modules
