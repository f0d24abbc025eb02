// TLS defaults shared by the engine client, the registry code and the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/pkg/httpclient/tls.h"

namespace norvak::engineclient::tlsconfig {

// CBC suites a server still accepts (IANA code points).
inline const std::vector<uint16_t> acceptedCBCCiphers = {0xC00A, 0xC009, 0xC014, 0xC013};

// The client suites, strongest first.
inline const std::vector<uint16_t> clientCipherSuites = {0xC02C, 0xC030, 0xC02B, 0xC02F};
// The client suites followed by the CBC suites.
std::vector<uint16_t> DefaultServerAcceptedCiphers();

using Adjust = std::function<void(httpclient::TLSConfig&)>;

// TLS 1.2 at least, the client suites, then each adjustment in order.
std::shared_ptr<httpclient::TLSConfig> ClientDefault(const std::vector<Adjust>& ops = {});
// TLS 1.2 at least, server preference, the server accepted suites, then each adjustment.
std::shared_ptr<httpclient::TLSConfig> ServerDefault(const std::vector<Adjust>& ops = {});
// The system's trusted certificates; an empty pool when they cannot be loaded.
std::shared_ptr<httpclient::CertPool> SystemCertPool();

}  // namespace norvak::engineclient::tlsconfig
