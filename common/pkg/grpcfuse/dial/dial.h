// Addresses of the file-sharing services ("<network>:<address>") and the client connections
// to them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::grpcfuse {

using Addr = netconn::Addr;

// Splits at the first colon: "unix:/run/x.sock", "npipe:\\.\pipe\name", "vsock:4099".
base::Result<Addr> ParseAddr(std::string_view text);

// gRPC's target for an address, or why there is none: what DialGRPC would connect to.
base::Result<std::string> DialTarget(const std::string& network, const std::string& address);

// A client connection that connects at its first call and again when lost. Messages of up
// to 32 MiB travel both ways. Channels to one address share one connection unless own is set,
// when the channel makes a connection of its own.
base::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const std::string& network, const std::string& address,
                                                      bool own = false);

// The shared call options: wait for the connection instead of failing while it is down.
void WithCallOptions(grpc::ClientContext& ctx);

inline constexpr int kMaxMessage = 32 << 20;

// HTTP/2 settings that both ends of the file service announce, as name and value: a stream's
// window holds several of the largest messages (a MiB of a read or a write) and a frame holds
// a whole one, so a call does not stop for the stream's window updates. The connection's
// window is left to gRPC's bandwidth probe, which widens it within the first calls: with the
// probe off it stays at HTTP/2's 64 KiB, and each MiB waited for sixteen window updates.
std::vector<std::pair<std::string, int>> TransportSettings();

// A connection's send buffer: room for a few of the largest messages, so that one goes out
// in one write instead of in rounds of filling the socket and waiting for the peer to drain
// it. Both ends set it on their sockets.
inline constexpr int kSendBuffer = 4 << 20;
void SetSendBuffer(int fd);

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
