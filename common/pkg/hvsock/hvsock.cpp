/*
 * Converts GUIDs to and from text and maps service ids onto Unix sockets in one folder. Dial and
 * Listen both get their path from SocketPath, which creates the folder through SocketDir first, so
 * either side may come first. The descriptor of a dialled or accepted socket is released into a
 * Conn, which gives it Hyper-V addresses and the closed-socket error.
 */
#include "common/pkg/hvsock/hvsock.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "platform/env.h"
#include "platform/pipe.h"

namespace norvak::hvsock {
namespace {

// Text order of the bytes: the first three groups are little-endian in memory.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Returns -1 for a character that is no hex digit, which lets the caller test both halves of a
// byte before combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only for well-formed literals: the result is dereferenced without a check.
GUID MustParse(std::string_view s) { return *GUIDFromString(s); }

}  // namespace

const GUID GUIDZero{};
const GUID GUIDWildcard{};
const GUID GUIDBroadcast = MustParse("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
const GUID GUIDChildren = MustParse("90db8b89-0d35-4f79-8ce9-49ea0ac8b7cd");
const GUID GUIDLoopback = MustParse("e0e16197-dd56-4a10-9195-5ee7a155a838");
const GUID GUIDParent = MustParse("a42e7cda-d03f-480c-9cc2-a4de20abb878");
const GUID GUIDTemplate = MustParse("00000000-facb-11e6-bd58-64006a7986d3");

const base::Error ErrSocketClosed = base::Error::New("HvSocket has already been closed");

std::string GUID::String() const {
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  // `i` counts bytes in text order and the table finds each in memory. Port 1999 is 0x7cf, stored
  // as cf 07 00 00; i = 2 reads b[1] = 07 and i = 3 reads b[0] = cf, giving "000007cf".
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    uint8_t v = b[kTextOrder[i]];
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

base::Result<GUID> GUIDFromString(std::string_view s) {
  auto bad = [&] { return base::Errorf("%q is not a GUID", s); };
  // 32 digits and 4 dashes. With the length fixed here, the last byte reads s[34] and s[35], so
  // the loop needs no bounds checks.
  if (s.size() != 36) return bad();
  GUID g;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (s[pos++] != '-') return bad();
    }
    int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return bad();
    g.b[kTextOrder[i]] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return g;
}

GUID PortGUID(uint32_t port) {
  GUID g = GUIDTemplate;
  // Low byte first, as the first group lies in memory: 4099 is 0x1003, stored as 03 10 00 00 and
  // printed as 00001003.
  for (int i = 0; i < 4; ++i) g.b[i] = static_cast<uint8_t>(port >> (8 * i));
  return g;
}

base::Result<uint32_t> GUID::Port() const {
  // The first four bytes hold the port and may have any value, so only the other twelve are
  // compared.
  if (!std::equal(b.begin() + 4, b.end(), GUIDTemplate.b.begin() + 4)) {
    return base::Errorf("%s does not conform with the template", String());
  }
  // Each byte is widened to uint32_t before its shift, as a byte of 128 or more shifted by 24
  // would not fit a signed int.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string Addr::String() const {
  std::string out = VMID.String();
  out.push_back(':');
  out.append(ServiceID.String());
  return out;
}

Conn::Conn(int fd, Addr local, Addr remote) : FdConn(fd, local.Net(), remote.Net(), ErrSocketClosed) {
  SetWriteChunk(8192);
}

// The result of the base's Close is dropped, so closing again also reports success.
base::Error Conn::Close() {
  FdConn::Close().IgnoreError();
  return {};
}

base::Result<std::string> SocketDir() {
  std::string dir;
  // A variable set to the empty string counts as unset.
  if (auto env = platform::LookupEnv("NORVAK_VM_DIR"); env && !env->empty()) {
    dir = *env;
  } else {
    auto pipes = platform::PipeDir();
    if (!pipes.ok()) return pipes.error();
    dir = *pipes + "/hvsock";
  }
  // With an error code the call reports failure without throwing, and a folder that already exists
  // is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::PathErrno("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

namespace {
// The VM id plays no part in the path, so a dial to GUIDLoopback reaches a listener bound with
// GUIDWildcard for the same service.
base::Result<std::string> SocketPath(const Addr& addr) {
  auto dir = SocketDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/" + addr.ServiceID.String();
}
}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const Addr& addr) {
  auto path = SocketPath(addr);
  if (!path.ok()) return base::Errorf("connect(%s) failed: %w", addr.String(), path.error());
  auto conn = platform::DialUnix(base::Context::Background(), *path);
  if (!conn.ok()) return base::Errorf("connect(%s) failed: %w", addr.String(), conn.error());
  return std::make_unique<Conn>((*conn)->Release(), Addr{GUIDZero, GUIDZero}, addr);
}

std::unique_ptr<netconn::Conn> Listener::wrap(std::unique_ptr<netconn::FdConn> c) const {
  return std::make_unique<Conn>(c->Release(), local_, hvsock::Addr{});
}

base::Result<std::unique_ptr<netconn::Conn>> Listener::Accept(const base::Context& ctx) {
  auto conn = l_->AcceptSocket(ctx);
  if (!conn.ok()) return conn.error();
  return wrap(std::move(*conn));
}

// Three outcomes: nullopt when no connection waits, an error when accepting failed, else the
// wrapped connection.
std::optional<base::Result<std::unique_ptr<netconn::Conn>>> Listener::TryAccept() {
  auto conn = l_->TryAcceptSocket();
  if (!conn) return std::nullopt;
  if (!conn->ok()) return conn->error();
  return wrap(std::move(**conn));
}

base::Result<std::unique_ptr<Listener>> Listen(const Addr& addr) {
  auto path = SocketPath(addr);
  if (!path.ok()) return base::Errorf("bind(%s) failed with %v", addr.String(), path.error());
  auto l = platform::ListenUnix(*path, 0600, platform::AllowUIDs({}));
  if (!l.ok()) return base::Errorf("bind(%s) failed with %v", addr.String(), l.error());
  return std::make_unique<Listener>(std::move(*l), addr);
}

}  // namespace norvak::hvsock
