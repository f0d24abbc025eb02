// A small HTTP/1.1 server for tests: answers each request with what a handler returns (or
// hands the raw connection to it), over TCP on loopback or a Unix socket, plain or TLS, and
// records every request it read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/conn.h"

namespace norvak::httpclient::httptest {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // as sent: "/v1.48/_ping?x=1" or an absolute URL through a proxy
  httpclient::Header Header;
  std::string Body;
};

struct Reply {
  int Status = 200;
  // Header lines in order; a Content-Length here replaces the computed one.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Send the body chunked instead of with a length.
  bool Chunked = false;
  // When set, nothing is written for the handler: it gets the connection (after the
  // request was read) and the connection closes when it returns.
  std::function<void(netconn::Conn& conn)> Raw;
};

using Handler = std::function<Reply(const RecordedRequest& req)>;

struct Options {
  // Empty: TCP on 127.0.0.1 with a free port.
  std::string unix_path;
  // Set: TLS with this server configuration.
  std::shared_ptr<TLSConfig> tls;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:port" or the socket path.
  std::string Addr() const;
  // "http://127.0.0.1:port" ("https://..." with TLS); for Unix sockets "http://localhost".
  std::string URL() const;
  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;
  // Stops accepting, cuts open connections and joins every task.
  void Close();

 private:
  Server(Handler handler, Options options, std::unique_ptr<netconn::SocketListener> listener);
  void AcceptLoop();
  void Serve(std::shared_ptr<netconn::Conn> conn);
  void ServeConn(const std::shared_ptr<netconn::Conn>& raw);

  Handler handler_;
  Options options_;
  std::unique_ptr<netconn::SocketListener> listener_;
  mutable std::mutex m_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<netconn::Conn>> conns_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  bool closed_ = false;
  std::thread accept_thread_;
};

// A self-signed certificate and key for `host` (an IP address or a name), PEM, made fresh.
struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;
};
base::Result<TestCert> MakeCert(const std::string& host, const TestCert* issuer = nullptr);

// A TLS server on loopback whose certificate for 127.0.0.1 a fresh CA named `ca_name` issued;
// clients that trust CAPEM reach it, and nothing else on the machine does.
struct TLSServer {
  std::unique_ptr<Server> server;
  std::string CAPEM;
};
base::Result<TLSServer> StartWithTestCA(const std::string& ca_name, Handler handler);

}  // namespace norvak::httpclient::httptest
