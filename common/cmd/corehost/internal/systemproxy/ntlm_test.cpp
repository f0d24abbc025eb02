/*
 * Checks the NTLM code against fixed vectors and hand-built messages. Binary values pass through
 * hex() and unhex(), so expectations can be written as text. The authentication test builds a
 * challenge byte by byte, parses it, answers it with a fixed nonce and a time of zero, and then
 * reads the reply's fields back by their offsets. The remaining tests cover malformed challenges,
 * one without target information, and credentials read from a file named in the environment.
 */
#include "common/cmd/corehost/internal/systemproxy/ntlm.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::corehost::systemproxy {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}
std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time, so a last unpaired digit is dropped; std::stoi throws if a pair
  // does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The last input is 80 bytes long, more than MD4's 64-byte block, so it also covers carrying state
// from one block to the next.
TEST(NTLM, MD4MatchesTheRFCsSuite) {
  struct tc {
    std::string in, want;
  };
  for (const tc& c : std::vector<tc>{
           {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
           {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
           {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
           {"message digest", "d9130a8164549fe818874806e1c7014b"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "e33b4ddc9c38f2199c3e7b164fcc0536"},
       }) {
    auto d = md4(c.in);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.want) << c.in;
  }
}

// The NTLMv2 example of the protocol's documentation: user "User", domain "Domain",
// password "Password", server challenge 0123456789abcdef, client challenge aa…aa, time 0.
TEST(NTLM, TheAuthenticateMessageCarriesTheDocumentedNTLMv2Responses) {
  const std::string targetInfo =
      unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  // The fixed part is 48 bytes: signature 8, type 4, name field 8, flags 4, challenge 8, zeros 8,
  // info field 8. Both fields are little-endian length, maximum and offset: 12 bytes at 0x38 and
  // 36 bytes at 0x44.
  std::string type2 = std::string("NTLMSSP\0", 8) + unhex("02000000") + unhex("0c000c0038000000") +
                      unhex("338288e2") + unhex("0123456789abcdef") + std::string(8, '\0') +
                      unhex("2400240044000000");
  type2 += unhex("44006f006d00610069006e00");  // the target name at 56 (length 12), info at 68
  // Cuts 60 bytes back to 56: the first 8 bytes of the name stay as filler, and the copy appended
  // next starts at the offset the field gives.
  type2.resize(0x38);
  type2 += unhex("44006f006d00610069006e00");
  type2.resize(0x44);
  type2 += targetInfo;
  auto c = parseNTLMChallenge(base::Base64Encode(type2));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->targetInfo, targetInfo);
  std::array<uint8_t, 8> nonce;
  nonce.fill(0xaa);
  std::string m = ntlmAuthenticateMessage({"Domain", "User", "Password"}, *c, nonce, 0);
  ASSERT_GE(m.size(), 64u);
  // Reads a length and the low 16 bits of the offset, skipping the maximum length between them;
  // that is enough for a message under 64 KiB.
  auto field = [&](size_t at) {
    uint16_t len = static_cast<uint8_t>(m[at]) | (static_cast<uint8_t>(m[at + 1]) << 8);
    uint32_t off = static_cast<uint8_t>(m[at + 4]) | (static_cast<uint8_t>(m[at + 5]) << 8);
    return m.substr(off, len);
  };
  EXPECT_EQ(hex(field(12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");  // LMv2
  // Only the first 16 bytes are compared, as the rest of this response is the client's data the
  // proof was computed over.
  EXPECT_EQ(hex(field(20).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");  // NTProofStr
  EXPECT_EQ(field(28), std::string("D\0o\0m\0a\0i\0n\0", 12));
  EXPECT_EQ(field(36), std::string("U\0s\0e\0r\0", 8));
}

TEST(NTLM, AChallengeThatIsNoneOrPointsOutsideItselfIsRefused) {
  // In turn: text that is not base64, a signature cut before its NUL, a message of type 1, and a
  // type 2 message of 48 bytes whose target information claims 65535 bytes from offset 48.
  for (const std::string& bad : {std::string("not base64!"), base::Base64Encode("NTLMSSP"),
                                 base::Base64Encode(std::string("NTLMSSP\0\x01\0\0\0", 12) + std::string(40, '\0')),
                                 base::Base64Encode(std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(8, '\0') +
                                                    unhex("00008000") + std::string(16, '\0') + unhex("ffff0000") +
                                                    unhex("30000000"))}) {
    EXPECT_FALSE(parseNTLMChallenge(bad).ok()) << bad;
  }
}

// squid's fake helper sends a challenge without target information whose unused fields hold
// junk offsets.
TEST(NTLM, AChallengeWithoutTargetInformationIgnoresItsFields) {
  auto c = parseNTLMChallenge("TlRMTVNTUAACAAAACQAJAK6qqqoGgggAyMk4ghNYuSkAAAAAAAA6AFdPUktHUk9VUA==");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->targetInfo, "");
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(c->challenge.data()), 8)), "c8c938821358b929");
}

TEST(NTLM, TheCurrentUsersCredentialsComeFromTheNTLMUserFile) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Unset("NTLM_USER_FILE");
  EXPECT_FALSE(currentUserNTLMCredentials().ok());
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The password holds a colon to show that only the first two colons separate fields.
  std::ofstream(dir.Join("creds")) << "# the user's logon\nCORP:rowan:pa:ss\n";
  env.Set("NTLM_USER_FILE", dir.Join("creds"));
  auto c = currentUserNTLMCredentials();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->domain, "CORP");
  EXPECT_EQ(c->user, "rowan");
  EXPECT_EQ(c->password, "pa:ss");
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
