#include "common/pkg/httpclient/httptest/server.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/pkg/httpclient/beast_stream.h"
#include "common/pkg/httpclient/tls.h"

namespace norvak::httpclient::httptest {

namespace http = boost::beast::http;

base::Result<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  base::Result<std::unique_ptr<netconn::SocketListener>> l =
      options.unix_path.empty() ? platform::ListenTCP("127.0.0.1:0")
                                : platform::ListenUnix(options.unix_path, 0600, nullptr);
  if (!l.ok()) return l.error();
  std::unique_ptr<Server> s(new Server(std::move(handler), std::move(options), std::move(*l)));
  s->accept_thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

Server::Server(Handler handler, Options options, std::unique_ptr<netconn::SocketListener> listener)
    : handler_(std::move(handler)), options_(std::move(options)), listener_(std::move(listener)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const { return listener_->Address(); }

std::string Server::URL() const {
  if (!options_.unix_path.empty()) return "http://localhost";
  return (options_.tls ? "https://" : "http://") + Addr();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

int Server::Connections() const {
  std::lock_guard lock(m_);
  return accepted_;
}

void Server::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : conns_) c->Close().IgnoreError();
  }
  listener_->Close().IgnoreError();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Server::AcceptLoop() {
  for (;;) {
    auto c = listener_->AcceptSocket(base::Context::Background());
    if (!c.ok()) return;
    std::shared_ptr<netconn::Conn> conn = NewSocketConn(std::move(*c));
    std::lock_guard lock(m_);
    if (closed_) return;
    ++accepted_;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void Server::Serve(std::shared_ptr<netconn::Conn> raw) {
  ServeConn(raw);
  // The peer sees the end of the connection as soon as we are done with it.
  raw->Close().IgnoreError();
  // Its descriptor goes with the last reference: tests that count descriptors see only
  // the connections still served.
  std::lock_guard lock(m_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), raw), conns_.end());
}

void Server::ServeConn(const std::shared_ptr<netconn::Conn>& raw) {
  std::shared_ptr<netconn::Conn> conn = raw;
  if (options_.tls) {
    // The TLS layer owns a connection of its own over the same descriptor; the raw one
    // stays registered so that Close can cut it.
    auto dup = NewSocketConn(std::make_unique<netconn::FdConn>(::dup(PollFd(*raw)), raw->LocalAddr(), raw->RemoteAddr()));
    auto tls = ServerHandshake(base::Context::Background(), std::move(dup), *options_.tls);
    if (!tls.ok()) {
      // A fatal handshake-failure alert, as TLS servers answer a peer that speaks no TLS.
      static constexpr char kAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};
      raw->Write(kAlert, sizeof(kAlert)).IgnoreError();
      return;
    }
    conn = std::move(*tls);
  }
  boost::beast::flat_buffer buffer;
  base::Error io_err;
  ConnSyncStream stream(*conn, io_err);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    RecordedRequest req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.Body = msg.body();
    {
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.Raw) {
      reply.Raw(*conn);
      conn->Close().IgnoreError();
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + StatusText(reply.Status) + "\r\n";
    bool has_length = false;
    for (auto& [k, v] : reply.Headers) {
      has_length |= base::CanonicalHeaderKey(k) == "Content-Length";
      head += k + ": " + v + "\r\n";
    }
    const bool no_body = req.Method == "HEAD" || reply.Status == 204 || reply.Status == 304;
    if (reply.Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length && !(no_body && reply.Body.empty() && req.Method != "HEAD")) {
      head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
    }
    head += "\r\n";
    std::string out = head;
    if (!no_body) {
      if (reply.Chunked) {
        char size[32];
        snprintf(size, sizeof(size), "%zx\r\n", reply.Body.size());
        if (!reply.Body.empty()) out += size + reply.Body + "\r\n";
        out += "0\r\n\r\n";
      } else {
        out += reply.Body;
      }
    }
    if (!conn->Write(out.data(), out.size()).ok()) return;
    if (!parser.keep_alive()) {
      conn->CloseWrite().IgnoreError();
      return;
    }
  }
}

base::Result<TestCert> MakeCert(const std::string& host, const TestCert* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::Error::New("cannot generate a key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::random() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  EVP_PKEY* sign_key = key;
  X509* issuer_cert = nullptr;
  if (issuer != nullptr) {
    BIO* b = BIO_new_mem_buf(issuer->CertPEM.data(), static_cast<int>(issuer->CertPEM.size()));
    issuer_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(issuer->KeyPEM.data(), static_cast<int>(issuer->KeyPEM.size()));
    sign_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(cert, name);
  }
  auto add_ext = [&](int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer_cert != nullptr ? issuer_cert : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
  add_ext(NID_subject_alt_name, (ip ? "IP:" : "DNS:") + host);
  add_ext(NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
  X509_sign(cert, sign_key, EVP_sha256());

  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(b);
    return out;
  };
  TestCert out;
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  if (issuer_cert != nullptr) X509_free(issuer_cert);
  if (sign_key != key) EVP_PKEY_free(sign_key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

base::Result<TLSServer> StartWithTestCA(const std::string& ca_name, Handler handler) {
  auto ca = MakeCert(ca_name);
  if (!ca.ok()) return ca.error();
  auto cert = MakeCert("127.0.0.1", &*ca);
  if (!cert.ok()) return cert.error();
  auto pair = X509KeyPair(cert->CertPEM, cert->KeyPEM);
  if (!pair.ok()) return pair.error();
  auto tls = std::make_shared<TLSConfig>();
  tls->Certificates.push_back(*pair);
  auto server = Server::Start(std::move(handler), {.tls = tls});
  if (!server.ok()) return server.error();
  return TLSServer{std::move(*server), ca->CertPEM};
}

}  // namespace norvak::httpclient::httptest
