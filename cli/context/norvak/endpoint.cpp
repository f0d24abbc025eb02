#include "cli/context/norvak/endpoint.h"

#include "base/format.h"
#include "base/strings.h"
#include "cli/connhelper/connhelper.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::cli::context::norvak {

base::Result<EndpointMeta> EndpointFromContext(const store::Metadata& metadata) {
  auto it = metadata.Endpoints.find(NorvakEndpoint);
  if (it == metadata.Endpoints.end()) return base::Error::New("cannot find norvak endpoint in context");
  const EndpointMeta* ep = store::As<EndpointMeta>(it->second);
  if (!ep) return base::Errorf("endpoint %q is not of type EndpointMeta", NorvakEndpoint);
  return *ep;
}

base::Result<Endpoint> WithTLSData(store::Reader& s, std::string_view contextName, const EndpointMeta& m) {
  auto tls = LoadTLSData(s, contextName, NorvakEndpoint);
  if (!tls.ok()) return tls.error();
  Endpoint ep;
  static_cast<EndpointMeta&>(ep) = m;
  ep.TLS = std::move(*tls);
  return ep;
}

base::Result<std::shared_ptr<httpclient::TLSConfig>> Endpoint::tlsConfig() const {
  if (!TLS && !SkipTLSVerify) return std::shared_ptr<httpclient::TLSConfig>();
  auto config = std::make_shared<httpclient::TLSConfig>();
  config->MinVersion = httpclient::kVersionTLS12;
  config->CipherSuites = {0xC02C, 0xC030, 0xC02B, 0xC02F};
  if (TLS && TLS->CA) {
    auto pool = std::make_shared<httpclient::CertPool>();
    if (!pool->AppendCertsFromPEM(*TLS->CA)) {
      return base::Error::New("failed to retrieve context tls info: ca.pem seems invalid");
    }
    config->RootCAs = pool;
  }
  if (TLS && TLS->Key && TLS->Cert) {
    // Only the first PEM block counts, as the key file is read everywhere else; its text never
    // goes into an error.
    std::string_view key = *TLS->Key;
    size_t begin = key.find("-----BEGIN ");
    if (begin == std::string_view::npos) return base::Error::New("no valid private key found");
    size_t end = key.find("-----END ", begin);
    std::string_view block = key.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (block.find("\nDEK-Info:") != std::string_view::npos) {
      return base::Error::New(
          "private key is encrypted - support for encrypted private keys has been removed, see "
          "https://docs.norvak.com/go/deprecated/");
    }
    auto pair = httpclient::X509KeyPair(*TLS->Cert, *TLS->Key);
    if (!pair.ok()) return base::Wrap(pair.error(), "failed to retrieve context tls info");
    config->Certificates.push_back(*pair);
  }
  if (SkipTLSVerify) config->InsecureSkipVerify = true;
  return config;
}

base::Result<std::vector<engineclient::client::Opt>> Endpoint::ClientOpts() const {
  namespace client = engineclient::client;
  std::vector<client::Opt> result;
  if (!Host.empty()) {
    auto helper = connhelper::GetConnectionHelper(Host);
    if (!helper.ok()) return helper.error();
    if (*helper) {
      // The helper's program carries the connection: no TLS and no proxy of our own on it.
      auto transport = std::make_shared<httpclient::Transport>();
      transport->DialContext = (*helper)->Dialer;
      auto http = std::make_shared<httpclient::Client>();
      http->Transport = transport;
      result.push_back(client::WithHTTPClient(http));
      result.push_back(client::WithHost((*helper)->Host));
      result.push_back(client::WithDialContext((*helper)->Dialer));
    } else if (auto err = hostOpts(result)) {
      return err;
    }
  }
  result.push_back(client::WithVersionFromEnv());
  result.push_back(client::WithAPIVersionNegotiation());
  return result;
}

// The host itself, with its TLS configuration.
base::Error Endpoint::hostOpts(std::vector<engineclient::client::Opt>& result) const {
  namespace client = engineclient::client;
  auto tls = tlsConfig();
  if (!tls.ok()) return tls.error();
  if (*tls) {
    auto transport = std::make_shared<httpclient::Transport>();
    transport->TLSClientConfig = *tls;
    auto http = std::make_shared<httpclient::Client>();
    http->Transport = transport;
    http->CheckRedirect = client::CheckRedirect;
    result.push_back(client::WithHTTPClient(http));
  }
  result.push_back(client::WithHost(Host));
  return {};
}

}  // namespace norvak::cli::context::norvak
