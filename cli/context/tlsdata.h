// A context endpoint's TLS material: CA, certificate and key, as the store keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/context/store/store.h"

namespace norvak::cli::context {

inline constexpr std::string_view caKey = "ca.pem";
inline constexpr std::string_view certKey = "cert.pem";
inline constexpr std::string_view keyKey = "key.pem";

// Key holds a private key: never log it.
struct TLSData {
  std::optional<std::string> CA;
  std::optional<std::string> Key;
  std::optional<std::string> Cert;
};

std::optional<store::EndpointTLSData> ToStoreTLSData(const std::optional<TLSData>& data);
base::Result<std::optional<TLSData>> LoadTLSData(store::Reader& s, std::string_view contextName,
                                                 std::string_view endpointName);
base::Result<std::optional<TLSData>> TLSDataFromFiles(const std::string& caPath, const std::string& certPath,
                                                      const std::string& keyPath);

}  // namespace norvak::cli::context
