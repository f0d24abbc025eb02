// The link framings between the VM and the switch: length-prefixed frames on byte streams, one
// frame per datagram otherwise, and the handshake that opens the quarlen framing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/usernet/packet.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::usernet {

enum class Protocol { Quarlen, Qemu, Bess, Vfkit };

// "bess", "qemu", "vfkit"; every other name is quarlen.
Protocol ProtocolFromName(std::string_view name);
bool IsStream(Protocol p);
size_t HeaderSize(Protocol p);
void PutLength(Protocol p, uint8_t* header, size_t n);
size_t GetLength(Protocol p, const uint8_t* header);

// The largest frame a link carries: the MTU plus the Ethernet header.
inline constexpr size_t MaxFrame(int mtu) { return size_t(mtu) + kEthHeader; }

// Reads the frames of a stream framing through a buffer. A length above the bound is refused
// before anything is allocated for it.
class FrameReader {
 public:
  using ReadFn = std::function<base::Result<size_t>(void*, size_t)>;
  // The buffer holds at least one frame of the bound whole: a frame is only ever taken whole.
  FrameReader(Protocol p, size_t maxFrame, ReadFn read = {}) : p_(p), max_(maxFrame), read_(std::move(read)) {
    if (buf_.size() < max_ + HeaderSize(p_)) buf_.resize(max_ + HeaderSize(p_));
  }
  // The next frame into `frame`; "cannot read size from socket: ..." or "cannot read packet from
  // socket: ..." when the stream fails or ends, "frame length %d exceeds %d" for an oversized one.
  base::Error Next(std::vector<uint8_t>& frame);
  // True when the next frame needs another read of the stream.
  bool Drained() const { return end_ - start_ < HeaderSize(p_) || end_ == start_; }

  // For a reader that never waits: one read into the buffer's free room (its count, 0 at the
  // stream's end), then each frame the buffer holds whole, taken without reading. A length above
  // the bound is the same error as Next's.
  base::Result<size_t> ReadSome(const ReadFn& read);
  base::Result<bool> TakeBuffered(std::vector<uint8_t>& frame);
  // True while part of a frame waits for the rest.
  bool Partial() const { return end_ != start_; }

 private:
  base::Error Fill(size_t want);
  Protocol p_;
  size_t max_;
  ReadFn read_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  size_t start_ = 0, end_ = 0;
};

// The fixed table of known clients and the MAC each gets.
inline constexpr std::string_view kKnownUUID = "c3d68012-0208-11ea-9fd7-f2189899ab08";
inline constexpr MAC kKnownUUIDMAC = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xee};

// The MAC for a client's UUID text: the table's entry, else a random unicast, locally
// administered address.
MAC MACForUUID(std::string_view uuid);
// The 258-byte reply that hands the VM its MTU and MAC.
std::array<uint8_t, 258> HandshakeReply(int mtu, const MAC& mac);

// Corehost's side of the quarlen handshake on a new connection; returns the MAC given to the VM.
base::Result<MAC> ServeHandshake(netconn::Conn& conn, int mtu);

// The VM's side (used by the VM's link and by tests standing in for it): returns the MTU and MAC.
struct HandshakeResult {
  int mtu;
  MAC mac;
};
base::Result<HandshakeResult> ClientHandshake(netconn::Conn& conn);

// Reads exactly n bytes.
base::Error ReadFull(netconn::Conn& conn, void* buf, size_t n);

}  // namespace norvak::corehost::usernet
