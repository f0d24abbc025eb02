// A SOCKS5 server (RFC 1928) without authentication: CONNECT, BIND and UDP ASSOCIATE for
// every client, names resolved with the process's resolver, dials from the process's own
// network namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::osmason::init::socks {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kNoAuth = 0;
inline constexpr uint8_t kNoAcceptable = 0xff;
enum Command : uint8_t { kConnect = 1, kBind = 2, kUDPAssociate = 3 };
enum AddrType : uint8_t { kIPv4 = 1, kDomain = 3, kIPv6 = 4 };
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddrTypeNotSupported = 8,
};

// A destination as the client named it: an address literal's bytes or a name.
struct Target {
  uint8_t type = kIPv4;
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  std::string name;
  uint16_t port = 0;
  // "host:port", the host in brackets when it holds a colon.
  std::string String() const;
};

struct Request {
  uint8_t command = 0;
  Target target;
};

// Reads exactly n bytes or fails.
using ReadFull = std::function<base::Error(void*, size_t)>;

// The client's greeting: the methods it offers.
base::Result<std::vector<uint8_t>> ReadGreeting(const ReadFull& read);
// The request after the method was chosen. A refusal the client should hear carries its
// reply code in *reply.
base::Result<Request> ReadRequest(const ReadFull& read, uint8_t* reply);
// The UDP header in front of a relayed datagram: its target and where the data begins.
base::Result<std::pair<Target, size_t>> ParseUDPHeader(const uint8_t* data, size_t n);
// The header for a datagram from `from`.
std::vector<uint8_t> UDPHeader(const Target& from);

class Server {
 public:
  // Serves until ctx ends or accepting fails; each client on a task of its own.
  base::Error Serve(const base::Context& ctx, netconn::Listener& l);
  void serveConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> c);
};

}  // namespace norvak::osmason::init::socks
