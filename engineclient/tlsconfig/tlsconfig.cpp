/*
 * Builds a fresh TLSConfig on each call, so one caller's adjustments do not reach another's
 * configuration.
 */
#include "engineclient/tlsconfig/tlsconfig.h"

namespace norvak::engineclient::tlsconfig {

std::vector<uint16_t> DefaultServerAcceptedCiphers() {
  std::vector<uint16_t> out = clientCipherSuites;
  // Appended, so the CBC suites come last in the server's list.
  out.insert(out.end(), acceptedCBCCiphers.begin(), acceptedCBCCiphers.end());
  return out;
}

std::shared_ptr<httpclient::TLSConfig> ClientDefault(const std::vector<Adjust>& ops) {
  auto cfg = std::make_shared<httpclient::TLSConfig>();
  cfg->MinVersion = httpclient::kVersionTLS12;
  cfg->CipherSuites = clientCipherSuites;
  // Run last, so an adjustment can replace a default, and a later one overrides an earlier. An
  // empty Adjust would throw std::bad_function_call.
  for (const auto& op : ops) op(*cfg);
  return cfg;
}

std::shared_ptr<httpclient::TLSConfig> ServerDefault(const std::vector<Adjust>& ops) {
  auto cfg = std::make_shared<httpclient::TLSConfig>();
  cfg->MinVersion = httpclient::kVersionTLS12;
  cfg->PreferServerCipherSuites = true;
  cfg->CipherSuites = DefaultServerAcceptedCiphers();
  for (const auto& op : ops) op(*cfg);
  return cfg;
}

std::shared_ptr<httpclient::CertPool> SystemCertPool() { return httpclient::SystemCertPool(); }

}  // namespace norvak::engineclient::tlsconfig
