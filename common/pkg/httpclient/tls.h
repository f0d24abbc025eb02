// TLS settings and connections (OpenSSL) for the HTTP client and its neighbours.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/conn.h"

namespace norvak::httpclient {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A set of trusted certificates (PEM texts).
class CertPool {
 public:
  // Adds every certificate of a PEM text; false when none could be parsed.
  bool AppendCertsFromPEM(std::string_view pem);
  const std::vector<std::string>& PEMs() const { return pems_; }
  bool empty() const { return pems_.empty(); }

 private:
  std::vector<std::string> pems_;
};

// The operating system's trusted certificates; an empty pool when they cannot be loaded.
std::shared_ptr<CertPool> SystemCertPool();

// A certificate chain with its private key (PEM texts).
struct Certificate {
  std::string CertPEM;
  std::string KeyPEM;
};
// Checks that the key matches the certificate.
base::Result<Certificate> X509KeyPair(std::string cert_pem, std::string key_pem);
base::Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

struct TLSConfig {
  // Client certificates (client side) or the served certificate (server side).
  std::vector<Certificate> Certificates;
  // Trusted roots; null: the system pool.
  std::shared_ptr<CertPool> RootCAs;
  // Client CAs a server verifies client certificates against; null: no client verification.
  std::shared_ptr<CertPool> ClientCAs;
  // With ClientCAs: a client without a certificate is let in too (a certificate it does give is
  // still verified), and the server asks PeerCertificateVerified what it may serve it.
  bool ClientCertOptional = false;
  // The name checked against the server certificate and sent as SNI; empty: the dialled host.
  std::string ServerName;
  bool InsecureSkipVerify = false;
  // The application protocols a client offers (ALPN), most wanted first; empty: none.
  std::vector<std::string> NextProtos;
  // 0: TLS 1.2.
  uint16_t MinVersion = 0;
  // IANA code points; empty: the library's defaults. Applies to TLS 1.2 and lower.
  std::vector<uint16_t> CipherSuites;
  bool PreferServerCipherSuites = false;

  std::shared_ptr<TLSConfig> Clone() const { return std::make_shared<TLSConfig>(*this); }
};

// The OpenSSL name of an IANA cipher suite ("ECDHE-RSA-AES128-GCM-SHA256"), empty when unknown.
std::string CipherSuiteName(uint16_t id);

// Runs the client handshake over `conn`, a socket (verifying the server unless the config says not to)
// and returns the TLS connection. `server_name` is used when the config names none.
base::Result<std::unique_ptr<netconn::Conn>> ClientHandshake(const base::Context& ctx,
                                                             std::unique_ptr<netconn::Conn> conn,
                                                             const TLSConfig& config, std::string_view server_name);
// Whether the peer of a TLS connection gave a certificate that verified against the
// configuration's CAs; false for any other connection.
bool PeerCertificateVerified(const netconn::Conn& conn);

// Runs the server handshake (for servers of tests and of the neighbours).
base::Result<std::unique_ptr<netconn::Conn>> ServerHandshake(const base::Context& ctx,
                                                             std::unique_ptr<netconn::Conn> conn,
                                                             const TLSConfig& config);

}  // namespace norvak::httpclient
