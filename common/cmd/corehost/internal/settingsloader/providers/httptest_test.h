// For tests: the shared loopback HTTP(S) test server with a throw-away certificate, seen the way
// these tests read a request, and a tinyproxy started on a free port.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::httptest {

struct Request {
  std::string Method, Target, Body;
  std::map<std::string, std::string> Headers;  // lower-case names
};
struct Reply {
  int Status = 200;
  std::string Body;
};

// A certificate for 127.0.0.1 made with the openssl program.
inline httpclient::Certificate MakeCertificate(const std::string& dir) {
  base::Command cmd("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  auto [out, err] = cmd.CombinedOutput();
  EXPECT_FALSE(err) << out;
  auto cert = httpclient::LoadX509KeyPair(dir + "/cert.pem", dir + "/key.pem");
  EXPECT_TRUE(cert.ok());
  return cert.ok() ? *cert : httpclient::Certificate{};
}

// The shared test server with this package's view of a request: lower-case header names and
// a JSON reply that closes the connection.
class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  Server(bool tls, Handler handler) {
    httpclient::httptest::Options options;
    if (tls) {
      options.tls = std::make_shared<httpclient::TLSConfig>();
      options.tls->Certificates.push_back(MakeCertificate(dir_.path()));
    }
    auto s = httpclient::httptest::Server::Start(
        [handler = std::move(handler)](const httpclient::httptest::RecordedRequest& req) {
          Reply reply = handler(View(req));
          return httpclient::httptest::Reply{
              .Status = reply.Status,
              .Headers = {{"Content-Type", "application/json"}, {"Connection", "close"}},
              .Body = std::move(reply.Body)};
        },
        options);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    config_ = options.tls;
    server_ = std::move(*s);
  }

  std::string Host() const { return server_->Addr(); }
  // A client that trusts this server's certificate, through the proxy when given.
  httpclient::Client Client(std::optional<base::URL> proxy = std::nullopt) const {
    auto transport = std::make_shared<httpclient::Transport>();
    if (config_) {
      auto tls = std::make_shared<httpclient::TLSConfig>();
      tls->RootCAs = std::make_shared<httpclient::CertPool>();
      tls->RootCAs->AppendCertsFromPEM(config_->Certificates[0].CertPEM);
      transport->TLSClientConfig = tls;
    }
    if (proxy) transport->Proxy = httpclient::ProxyURL(*proxy);
    httpclient::Client c;
    c.Transport = transport;
    return c;
  }
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    for (const auto& r : server_->Requests()) out.push_back(View(r));
    return out;
  }

 private:
  static Request View(const httpclient::httptest::RecordedRequest& req) {
    Request r{req.Method, req.Target, req.Body, {}};
    for (const auto& [name, values] : req.Header.entries()) {
      if (!values.empty()) r.Headers[base::ToLower(name)] = values.back();
    }
    return r;
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<httpclient::TLSConfig> config_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

// tinyproxy on a port that was free a moment ago, logging to its folder; stopped at the end.
class Tinyproxy {
 public:
  Tinyproxy() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) Start();
    EXPECT_TRUE(ready_) << "tinyproxy did not start";
  }
  ~Tinyproxy() { Stop(); }
  base::URL URL() const { return *base::ParseURL("http://127.0.0.1:" + std::to_string(port_)); }
  // Lines of its log that mention text (it logs each CONNECT it serves).
  bool Logged(const std::string& text) const {
    std::ifstream in(dir_.path() + "/tinyproxy.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  void Start() {
    port_ = FreePort();
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir_.path()
                        << "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
    cmd_ = std::make_unique<base::Command>("tinyproxy", std::vector<std::string>{"-d", "-c", conf});
    if (cmd_->Start()) return;
    // Ready once it accepts connections.
    for (int i = 0; i < 200 && !ready_; ++i) {
      auto c = platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port_));
      if (c.ok()) {
        ready_ = true;
        break;
      }
      base::Context::Background().WaitFor(std::chrono::milliseconds(25));  // polling for the port: nothing to wait on
    }
    if (!ready_) Stop();
  }
  void Stop() {
    if (!cmd_) return;
    ::kill(cmd_->Pid(), SIGTERM);
    cmd_->Wait().IgnoreError();
    cmd_.reset();
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<base::Command> cmd_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace norvak::httptest
