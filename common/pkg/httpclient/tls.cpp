/*
 * TLS for socket connections on top of OpenSSL, for both the client and the server side. A
 * handshake takes over a connected socket, builds a fresh SSL_CTX from the TLSConfig, runs
 * SSL_connect or SSL_accept while also watching the caller's context, and returns a TLSConn that
 * owns socket, context and session. From then on the TLSConn's reads and writes share one lock
 * around the SSL object and wait for the socket outside it. The rest loads certificates: pools of
 * trusted roots kept as PEM text, key pairs checked before they are handed out, and the cipher
 * suite names that OpenSSL understands.
 */
#include "common/pkg/httpclient/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "base/time.h"
#include "platform/certstore.h"

namespace norvak::httpclient {
namespace {

// The most recent OpenSSL error text, or `fallback`.
std::string SSLErrorText(std::string_view fallback) {
  // Reading to the end also empties this thread's queue, so that an old entry is not taken for the
  // cause of a later failure.
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  // "error:0A000412:SSL routines::sslv3 alert bad certificate" -> the reason only.
  std::string text = buf;
  auto pos = text.rfind(':');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// `what` shows up only when OpenSSL left no reason of its own in the queue.
base::Error TLSError(std::string_view what) { return base::Error::New("tls: " + SSLErrorText(what)); }

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// Reads one certificate from each entry, which is enough because AppendCertsFromPEM splits a
// bundle into one entry per certificate. The store takes its own reference, so the local one is
// freed.
base::Error AddPool(X509_STORE* store, const CertPool& pool) {
  for (const auto& pem : pool.PEMs()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return TLSError("bad certificate in pool");
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  return {};
}

// The first certificate in CertPEM is the leaf and those after it are sent along as its chain. The
// same BIO is read on for the chain, so it must stay open until the loop ends.
base::Error UseCertificate(SSL_CTX* ctx, const Certificate& c) {
  BIO* bio = BIO_new_mem_buf(c.CertPEM.data(), static_cast<int>(c.CertPEM.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(bio);
    return TLSError("failed to find any PEM data in certificate input");
  }
  // The context keeps its own reference to the leaf, hence the free below. An extra chain
  // certificate instead passes into the context's ownership and must not be freed here.
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
  ERR_clear_error();  // the end of the chain reads as an error
  BIO_free(bio);
  if (ok != 1) return TLSError("bad certificate");
  bio = BIO_new_mem_buf(c.KeyPEM.data(), static_cast<int>(c.KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return TLSError("failed to find any PEM data in key input");
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // A key can be well formed and still belong to another certificate; the check catches that here
  // and not in the middle of a handshake.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return {};
}

base::Result<CtxPtr> NewContext(const TLSConfig& config, bool server) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return TLSError("cannot create context");
  int min = config.MinVersion == 0 ? kVersionTLS12 : config.MinVersion;
  // Unset means TLS 1.2 as the lowest version. Only kVersionTLS13 is mapped to OpenSSL's constant;
  // another value is passed on as it is.
  SSL_CTX_set_min_proto_version(ctx.get(), min == kVersionTLS13 ? TLS1_3_VERSION : min);
  // With partial writes SSL_write may return after a part of the data, which TLSConn::Write adds
  // up in its loop. The second mode lets a repeated write come from a buffer at another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The ids become a colon-separated list in the given order, so 0xC02F and 0xC030 give
  // "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"; ids without a name are left out.
  // This list governs TLS 1.2 and below, as OpenSSL configures the TLS 1.3 suites separately.
  if (!config.CipherSuites.empty()) {
    std::vector<std::string> names;
    for (uint16_t id : config.CipherSuites) {
      if (auto n = CipherSuiteName(id); !n.empty()) names.push_back(n);
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), base::Join(names, ":").c_str()) != 1) return TLSError("no cipher suite");
  }
  if (config.PreferServerCipherSuites) SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (server) {
    if (config.Certificates.empty()) return base::Error::New("tls: neither Certificates nor GetCertificate set in Config");
    if (auto err = UseCertificate(ctx.get(), config.Certificates.front())) return err;
    if (config.ClientCAs) {
      if (auto err = AddPool(SSL_CTX_get_cert_store(ctx.get()), *config.ClientCAs)) return err;
      // SSL_VERIFY_PEER asks the client for a certificate and checks one that comes, but lets a
      // client without one go on. The second flag ends the handshake in that case.
      SSL_CTX_set_verify(ctx.get(), config.ClientCertOptional ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
    return ctx;
  }
  for (const auto& c : config.Certificates) {
    if (auto err = UseCertificate(ctx.get(), c)) return err;
  }
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    // This checks the chain against the roots; the host name to match is set per connection in
    // Handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    auto roots = config.RootCAs ? config.RootCAs : SystemCertPool();
    if (auto err = AddPool(SSL_CTX_get_cert_store(ctx.get()), *roots)) return err;
  }
  return ctx;
}

// A socket BIO whose writes never raise SIGPIPE: a peer that hangs up must give an error,
// not end the process.
int SockWrite(BIO* b, const char* data, int len) {
  // A retry flag left from an earlier call would make SSL_get_error report a wait where there was
  // a real failure.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len),
                     MSG_NOSIGNAL);
  // The retry flag is what turns a full socket buffer into SSL_ERROR_WANT_WRITE, on which the
  // callers wait and try again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and needs a success for it, though nothing is
// buffered here. Other commands are answered with 0.
long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* NewSocketBIO(int fd) {
  // The method table is built once, on the first call, and shared by the BIOs made later;
  // initialising a local static is thread-safe in C++.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norvak socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // The descriptor itself is stored in the data pointer. The method has no destroy callback, so
  // freeing the BIO leaves the socket open for the FdConn that owns it.
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

bool IsIP(std::string_view host) {
  unsigned char buf[sizeof(in6_addr)];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// TLS over a socket. SSL objects are not safe for concurrent use, while raw streams read in
// one thread and write in another: every SSL call runs under one lock on a non-blocking
// socket, and waiting for the socket happens outside the lock, in the socket connection's
// own wait, which keeps its deadlines and ends at Close.
class TLSConn : public netconn::Conn, public netconn::PollableConn {
 public:
  // Expects a session whose handshake is finished and whose BIO uses the descriptor of `inner`,
  // already set non-blocking.
  TLSConn(std::unique_ptr<netconn::FdConn> inner, CtxPtr ctx, SSLPtr ssl)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (Expired(read_deadline_)) return netconn::ErrTimeout;
    for (;;) {
      bool write = false;
      {
        std::lock_guard lock(m_);
        if (closed_) return base::ErrClosed;
        // SSL_get_error reads the thread's error queue, which anything else on this thread
        // may have left filled: a wait for bytes would pass for a failure.
        ERR_clear_error();
        // SSL_read takes an int, so a request is capped at 1 << 30 bytes: a size of 3 GiB would
        // not fit. A shorter read is fine, as the count is returned.
        int got = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (got > 0) return static_cast<size_t>(got);
        int e = SSL_get_error(ssl_.get(), got);
        // The peer sent close_notify, the orderly end of a TLS stream.
        if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
        // The direction comes from OpenSSL and not from the call: a read may first have to send
        // something, and a write to receive, for instance while keys are updated.
        if (e == SSL_ERROR_WANT_READ) write = false;
        else if (e == SSL_ERROR_WANT_WRITE) write = true;
        else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return closed_ ? base::ErrClosed : base::ErrEOF;
        else return closed_ ? base::ErrClosed : TLSError("read failed");
      }
      if (auto err = Wait(write)) return err;
    }
  }

  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (Expired(write_deadline_)) return netconn::ErrTimeout;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // Returns only when all n bytes went in or on an error, which does not tell how many were
    // sent. Of 40000 bytes, SSL_write may take 16384, 16384 and then 7232, as a TLS record holds
    // at most 16384.
    while (done < n) {
      bool write = false;
      {
        std::lock_guard lock(m_);
        if (closed_) return base::ErrClosed;
        ERR_clear_error();  // as in Read
        int put = SSL_write(ssl_.get(), p + done, static_cast<int>(std::min<size_t>(n - done, 1 << 30)));
        if (put > 0) {
          done += static_cast<size_t>(put);
          // This leaves the block and so drops the lock, which gives a reader on another thread a
          // chance between two pieces.
          continue;
        }
        int e = SSL_get_error(ssl_.get(), put);
        if (e == SSL_ERROR_WANT_READ) write = false;
        else if (e == SSL_ERROR_WANT_WRITE) write = true;
        else return closed_ ? base::ErrClosed : TLSError("write failed");
      }
      if (auto err = Wait(write)) return err;
    }
    return n;
  }

  base::Error Close() override {
    {
      std::lock_guard lock(m_);
      if (closed_) return base::ErrClosed;
      // Set before the socket is closed, so that a thread woken from its wait by the close finds
      // the flag and reports ErrClosed. Later reads and writes stop at it before they touch the
      // SSL object.
      closed_ = true;
    }
    return inner_->Close();
  }

  base::Error CloseWrite() override {
    {
      std::lock_guard lock(m_);
      // The alert has to go out before the socket's write side is shut below, since nothing can be
      // sent after that.
      SSL_shutdown(ssl_.get());  // close_notify: the peer's read ends cleanly
    }
    return inner_->CloseWrite();
  }

  netconn::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override {
    // The deadline is kept twice: here for the check at the start of a call, and in the socket for
    // the waits.
    read_deadline_ = write_deadline_ = base::UnixNano(t);
    return inner_->SetDeadline(t);
  }
  base::Error SetReadDeadline(base::Time t) override {
    read_deadline_ = base::UnixNano(t);
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Time t) override {
    write_deadline_ = base::UnixNano(t);
    return inner_->SetWriteDeadline(t);
  }

  int PollFd() const override { return inner_->Fd(); }
  // What is readable on the descriptor is encrypted, and decrypted bytes may already sit in the
  // SSL object, so data has to come through Read.
  base::Result<size_t> ReadNow(void*, size_t) override { return netconn::ErrUnsupported; }

  bool PeerVerified() {
    std::lock_guard lock(m_);
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    // Both halves are needed: OpenSSL also reports X509_V_OK when the peer sent no certificate at
    // all.
    return peer && SSL_get_verify_result(ssl_.get()) == X509_V_OK;
  }

 private:
  // A wait that the socket's Close ended reports this conn's own close.
  base::Error Wait(bool write) {
    base::Error err = inner_->WaitReady(write);
    if (!err) return {};
    std::lock_guard lock(m_);
    return closed_ ? base::ErrClosed : err;
  }

  // A deadline that has passed fails a call before it looks, also one that would find its
  // bytes decrypted already; the waits themselves keep the socket's copy of the deadline.
  static bool Expired(const std::atomic<int64_t>& deadline) {
    const int64_t d = deadline.load(std::memory_order_relaxed);
    // Zero stands for no deadline, which is also the value before one is set.
    return d != 0 && d <= base::UnixNano(base::Now());
  }

  // Members are destroyed in reverse order: the session goes first, then its context, and last the
  // socket whose descriptor the session's BIO uses.
  std::unique_ptr<netconn::FdConn> inner_;
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};
  CtxPtr ctx_;
  SSLPtr ssl_;
  std::mutex m_;
  bool closed_ = false;
};

// Drives both sides of a handshake. The connection is consumed in either outcome: on success it
// lives on in the TLSConn, on an error it is destroyed on return.
base::Result<std::unique_ptr<netconn::Conn>> Handshake(const base::Context& ctx, std::unique_ptr<netconn::Conn> dialled,
                                                       const TLSConfig& config, bool server,
                                                       std::string_view server_name) {
  // TLS runs over the socket itself (a tunnel's answer leaves nothing buffered before it).
  std::unique_ptr<netconn::FdConn> conn(dynamic_cast<netconn::FdConn*>(dialled.get()));
  if (!conn) return base::Error::New("tls: the connection is not a socket");
  // Now conn is the owner, so dialled has to let go, or the object would be deleted twice. When
  // the cast fails, conn is null and dialled still owns the connection.
  dialled.release();
  auto sctx = NewContext(config, server);
  if (!sctx.ok()) return sctx.error();
  SSLPtr ssl(SSL_new(sctx->get()));
  if (!ssl) return TLSError("cannot create connection");
  // Non-blocking mode makes SSL_connect and SSL_accept return when they would wait, so that the
  // poll below can watch the caller's context too.
  int fd = conn->Fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  BIO* bio = NewSocketBIO(fd);
  // Read and write side are the same BIO; SSL_set_bio then takes over its single reference, and
  // SSL_free releases it.
  SSL_set_bio(ssl.get(), bio, bio);
  // The first record header the peer sent: a plain HTTP server answers the client hello
  // with "HTTP/", which deserves its own error (callers fall back to plain HTTP on it).
  std::string first_header;
  if (!server) {
    SSL_set_msg_callback(ssl.get(), [](int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
      auto* header = static_cast<std::string*>(arg);
      // A TLS record header is five bytes long, just the length of "HTTP/", so an answer such as
      // "HTTP/1.0 400" shows up here by its first five bytes.
      if (!write_p && content_type == SSL3_RT_HEADER && header->empty()) header->assign(static_cast<const char*>(buf), len);
    });
    SSL_set_msg_callback_arg(ssl.get(), &first_header);
  }
  if (!server) {
    // The configured name goes before the one the caller dialled, both for the certificate check
    // and for the name sent to the server.
    std::string name = config.ServerName.empty() ? std::string(server_name) : config.ServerName;
    if (!config.InsecureSkipVerify) {
      if (name.empty()) return base::Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
      // Certificates list addresses and DNS names in different fields, so an IP address has to be
      // matched by its own call.
      if (IsIP(name)) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      else SSL_set1_host(ssl.get(), name.c_str());
    }
    // The server name extension carries host names and no address literals. It is sent even when
    // verification is off, since a server may choose its certificate by it.
    if (!name.empty() && !IsIP(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (!config.NextProtos.empty()) {
      std::string wire;
      for (const auto& p : config.NextProtos) {
        if (p.empty() || p.size() > 255) return base::Error::New("tls: invalid NextProtos value");
        // Each protocol goes on the wire behind one length byte, hence the limit of 255: "h2" and
        // "http/1.1" become 2, "h2", 8, "http/1.1", 12 bytes in all.
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      // Unlike most OpenSSL calls, this one returns 0 for success.
      if (SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        return TLSError("cannot set the application protocols");
      }
    }
  }
  if (server && !config.NextProtos.empty()) {
    // The server's first protocol that the client offers; none offered in common: no protocol.
    // The callback runs only inside the handshake below, while config lives.
    SSL_CTX_set_alpn_select_cb(
        sctx->get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) -> int {
          for (const auto& p : static_cast<const TLSConfig*>(arg)->NextProtos) {
            // Steps from one length byte to the next. If the client offers "h2" and "http/1.1" and
            // p is "http/1.1", i = 0 has length 2 and does not match; i = 3 has length 8, ends at
            // 3 + 1 + 8 = 12 = inlen, and matches. The outer loop runs over the server's list, so
            // its order decides.
            for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
              if (in[i] == p.size() && i + 1u + in[i] <= inlen && std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == p) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
          }
          // The handshake goes on without an agreed protocol.
          return SSL_TLSEXT_ERR_NOACK;
        },
        const_cast<TLSConfig*>(&config));
  }
  for (;;) {
    ERR_clear_error();
    int r = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else {
      // Looked at before the other causes, because OpenSSL itself would only report a malformed
      // record.
      if (!server && first_header.starts_with("HTTP/")) {
        return base::Error::New("http: server gave HTTP response to HTTPS client");
      }
      long verify = SSL_get_verify_result(ssl.get());
      if (!server && verify != X509_V_OK) {
        return base::Error::New(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(verify));
      }
      return TLSError(e == SSL_ERROR_SYSCALL ? "handshake failed: EOF" : "handshake failed");
    }
    // There is no timeout of its own: the wait ends when the socket is ready or the context is
    // done. An interrupted poll just leads to another round.
    pollfd p[2] = {{fd, events, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Wrap(base::Errno(errno), "poll");
    if (ctx.IsDone()) return ctx.Err();
  }
  // The callback's argument is the local first_header, which is gone after the return, while the
  // session lives on in the TLSConn.
  if (!server) SSL_set_msg_callback(ssl.get(), nullptr);
  if (server) SSL_CTX_set_alpn_select_cb(sctx->get(), nullptr, nullptr);  // config is the caller's
  return std::unique_ptr<netconn::Conn>(std::make_unique<TLSConn>(std::move(conn), std::move(*sctx), std::move(ssl)));
}

}  // namespace

// True when at least one certificate was read. Reading stops at the first block that does not
// parse, and those before it stay in the pool.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    // The text belongs to the BIO's memory, so it is copied before the BIO is freed.
    pems_.emplace_back(data, static_cast<size_t>(len));
    BIO_free(out);
    X509_free(cert);
    any = true;
  }
  // The loop ends on a failed read, even at a normal end of input; its error must not stay in the
  // queue.
  ERR_clear_error();
  BIO_free(bio);
  return any;
}

std::shared_ptr<CertPool> SystemCertPool() {
  auto pool = std::make_shared<CertPool>();
  // The places where Linux distributions keep their bundle; only the first file that opens is
  // used.
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    pool->AppendCertsFromPEM(ss.str());
    break;
  }
  // Windows verifies against the user's trusted roots as well as the machine's.
  if (auto store = platform::OpenCurrentUserSystemStore("Root"); store.ok()) {
    while (auto der = store->Next()) {
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy of it.
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
      // An entry that does not decode is skipped, so that one odd certificate does not cost the
      // others.
      if (!cert) continue;
      BIO* bio = BIO_new(BIO_s_mem());
      if (PEM_write_bio_X509(bio, cert) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pool->AppendCertsFromPEM(std::string_view(data, static_cast<size_t>(n)));
      }
      BIO_free(bio);
      X509_free(cert);
    }
  }
  return pool;
}

base::Result<Certificate> X509KeyPair(std::string cert_pem, std::string key_pem) {
  Certificate c{std::move(cert_pem), std::move(key_pem)};
  // This context serves only to run UseCertificate's checks, including that key and certificate
  // match. The result holds the PEM text, which NewContext loads again for each connection.
  CtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (auto err = UseCertificate(ctx.get(), c)) return err;
  return c;
}

base::Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  // A file that does not open gives a path error, which names the file, as opposed to the TLS
  // errors for bad contents.
  auto read = [](const std::string& path) -> base::Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::NewPathError("open", path, base::Errno(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto cert = read(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = read(key_file);
  if (!key.ok()) return key.error();
  return X509KeyPair(std::move(*cert), std::move(*key));
}

std::string CipherSuiteName(uint16_t id) {
  static const std::map<uint16_t, std::string> kNames = {
      {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"}, {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
      {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"}, {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
      {0xC00A, "ECDHE-ECDSA-AES256-SHA"},        {0xC009, "ECDHE-ECDSA-AES128-SHA"},
      {0xC014, "ECDHE-RSA-AES256-SHA"},          {0xC013, "ECDHE-RSA-AES128-SHA"},
      {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},   {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  auto it = kNames.find(id);
  // The empty string marks an id outside the table, such as 0x1301 of TLS 1.3, and NewContext
  // leaves those out.
  return it == kNames.end() ? "" : it->second;
}

base::Result<std::unique_ptr<netconn::Conn>> ClientHandshake(const base::Context& ctx, std::unique_ptr<netconn::Conn> conn,
                                                    const TLSConfig& config, std::string_view server_name) {
  return Handshake(ctx, std::move(conn), config, false, server_name);
}

base::Result<std::unique_ptr<netconn::Conn>> ServerHandshake(const base::Context& ctx, std::unique_ptr<netconn::Conn> conn,
                                                    const TLSConfig& config) {
  // The name is empty because only the client side of Handshake uses it.
  return Handshake(ctx, std::move(conn), config, true, "");
}

bool PeerCertificateVerified(const netconn::Conn& conn) {
  auto* tls = dynamic_cast<const TLSConn*>(&conn);
  // False for a connection that is not TLS. The cast drops const because PeerVerified takes the
  // connection's lock.
  return tls && const_cast<TLSConn*>(tls)->PeerVerified();
}

}  // namespace norvak::httpclient
