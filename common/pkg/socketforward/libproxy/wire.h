// The bytes of the multiplexed link: handshake, frames, destinations and the datagram
// records that carry UDP over a channel. Integers are little-endian, byte strings carry a
// 16-bit length and no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::socketforward::libproxy {

enum class Command : int8_t { Open = 1, Close = 2, Shutdown = 3, Data = 4, Window = 5 };
// Which end opened a channel (and so whose numbering its ID belongs to).
enum class PeerType : int8_t { Host = 0, Engine = 1 };
enum class Connection : int8_t { Dedicated = 1, Multiplexed = 2 };

inline constexpr uint8_t ProtoTCP = 1;
inline constexpr uint8_t ProtoUDP = 2;
inline constexpr uint8_t ProtoUnix = 3;

std::string String(PeerType p);
std::string String(Connection c);

// The target of a channel. A value: every holder keeps its own copy.
struct Destination {
  uint8_t Proto = 0;
  std::vector<uint8_t> IP;  // 4 or 16 bytes as the sender holds it; any length is taken
  uint16_t Port = 0;
  std::string Path;
  bool FailFastOnDial = false;

  std::string String() const;
  // Its share of a frame's length field.
  size_t Size() const;
  void AppendTo(std::string& out) const;
  bool operator==(const Destination&) const = default;
};

struct OpenFrame {
  libproxy::Connection Connection = libproxy::Connection::Multiplexed;
  libproxy::Destination Destination;
  size_t Size() const { return 1 + Destination.Size(); }
};
struct CloseFrame {};
struct ShutdownFrame {};
struct DataFrame {
  uint32_t payloadlen = 0;
};
struct WindowFrame {
  uint64_t seq = 0;
};

// One frame header and body; only the body of its command is set (a decoded Close or
// Shutdown has none). A Data frame's payload is not part of the record.
struct Frame {
  libproxy::Command Command = libproxy::Command::Close;
  PeerType Owner = PeerType::Host;
  uint32_t ID = 0;
  std::optional<OpenFrame> open;
  std::optional<CloseFrame> close;
  std::optional<ShutdownFrame> shutdown;
  std::optional<WindowFrame> window;
  std::optional<DataFrame> data;

  base::Result<OpenFrame> Open() const;
  base::Result<DataFrame> Data() const;
  base::Result<WindowFrame> Window() const;
  // The value of the length field: 7 plus the body's size. It is not the frame's byte length.
  size_t Size() const;
  // Header and body (never a Data payload).
  void AppendTo(std::string& out) const;
  std::string String() const;
};

Frame NewOpenFrame(PeerType owner, uint32_t id, const Destination& d);
Frame NewCloseFrame(PeerType owner, uint32_t id);
Frame NewShutdownFrame(PeerType owner, uint32_t id);
Frame NewDataFrame(PeerType owner, uint32_t id, uint32_t payloadlen);
Frame NewWindowFrame(PeerType owner, uint32_t id, uint64_t seq);

// A source of bytes with exact-length reads: ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF when it ends inside.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Error ReadFull(void* buf, size_t n) = 0;
};
// A destination for bytes; a write writes everything or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error WriteAll(const void* buf, size_t n) = 0;
};

// Reads one frame header and body; the stream's errors come back unwrapped.
base::Result<Frame> UnmarshalFrame(ByteSource& in);
base::Result<Destination> UnmarshalDestination(ByteSource& in);

// The fixed first line of every handshake (52 characters with the newline).
extern const std::string_view kMagic;
inline constexpr size_t kHandshakeSize = 54;  // magic + 16-bit empty payload length

struct Handshake {
  std::string payload;
};
base::Error WriteHandshake(ByteSink& out, const Handshake& h);
base::Result<Handshake> UnmarshalHandshake(ByteSource& in);

// One datagram of a UDP channel: payload and peer address (IP bytes, port, zone).
struct UDPAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
  std::string Zone;
  bool operator==(const UDPAddr&) const = default;
};
// Writes one record (total length, address part, payload) in one write.
base::Error MarshalDatagram(ByteSink& out, std::string_view payload, const UDPAddr& addr);
// The head of a record without address (a plain write on a UDP channel), laid down in place
// in front of its payload, so that records read from a socket need no copy to be sent.
inline constexpr size_t kPlainDatagramHead = 10;
void PutPlainDatagramHead(char* at, size_t payload);
// Reads one record whole. A payload longer than `cap` is consumed and truncated to `cap`
// bytes (the stream stays in step); the payload's full length is returned.
struct DatagramRead {
  size_t payloadlen = 0;  // as declared by the record
  size_t copied = 0;      // bytes placed in buf
  UDPAddr addr;
};
base::Result<DatagramRead> UnmarshalDatagram(ByteSource& in, void* buf, size_t cap);
// The record at p, of which n bytes are at hand, read in place: its whole length once all of
// it is at hand (*payload then points at its payload inside it), else 0. A record is never
// longer than kMaxDatagramRecord, so a buffer that long always holds one whole.
size_t ScanDatagram(const char* p, size_t n, std::string_view* payload);
inline constexpr size_t kMaxDatagramRecord = 2 + (2 + 0xffff) + 2 + (2 + 0xffff) + (2 + 0xffff);

// Text of an IP address held as bytes (IPv4 dotted also when IPv4-mapped; IPv6 as
// inet_ntop prints it). Other lengths print as hex, as no address family fits.
std::string IPString(const std::vector<uint8_t>& ip);

}  // namespace norvak::socketforward::libproxy
