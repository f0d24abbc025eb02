#include "common/cmd/corehost/internal/systemproxy/ntlm.h"

#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::corehost::systemproxy {
namespace {

constexpr std::string_view kSignature("NTLMSSP\0", 8);
constexpr uint32_t kUnicode = 0x00000001, kOEM = 0x00000002, kRequestTarget = 0x00000004, kNTLM = 0x00000200,
                   kAlwaysSign = 0x00008000, kExtendedSessionSecurity = 0x00080000, kTargetInfo = 0x00800000,
                   k128 = 0x20000000, k56 = 0x80000000;
constexpr uint32_t kNegotiateFlags = kUnicode | kOEM | kRequestTarget | kNTLM | kAlwaysSign | kExtendedSessionSecurity |
                                     k128 | k56;

void le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint16_t rd16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t rd32(std::string_view s, size_t at) { return rd16(s, at) | (static_cast<uint32_t>(rd16(s, at + 2)) << 16); }

// UTF-16LE of a UTF-8 text (characters beyond the basic plane as surrogate pairs).
std::string utf16le(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xf0) n = 4, cp = c & 0x07;
    else if (c >= 0xe0) n = 3, cp = c & 0x0f;
    else if (c >= 0xc0) n = 2, cp = c & 0x1f;
    if (i + n > s.size()) n = 1, cp = c;
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      le16(out, static_cast<uint16_t>(0xd800 + (cp >> 10)));
      le16(out, static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      le16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string hmacMD5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

std::array<uint8_t, 16> md4(std::string_view data) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string m(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  le64(m, bits);
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = rd32(m, off + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; i++) {
      uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; i++) {
      uint32_t t = rotl(a + g(b, c, d) + x[o2[i]] + 0x5a827999, r2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; i++) {
      uint32_t t = rotl(a + hh(b, c, d) + x[o3[i]] + 0x6ed9eba1, r3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 4; k++) out[4 * i + k] = static_cast<uint8_t>((h[i] >> (8 * k)) & 0xff);
  }
  return out;
}

base::Result<ntlmCredentials> currentUserNTLMCredentials() {
  const char* file = std::getenv("NTLM_USER_FILE");
  if (!file || !*file) return base::Error::New("no NTLM credentials for the current user (NTLM_USER_FILE is not set)");
  std::ifstream in(file);
  if (!in) return base::Errorf("reading the NTLM credentials in %s: %s", file, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) break;
    return ntlmCredentials{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
  }
  return base::Errorf("no DOMAIN:USER:PASSWORD line in %s", file);
}

uint64_t windowsTime(base::Time t) { return static_cast<uint64_t>(base::UnixNano(t) / 100) + 116444736000000000ull; }

std::string ntlmNegotiateMessage() {
  std::string m(kSignature);
  le32(m, 1);
  le32(m, kNegotiateFlags);
  // Neither domain nor workstation is supplied.
  for (int i = 0; i < 2; i++) {
    le16(m, 0), le16(m, 0), le32(m, 0);
  }
  return m;
}

base::Result<ntlmChallenge> parseNTLMChallenge(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  std::string_view m = *decoded;
  if (m.size() < 32 || m.substr(0, 8) != kSignature || rd32(m, 8) != 2) {
    return base::Error::New("not an NTLM challenge message");
  }
  ntlmChallenge c;
  c.flags = rd32(m, 20);
  std::memcpy(c.challenge.data(), m.data() + 24, 8);
  // Only a challenge that says so carries target information (some proxies leave junk there).
  if ((c.flags & kTargetInfo) && m.size() >= 48) {
    const uint16_t len = rd16(m, 40);
    const uint32_t at = rd32(m, 44);
    if (static_cast<uint64_t>(at) + len > m.size()) return base::Error::New("NTLM challenge target information out of bounds");
    c.targetInfo = std::string(m.substr(at, len));
  }
  return c;
}

std::string ntlmAuthenticateMessage(const ntlmCredentials& creds, const ntlmChallenge& c,
                                    const std::array<uint8_t, 8>& clientNonce, uint64_t ticks) {
  const auto ntHash = md4(utf16le(creds.password));
  const std::string v2Hash = hmacMD5(std::string_view(reinterpret_cast<const char*>(ntHash.data()), ntHash.size()),
                                     utf16le(upperASCII(creds.user) + creds.domain));
  const std::string challenge(reinterpret_cast<const char*>(c.challenge.data()), 8);
  const std::string nonce(reinterpret_cast<const char*>(clientNonce.data()), 8);
  std::string blob("\x01\x01\x00\x00\x00\x00\x00\x00", 8);
  le64(blob, ticks);
  blob += nonce;
  le32(blob, 0);
  blob += c.targetInfo;
  le32(blob, 0);
  const std::string ntResponse = hmacMD5(v2Hash, challenge + blob) + blob;
  const std::string lmResponse = hmacMD5(v2Hash, challenge + nonce) + nonce;

  const bool unicode = (c.flags & kUnicode) != 0;
  auto text = [&](const std::string& s) { return unicode ? utf16le(s) : s; };
  const std::string domain = text(creds.domain), user = text(creds.user), workstation = text("");
  const uint32_t flags = (c.flags & kNegotiateFlags & ~(unicode ? kOEM : kUnicode)) | kNTLM;
  std::string head(kSignature), payload;
  le32(head, 3);
  const uint32_t base = 64;
  auto field = [&](const std::string& value) {
    le16(head, static_cast<uint16_t>(value.size()));
    le16(head, static_cast<uint16_t>(value.size()));
    le32(head, base + static_cast<uint32_t>(payload.size()));
    payload += value;
  };
  field(lmResponse);
  field(ntResponse);
  field(domain);
  field(user);
  field(workstation);
  field("");  // no session key
  le32(head, flags | (c.flags & kTargetInfo));
  return head + payload;
}

}  // namespace norvak::corehost::systemproxy
