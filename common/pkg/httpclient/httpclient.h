// A general HTTP/1.1 client: requests and responses with streaming bodies, a transport with
// a pluggable dial function, TLS, a keep-alive pool, proxies (fixed or from the environment,
// CONNECT for https), optional gzip decompression, a redirect hook, cancellation through the
// request's Context, and taking over the connection after a 101 answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/httpclient/conn.h"
#include "common/pkg/httpclient/header.h"
#include "common/pkg/httpclient/tls.h"

namespace norvak::httpclient {

// A body stream. Read returns the bytes read (at least one) or ErrEOF at the end.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Error Close() = 0;
};
using Body = std::shared_ptr<ReadCloser>;

// A body over bytes held in memory.
Body StringBody(std::string data);
// Everything left in a body (it is not closed).
base::Result<std::string> ReadAll(ReadCloser& body);
// At most `limit` bytes of a body (it is not closed).
base::Result<std::string> ReadAtMost(ReadCloser& body, size_t limit);

struct Request {
  std::string Method = "GET";
  base::URL URL;
  httpclient::Header Header;
  // Sent as given; none for no body.
  httpclient::Body Body;
  // -1: unknown (the body is sent chunked); 0 with a body also means unknown.
  int64_t ContentLength = 0;
  // The Host header; empty: the URL's host.
  std::string Host;
  // Ends the request in flight: dialling, sending, waiting and reading the body.
  base::Context Ctx = base::Context::Background();
  // Ask the server to close the connection after the answer and do not reuse it.
  bool Close = false;
};
using RequestPtr = std::shared_ptr<Request>;

// Go's http.NewRequestWithContext: parses the URL; a string body gets its length.
base::Result<RequestPtr> NewRequestWithContext(const base::Context& ctx, std::string_view method,
                                               std::string_view url, Body body = nullptr);

class Response {
 public:
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Proto = "HTTP/1.1";
  httpclient::Header Header;
  // Never null; empty for answers without a body. Closing it before its end closes the
  // connection; reading it to the end returns the connection to the idle pool.
  httpclient::Body Body;
  // -1 when unknown.
  int64_t ContentLength = -1;
  // The body was gzip-compressed and is served decompressed.
  bool Uncompressed = false;
  // The request that produced the answer (the last one of a redirect chain).
  RequestPtr Request;

  // For a 101 answer: the raw connection, serving first the bytes read beyond the answer's
  // head. Once only; null otherwise.
  std::unique_ptr<netconn::Conn> Hijack();

  // Set by the transport.
  std::unique_ptr<netconn::Conn> upgraded_;
};
using ResponsePtr = std::shared_ptr<Response>;

// The standard text of a status code ("Not Found"), empty when unknown.
std::string StatusText(int code);

// Go's *url.Error: "Get \"http://x/y\": cause". Every failure of Client::Do has this form.
class URLError : public base::ErrorImpl {
 public:
  URLError(std::string op, std::string url, base::Error err)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  bool Timeout() const;
  std::string Op;
  std::string URL;
  base::Error Err;
};

// A network failure ("dial tcp 127.0.0.1:1: i/o timeout") that knows whether it was a time-out.
class NetError : public base::ErrorImpl {
 public:
  NetError(std::string text, base::Error err, bool timeout)
      : text_(std::move(text)), err_(std::move(err)), timeout_(timeout) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string text_;
  base::Error err_;
  bool timeout_;
};

// Whether the first network error of the chain reports a time-out.
bool IsTimeout(const base::Error& err);

// One request, one answer.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<ResponsePtr> RoundTrip(const RequestPtr& req) = 0;
};

// Opens a connection for "tcp" / "unix" (or any network a custom function knows) to `addr`.
using DialContextFunc =
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context& ctx, const std::string& network,
                                                      const std::string& addr)>;
// The proxy for a request, or none for a direct connection.
using ProxyFunc = std::function<base::Result<std::optional<base::URL>>(const Request& req)>;

// Go's http.ProxyFromEnvironment: HTTPS_PROXY for https, HTTP_PROXY for http (either case),
// nothing for hosts that NO_PROXY names and for localhost and loopback addresses. A proxy
// value without a scheme is taken as http://.
base::Result<std::optional<base::URL>> ProxyFromEnvironment(const Request& req);
// Always the given proxy.
ProxyFunc ProxyURL(base::URL proxy);

// The default dial: "tcp" (host:port, with `connect_timeout` when non-zero) or "unix" (a
// socket path), honouring the context.
DialContextFunc NetDialer(base::Duration connect_timeout = {});

// Settings are read at each request: set them before the transport is shared.
class Transport : public RoundTripper {
 public:
  Transport();
  ~Transport() override;

  // Null: NetDialer().
  DialContextFunc DialContext;
  // Null: always direct.
  ProxyFunc Proxy;
  // Headers of CONNECT requests to a proxy.
  httpclient::Header ProxyConnectHeader;
  // For https: null means default verification against the system pool.
  std::shared_ptr<TLSConfig> TLSClientConfig;
  bool DisableKeepAlives = false;
  // Do not ask for gzip and do not decompress.
  bool DisableCompression = false;
  // Idle connections kept at most, in total (0: no limit) and per host (0: 2).
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  // How long a connection may stay idle in the pool (0: no limit).
  base::Duration IdleConnTimeout{};
  // How long to wait for the answer's head after sending (0: no limit).
  base::Duration ResponseHeaderTimeout{};

  base::Result<ResponsePtr> RoundTrip(const RequestPtr& req) override;
  // Closes the idle pooled connections; busy ones stay.
  void CloseIdleConnections();
  // A new transport with the same settings and an empty pool.
  std::shared_ptr<Transport> Clone() const;
  // Connections currently idle in the pool.
  size_t IdleCount() const;

  class Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// Returned by a redirect policy to get the redirect answer itself instead of following it.
extern const base::Error ErrUseLastResponse;

// Given the next request (which it may change) and the requests made so far, oldest first.
using CheckRedirectFunc = std::function<base::Error(Request& req, const std::vector<RequestPtr>& via)>;

// The transport of clients that name none; null restores a plain one. A program sets it once
// at start, to send its own traffic the way its settings say.
void SetDefaultTransport(std::shared_ptr<RoundTripper> rt);
std::shared_ptr<RoundTripper> DefaultTransport();

// Go's http.Client. Copyable: copies share the transport.
class Client {
 public:
  // Null: DefaultTransport().
  std::shared_ptr<RoundTripper> Transport;
  // Null: follow up to 10 redirects.
  CheckRedirectFunc CheckRedirect;
  // Overall limit of a request including reading its body (0: none).
  base::Duration Timeout{};

  // Sends the request, following redirects as the policy allows. Transport failures and
  // policy errors come back as URLError; a policy error also returns the (closed) answer.
  base::Result<ResponsePtr> Do(const RequestPtr& req) const;
};

// Sends `req` on an already open connection and reads the answer's head (one exchange, no
// pool): for raw upgrades. The answer's body reads from the connection; a 101 answer gives
// the connection back through Hijack.
base::Result<ResponsePtr> RoundTripOnConn(std::unique_ptr<netconn::Conn> conn, const RequestPtr& req);

}  // namespace norvak::httpclient
