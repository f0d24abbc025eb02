// Addresses of the file-sharing services ("<network>:<address>") and the client connections
// to them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::grpcfuse {

struct Addr {
  std::string network, address;
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

// Splits at the first colon: "unix:/run/x.sock", "npipe:\\.\pipe\name", "vsock:4099".
base::Result<Addr> ParseAddr(std::string_view text);

// A client connection that connects at its first call and again when lost. Messages of up
// to 32 MiB travel both ways.
base::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const std::string& network, const std::string& address);

// The shared call options: wait for the connection instead of failing while it is down.
void WithCallOptions(grpc::ClientContext& ctx);

inline constexpr int kMaxMessage = 32 << 20;

}  // namespace norvak::grpcfuse
