/*
 * Turns the handshake, the multiplexer's frames and UDP datagrams into bytes and back, and renders
 * destinations and frames as text. Integers travel low byte first and strings of bytes behind a
 * 16-bit length; the Put helpers append to a string, while the Read helpers pull from a ByteSource
 * and hand its error up. Nothing is kept between calls, so the position in the source is all that
 * links one read to the next, and a failed read can leave it in the middle of a record. Writers
 * and readers list the same fields separately, so a change of layout has to be made on both sides.
 */
#include "common/pkg/socketforward/libproxy/wire.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::socketforward::libproxy {

namespace {

// Shifts rather than a memory copy fix the order whatever the host's own: 300 (0x012c) goes out as
// 2c 01.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Byte strings longer than 65535 cannot be told apart on the wire: the length is written
// modulo 65536 as the format has it, and so are the bytes that fit.
void PutBytes(std::string& out, const void* p, size_t n) {
  PutU16(out, static_cast<uint16_t>(n));
  out.append(static_cast<const char*>(p), n);
}

// Inverse of the Put helpers: 2c 01 gives 0x2c | 0x01 << 8 = 300. Each byte is widened to T before
// the shift, since the upper bytes of a 64-bit value would be shifted out of an int's range.
template <typename T>
base::Result<T> ReadInt(ByteSource& in) {
  uint8_t b[sizeof(T)];
  if (auto err = in.ReadFull(b, sizeof b)) return err;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

// A 16-bit length, then that many bytes.
base::Result<std::string> ReadBytes(ByteSource& in) {
  auto n = ReadInt<uint16_t>(in);
  if (!n.ok()) return n.error();
  std::string s(*n, '\0');
  if (*n > 0) {
    if (auto err = in.ReadFull(s.data(), s.size())) return err;
  }
  return s;
}

}  // namespace

// The reader compares this text byte for byte, final newline included, so both ends of a link must
// carry the same one. The assertion below measures a second copy of the literal; change the two
// together.
const std::string_view kMagic = "norvak stream multiplexer, link protocol revision 1\n";
static_assert(std::string_view("norvak stream multiplexer, link protocol revision 1\n").size() == 52);

std::string String(PeerType p) {
  switch (p) {
    case PeerType::Host: return "host";
    case PeerType::Engine: return "engine";
  }
  return "unknown PeerType";
}

std::string String(Connection c) {
  switch (c) {
    case Connection::Dedicated: return "Dedicated";
    case Connection::Multiplexed: return "Multiplexed";
  }
  return "Unknown";
}

std::string IPString(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) {
    if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) return inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  if (ip.empty()) return "<nil>";
  std::string out("?");
  out.append(base::HexEncode(std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size())));
  return out;
}

std::string Destination::String() const {
  std::string out;
  auto host_port = [&] {
    std::string out;
    std::string host = IPString(IP);
    const bool v6 = host.find(':') != std::string::npos;
    if (v6) out.push_back('[');
    out.append(host);
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(Port));
    return out;
  };
  switch (Proto) {
    case ProtoTCP: out = "TCP:" + host_port(); break;
    case ProtoUDP: out = "UDP:" + host_port(); break;
    case ProtoUnix: out = "Unix:" + Path; break;
    default: out = "unknown protocol";
  }
  if (FailFastOnDial) out.append(" (fast fail on dial)");
  return out;
}

size_t Destination::Size() const {
  switch (Proto) {
    case ProtoTCP:
    case ProtoUDP: return 5 + IP.size();
    case ProtoUnix: return 3 + Path.size();
    default: return 0;
  }
}

// An unknown protocol writes its two leading bytes and no address, which is just what
// UnmarshalDestination reads back for one.
void Destination::AppendTo(std::string& out) const {
  out.push_back(static_cast<char>(Proto));
  out.push_back(FailFastOnDial ? 1 : 0);
  switch (Proto) {
    case ProtoTCP:
    case ProtoUDP:
      PutBytes(out, IP.data(), IP.size());
      PutU16(out, Port);
      break;
    case ProtoUnix: PutBytes(out, Path.data(), Path.size()); break;
    default: break;
  }
}

// The accessors check the optional body as well as the command, because a frame filled in by hand
// can name a command without carrying its body. The body is returned as a copy.
base::Result<OpenFrame> Frame::Open() const {
  if (Command != libproxy::Command::Open || !open) return base::Error::New("Frame is not an Open()");
  return *open;
}
base::Result<DataFrame> Frame::Data() const {
  if (Command != libproxy::Command::Data || !data) return base::Error::New("Frame is not Data()");
  return *data;
}
base::Result<WindowFrame> Frame::Window() const {
  if (Command != libproxy::Command::Window || !window) return base::Error::New("Frame is not a Window()");
  return *window;
}

size_t Frame::Size() const {
  switch (Command) {
    // Within Frame the field Command hides the enum of the same name, hence the namespace in
    // front; String needs it too, where the method hides the free functions.
    case libproxy::Command::Open: return 7 + (open ? open->Size() : 0);
    case libproxy::Command::Data: return 7 + 4;
    case libproxy::Command::Window: return 7 + 8;
    default: return 7;
  }
}

void Frame::AppendTo(std::string& out) const {
  PutU16(out, static_cast<uint16_t>(Size()));
  out.push_back(static_cast<char>(Command));
  out.push_back(static_cast<char>(Owner));
  PutU32(out, ID);
  switch (Command) {
    case libproxy::Command::Open:
      if (open) {
        out.push_back(static_cast<char>(open->Connection));
        open->Destination.AppendTo(out);
      }
      break;
    // A missing body is written as zero rather than left out: the reader expects the fixed-width
    // field after this command and would otherwise take the next frame's bytes for it. Window does
    // the same.
    case libproxy::Command::Data: PutU32(out, data ? data->payloadlen : 0); break;
    case libproxy::Command::Window: PutU64(out, window ? window->seq : 0); break;
    default: break;
  }
}

std::string Frame::String() const {
  const std::string who = libproxy::String(Owner) + "/" + std::to_string(ID);
  switch (Command) {
    case libproxy::Command::Open:
      return who + " Open " + libproxy::String(open ? open->Connection : libproxy::Connection{}) + " " +
             (open ? open->Destination.String() : Destination{}.String());
    case libproxy::Command::Close: return who + " Close";
    case libproxy::Command::Shutdown: return who + " Shutdown";
    case libproxy::Command::Data: return who + " Data length " + std::to_string(data ? data->payloadlen : 0);
    case libproxy::Command::Window: return who + " Window " + std::to_string(window ? window->seq : 0);
  }
  return "unknown";
}

Frame NewOpenFrame(PeerType owner, uint32_t id, const Destination& d) {
  Frame f{.Command = Command::Open, .Owner = owner, .ID = id};
  f.open = OpenFrame{.Connection = Connection::Multiplexed, .Destination = d};
  return f;
}
Frame NewCloseFrame(PeerType owner, uint32_t id) {
  Frame f{.Command = Command::Close, .Owner = owner, .ID = id};
  f.close = CloseFrame{};
  return f;
}
Frame NewShutdownFrame(PeerType owner, uint32_t id) {
  Frame f{.Command = Command::Shutdown, .Owner = owner, .ID = id};
  f.shutdown = ShutdownFrame{};
  return f;
}
// The frame holds the payload's length alone; AppendTo does not write the payload itself.
Frame NewDataFrame(PeerType owner, uint32_t id, uint32_t payloadlen) {
  Frame f{.Command = Command::Data, .Owner = owner, .ID = id};
  f.data = DataFrame{payloadlen};
  return f;
}
Frame NewWindowFrame(PeerType owner, uint32_t id, uint64_t seq) {
  Frame f{.Command = Command::Window, .Owner = owner, .ID = id};
  f.window = WindowFrame{seq};
  return f;
}

base::Result<Destination> UnmarshalDestination(ByteSource& in) {
  Destination d;
  uint8_t b[2];
  if (auto err = in.ReadFull(b, 1)) return err;
  if (auto err = in.ReadFull(b + 1, 1)) return err;
  d.Proto = b[0];
  // Any nonzero byte counts as set, though AppendTo writes only 0 or 1.
  d.FailFastOnDial = b[1] != 0;
  if (d.Proto == ProtoTCP || d.Proto == ProtoUDP) {
    auto ip = ReadBytes(in);
    if (!ip.ok()) return ip.error();
    d.IP.assign(ip->begin(), ip->end());
    auto port = ReadInt<uint16_t>(in);
    if (!port.ok()) return port.error();
    d.Port = *port;
  } else if (d.Proto == ProtoUnix) {
    auto path = ReadBytes(in);
    if (!path.ok()) return path.error();
    d.Path = std::move(*path);
  }
  return d;
}

base::Result<Frame> UnmarshalFrame(ByteSource& in) {
  Frame f;
  // The length is read to step past it and then dropped; the command decides how many bytes
  // follow.
  if (auto len = ReadInt<uint16_t>(in); !len.ok()) return len.error();
  uint8_t b[2];
  if (auto err = in.ReadFull(b, 1)) return err;
  if (auto err = in.ReadFull(b + 1, 1)) return err;
  // Neither byte is checked against the known values, so a caller can receive a command or owner
  // outside the enums.
  f.Command = static_cast<Command>(static_cast<int8_t>(b[0]));
  f.Owner = static_cast<PeerType>(static_cast<int8_t>(b[1]));
  auto id = ReadInt<uint32_t>(in);
  if (!id.ok()) return id.error();
  f.ID = *id;
  switch (f.Command) {
    case Command::Open: {
      uint8_t c;
      if (auto err = in.ReadFull(&c, 1)) return err;
      auto d = UnmarshalDestination(in);
      if (!d.ok()) return d.error();
      f.open = OpenFrame{.Connection = static_cast<Connection>(static_cast<int8_t>(c)), .Destination = std::move(*d)};
      break;
    }
    case Command::Data: {
      auto n = ReadInt<uint32_t>(in);
      if (!n.ok()) return n.error();
      // Reading stops after the length. The payload stays in the source, and the caller must
      // consume it before the next frame is read.
      f.data = DataFrame{*n};
      break;
    }
    case Command::Window: {
      auto seq = ReadInt<uint64_t>(in);
      if (!seq.ok()) return seq.error();
      f.window = WindowFrame{*seq};
      break;
    }
    // Close, Shutdown and unknown commands are taken to have no body, so reading ends after the
    // ID.
    default: break;
  }
  return f;
}

base::Error WriteHandshake(ByteSink& out, const Handshake& h) {
  if (auto err = out.WriteAll(kMagic.data(), kMagic.size())) return base::Wrap(err, "writing magic");
  std::string len;
  PutU16(len, static_cast<uint16_t>(h.payload.size()));
  if (auto err = out.WriteAll(len.data(), len.size())) return base::Wrap(err, "writing length");
  // The zero length has already gone out, as the reader waits for one in every handshake; only the
  // empty write is spared.
  if (h.payload.empty()) return {};
  return out.WriteAll(h.payload.data(), h.payload.size());
}

base::Result<Handshake> UnmarshalHandshake(ByteSource& in) {
  std::string magic(kMagic.size(), '\0');
  // The full length is read before comparing, so a stream that ends early reports the read error
  // and not a bad magic string.
  if (auto err = in.ReadFull(magic.data(), magic.size())) return base::Wrap(err, "reading magic");
  if (magic != kMagic) {
    return base::Error::New("not a connection to a mulitplexer; received bad magic string '" + magic + "'");
  }
  auto len = ReadInt<uint16_t>(in);
  if (!len.ok()) return base::Wrap(len.error(), "reading length");
  Handshake h;
  h.payload.resize(*len);
  if (*len > 0) {
    if (auto err = in.ReadFull(h.payload.data(), h.payload.size())) return base::Wrap(err, "reading payload");
  }
  return h;
}

// Writes the head of a datagram with no address: the zeros are an empty IP, port 0 and an empty
// zone. The caller provides kPlainDatagramHead bytes at the target and puts the payload right
// after them.
void PutPlainDatagramHead(char* at, size_t payload) {
  const auto total = static_cast<uint16_t>(payload + kPlainDatagramHead - 2);
  const auto len = static_cast<uint16_t>(payload);
  const char head[kPlainDatagramHead] = {static_cast<char>(total & 0xff), static_cast<char>(total >> 8), 0, 0, 0, 0, 0, 0,
                                         static_cast<char>(len & 0xff), static_cast<char>(len >> 8)};
  std::memcpy(at, head, sizeof head);
}

base::Error MarshalDatagram(ByteSink& out, std::string_view payload, const UDPAddr& addr) {
  std::string head;
  PutBytes(head, addr.IP.data(), addr.IP.size());
  PutU16(head, addr.Port);
  PutBytes(head, addr.Zone.data(), addr.Zone.size());
  PutU16(head, static_cast<uint16_t>(payload.size()));
  // One write: on a channel each write is a frame of its own.
  std::string whole;
  whole.reserve(2 + head.size() + payload.size());
  PutU16(whole, static_cast<uint16_t>(head.size() + payload.size() + 2));
  whole.append(head).append(payload);
  return out.WriteAll(whole.data(), whole.size());
}

// Finds one datagram at the start of a buffer without copying. The result is the number of bytes
// it takes up, or 0 while it is incomplete, in which case payload is left untouched; a whole
// datagram has at least 10 bytes, so 0 is unambiguous. The view points into p and lives no longer
// than that buffer.
size_t ScanDatagram(const char* p, size_t n, std::string_view* payload) {
  // The fields as UnmarshalDatagram reads them; the leading total is not trusted either.
  auto u16 = [p](size_t at) {
    // The casts to unsigned keep a byte of 0x80 or more from being sign-extended into a wrong
    // length.
    return static_cast<size_t>(static_cast<uint8_t>(p[at]) | static_cast<uint8_t>(p[at + 1]) << 8);
  };
  size_t at = 2;  // the total
  if (n < at + 2) return 0;
  at += 2 + u16(at);  // the address's bytes
  // One check covers both the address just skipped and the two bytes needed next. With a 4-byte
  // address the port is at 8, the zone's length at 10 and, for an empty zone, the payload's length
  // at 12 and the payload at 14.
  if (n < at + 2) return 0;
  at += 2;  // the port
  if (n < at + 2) return 0;
  at += 2 + u16(at);  // the zone
  if (n < at + 2) return 0;
  const size_t len = u16(at);
  at += 2;
  if (n < at + len) return 0;
  *payload = std::string_view(p + at, len);
  return at + len;
}

base::Result<DatagramRead> UnmarshalDatagram(ByteSource& in, void* buf, size_t cap) {
  DatagramRead r;
  if (auto total = ReadInt<uint16_t>(in); !total.ok()) return total.error();
  auto ip = ReadBytes(in);
  if (!ip.ok()) return ip.error();
  r.addr.IP.assign(ip->begin(), ip->end());
  auto port = ReadInt<uint16_t>(in);
  if (!port.ok()) return port.error();
  r.addr.Port = *port;
  auto zone = ReadBytes(in);
  if (!zone.ok()) return zone.error();
  r.addr.Zone = std::move(*zone);
  auto len = ReadInt<uint16_t>(in);
  if (!len.ok()) return len.error();
  r.payloadlen = *len;
  // payloadlen keeps the full size and copied what fitted, so the caller can tell that a datagram
  // was cut short.
  r.copied = std::min<size_t>(r.payloadlen, cap);
  if (r.copied > 0) {
    if (auto err = in.ReadFull(buf, r.copied)) return err;
  }
  // The rest of a payload too long for the caller is read and dropped.
  char sink[512];
  // Draining leaves the source at the next datagram. With 1500 bytes and room for 100, the
  // remaining 1400 go in reads of 512, 512 and 376.
  for (size_t left = r.payloadlen - r.copied; left > 0;) {
    size_t n = std::min(left, sizeof sink);
    if (auto err = in.ReadFull(sink, n)) return err;
    left -= n;
  }
  return r;
}

}  // namespace norvak::socketforward::libproxy
