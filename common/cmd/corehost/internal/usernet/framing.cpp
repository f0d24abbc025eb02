#include "common/cmd/corehost/internal/usernet/framing.h"

#include <sys/random.h>

#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::usernet {

Protocol ProtocolFromName(std::string_view name) {
  if (name == "bess") return Protocol::Bess;
  if (name == "qemu") return Protocol::Qemu;
  if (name == "vfkit") return Protocol::Vfkit;
  return Protocol::Quarlen;
}

bool IsStream(Protocol p) { return p == Protocol::Quarlen || p == Protocol::Qemu; }

size_t HeaderSize(Protocol p) { return p == Protocol::Quarlen ? 2 : p == Protocol::Qemu ? 4 : 0; }

void PutLength(Protocol p, uint8_t* h, size_t n) {
  if (p == Protocol::Quarlen) {
    h[0] = uint8_t(n);
    h[1] = uint8_t(n >> 8);
  } else if (p == Protocol::Qemu) {
    h[0] = uint8_t(n >> 24);
    h[1] = uint8_t(n >> 16);
    h[2] = uint8_t(n >> 8);
    h[3] = uint8_t(n);
  }
}

size_t GetLength(Protocol p, const uint8_t* h) {
  if (p == Protocol::Quarlen) return size_t(h[0]) | size_t(h[1]) << 8;
  if (p == Protocol::Qemu) return size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
  return 0;
}

base::Error FrameReader::Fill(size_t want) {
  if (end_ - start_ >= want) return {};
  if (start_ + want > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < want) {
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::ErrEOF;
    end_ += *n;
  }
  return {};
}

base::Error FrameReader::Next(std::vector<uint8_t>& frame) {
  size_t hs = HeaderSize(p_);
  if (auto err = Fill(hs)) return base::Wrap(err, "cannot read size from socket");
  size_t n = GetLength(p_, buf_.data() + start_);
  if (n > max_) return base::Errorf("frame length %d exceeds %d", n, max_);
  start_ += hs;
  if (auto err = Fill(n)) return base::Wrap(err, "cannot read packet from socket");
  frame.assign(buf_.data() + start_, buf_.data() + start_ + n);
  start_ += n;
  return {};
}

base::Result<size_t> FrameReader::ReadSome(const ReadFn& read) {
  // The frame being taken may need the whole buffer: what is left of the last read moves to its
  // start.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) return n.error();
  end_ += *n;
  return *n;
}

base::Result<bool> FrameReader::TakeBuffered(std::vector<uint8_t>& frame) {
  const size_t hs = HeaderSize(p_);
  if (end_ - start_ < hs) return false;
  const size_t n = GetLength(p_, buf_.data() + start_);
  if (n > max_) return base::Errorf("frame length %d exceeds %d", n, max_);
  if (end_ - start_ < hs + n) return false;
  frame.assign(buf_.data() + start_ + hs, buf_.data() + start_ + hs + n);
  start_ += hs + n;
  return true;
}

MAC MACForUUID(std::string_view uuid) {
  if (uuid == kKnownUUID) return kKnownUUIDMAC;
  MAC m;
  // Six bytes never come short from the kernel's random source; only a signal interrupts it.
  while (getrandom(m.data(), m.size(), 0) != ssize_t(m.size())) {
  }
  m[0] = uint8_t((m[0] & ~1u) | 2u);
  return m;
}

std::array<uint8_t, 258> HandshakeReply(int mtu, const MAC& mac) {
  std::array<uint8_t, 258> r{};
  r[0] = 1;
  r[1] = uint8_t(mtu);
  r[2] = uint8_t(mtu >> 8);
  size_t max = MaxFrame(mtu);
  r[3] = uint8_t(max);
  r[4] = uint8_t(max >> 8);
  std::memcpy(&r[5], mac.data(), 6);
  return r;
}

base::Error ReadFull(netconn::Conn& conn, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(p + got, n - got);
    if (!r.ok()) return got > 0 && r.error() == base::ErrEOF ? base::Error::New("unexpected EOF") : r.error();
    got += *r;
  }
  return {};
}

base::Result<MAC> ServeHandshake(netconn::Conn& conn, int mtu) {
  static const base::NoDestructor<logger::ComponentLogger> log(logger::Component("usernet"));
  uint8_t hello[49];
  if (auto err = ReadFull(conn, hello, sizeof hello)) return err;
  if (auto w = conn.Write(hello, sizeof hello); !w.ok()) return w.error();
  uint8_t cmd[41];
  if (auto err = ReadFull(conn, cmd, sizeof cmd)) return err;
  std::string uuid(reinterpret_cast<const char*>(cmd + 1), 36);
  log->Debugf("UUID sent by Quarlen: %s", uuid);
  MAC mac = MACForUUID(uuid);
  log->Debugf("Sending mac address: %s", MACString(mac));
  auto reply = HandshakeReply(mtu, mac);
  if (auto w = conn.Write(reply.data(), reply.size()); !w.ok()) return w.error();
  return mac;
}

base::Result<HandshakeResult> ClientHandshake(netconn::Conn& conn) {
  uint8_t hello[49] = {};
  if (auto w = conn.Write(hello, sizeof hello); !w.ok()) return w.error();
  if (auto err = ReadFull(conn, hello, sizeof hello)) return err;
  uint8_t cmd[41] = {};
  if (auto w = conn.Write(cmd, sizeof cmd); !w.ok()) return w.error();
  uint8_t resp[258];
  if (auto err = ReadFull(conn, resp, sizeof resp)) return err;
  if (resp[0] != 1) return base::Errorf("resp[0] = %d", resp[0]);
  HandshakeResult r;
  r.mtu = resp[1] | resp[2] << 8;
  std::memcpy(r.mac.data(), &resp[5], 6);
  return r;
}

}  // namespace norvak::corehost::usernet
