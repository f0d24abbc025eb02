#include "common/cmd/corehost/internal/systemproxy/sni/sni.h"

#include "base/format.h"

namespace norvak::corehost::systemproxy::sni {
namespace {

constexpr size_t kMaxHello = 64 * 1024;

uint32_t be(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

base::Error readFull(const Reader& read, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    auto k = read(buf + got, n - got);
    if (!k.ok()) return k.error();
    got += *k;
  }
  return {};
}

const base::Error& errNotHello() {
  static const base::Error e = base::Error::New("tls: first record does not look like a TLS handshake");
  return e;
}

}  // namespace

base::Result<ClientHelloInfo> ParseClientHello(const std::string& h) {
  auto bad = [] { return base::Error::New("tls: malformed ClientHello"); };
  if (h.size() < 4 || static_cast<uint8_t>(h[0]) != 1) return errNotHello();
  size_t len = be(h, 1, 3);
  if (h.size() < 4 + len) return bad();
  size_t at = 4 + 2 + 32;  // version, random
  auto skip = [&](int lenBytes) {
    if (at + lenBytes > 4 + len) return false;
    size_t n = be(h, at, lenBytes);
    at += lenBytes + n;
    return at <= 4 + len;
  };
  if (at > 4 + len || !skip(1) || !skip(2) || !skip(1)) return bad();  // session id, suites, compression
  ClientHelloInfo info;
  if (at == 4 + len) return info;  // no extensions
  if (at + 2 > 4 + len) return bad();
  size_t end = at + 2 + be(h, at, 2);
  at += 2;
  if (end > 4 + len) return bad();
  while (at + 4 <= end) {
    uint32_t type = be(h, at, 2);
    size_t n = be(h, at + 2, 2);
    at += 4;
    if (at + n > end) return bad();
    if (type == 0 && n >= 2) {
      size_t listEnd = at + 2 + be(h, at, 2);
      size_t p = at + 2;
      if (listEnd > at + n) return bad();
      while (p + 3 <= listEnd) {
        uint32_t nameType = static_cast<uint8_t>(h[p]);
        size_t nameLen = be(h, p + 1, 2);
        if (p + 3 + nameLen > listEnd) return bad();
        if (nameType == 0) {
          info.ServerName = h.substr(p + 3, nameLen);
          break;
        }
        p += 3 + nameLen;
      }
    }
    at += n;
  }
  return info;
}

base::Result<ClientHelloInfo> ReadClientHello(const Reader& read) {
  std::string handshake;
  for (;;) {
    char header[5];
    if (auto err = readFull(read, header, sizeof(header))) return err;
    std::string hs(header, sizeof(header));
    if (static_cast<uint8_t>(header[0]) != 22 || static_cast<uint8_t>(header[1]) != 3) return errNotHello();
    size_t n = be(hs, 3, 2);
    if (n == 0 || handshake.size() + n > kMaxHello) return base::Error::New("tls: oversized ClientHello");
    std::string body(n, '\0');
    if (auto err = readFull(read, body.data(), n)) return err;
    handshake += body;
    if (handshake.size() >= 4) {
      if (static_cast<uint8_t>(handshake[0]) != 1) return errNotHello();
      size_t want = 4 + be(handshake, 1, 3);
      if (want > kMaxHello) return base::Error::New("tls: oversized ClientHello");
      if (handshake.size() >= want) return ParseClientHello(handshake);
    }
  }
}

}  // namespace norvak::corehost::systemproxy::sni
