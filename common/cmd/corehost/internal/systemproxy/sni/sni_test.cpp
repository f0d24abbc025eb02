#include "common/cmd/corehost/internal/systemproxy/sni/sni.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>

namespace norvak::corehost::systemproxy::sni {
namespace {

// The first flight of a real TLS client, with or without a server name.
std::string clientHello(const char* serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  (void)SSL_connect(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The same handshake message carried by two records.
std::string splitInTwo(const std::string& record) {
  std::string body = record.substr(5);
  size_t half = body.size() / 2;
  auto frame = [&](const std::string& part) {
    std::string r = record.substr(0, 3);
    r += static_cast<char>(part.size() >> 8);
    r += static_cast<char>(part.size() & 0xff);
    return r + part;
  };
  return frame(body.substr(0, half)) + frame(body.substr(half));
}

Reader over(const std::string& bytes, size_t* consumed) {
  return [&bytes, consumed](char* buf, size_t n) -> base::Result<size_t> {
    if (*consumed >= bytes.size()) return base::ErrEOF;
    size_t k = std::min(n, bytes.size() - *consumed);
    std::memcpy(buf, bytes.data() + *consumed, k);
    *consumed += k;
    return k;
  };
}

TEST(SNI, ClientHellos) {
  struct Case {
    std::string name, bytes, serverName, err;
  };
  std::string withName = clientHello("registry.example.com");
  const std::vector<Case> cases = {
      {"server name", withName, "registry.example.com", ""},
      {"none", clientHello(nullptr), "", ""},
      {"split over two records", splitInTwo(withName), "registry.example.com", ""},
      {"plain text", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "tls: first record does not look like a TLS handshake"},
      {"cut short", withName.substr(0, withName.size() / 2), "", "EOF"},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    auto got = ReadClientHello(over(c.bytes, &consumed));
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->ServerName, c.serverName) << c.name;
      EXPECT_EQ(consumed, c.bytes.size()) << c.name << ": the whole hello and nothing after it";
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::systemproxy::sni
