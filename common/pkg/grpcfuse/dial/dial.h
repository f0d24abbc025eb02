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

// gRPC's target for an address, or why there is none: what DialGRPC would connect to.
base::Result<std::string> DialTarget(const std::string& network, const std::string& address);

// A client connection that connects at its first call and again when lost. Messages of up
// to 32 MiB travel both ways.
base::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const std::string& network, const std::string& address);

// The shared call options: wait for the connection instead of failing while it is down.
void WithCallOptions(grpc::ClientContext& ctx);

inline constexpr int kMaxMessage = 32 << 20;

// Process settings that every call of the file service pays for; called by both of its
// ends, applied once:
// - freed message-sized blocks stay in the heap. Every 1 MiB read or write makes several
//   blocks of that size (the message, gRPC's slices); by default glibc maps each afresh and
//   unmaps or trims it when freed, so each call pays page faults on a new MiB and TLB
//   shoot-downs across the threads;
// - gRPC's locks are not tracked for lock-order cycles. The system's Abseil is built with
//   that debugging on, so each lock and unlock looks itself up in one graph shared by every
//   thread under a global spin lock: about a sixth of the CPU of a small call.
void TuneTransport();

}  // namespace norvak::grpcfuse
