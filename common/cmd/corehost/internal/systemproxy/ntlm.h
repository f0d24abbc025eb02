// The client side of NTLM authentication to an upstream proxy (NTLMv2 responses), with the
// current user's NTLM credentials: the stand-in for the Windows logon that answers such a
// proxy on Windows. The credentials are read from the file NTLM_USER_FILE names, one
// "DOMAIN:USER:PASSWORD" line (the form GSSAPI's NTLM mechanism reads), the first line used.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace norvak::corehost::systemproxy {

struct ntlmCredentials {
  std::string domain, user, password;
};
base::Result<ntlmCredentials> currentUserNTLMCredentials();

// RFC 1320; OpenSSL keeps MD4 in its legacy provider only.
std::array<uint8_t, 16> md4(std::string_view data);

// The negotiate message (type 1).
std::string ntlmNegotiateMessage();

struct ntlmChallenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> challenge{};
  std::string targetInfo;
};
// The challenge message (type 2), decoded from its base64 text.
base::Result<ntlmChallenge> parseNTLMChallenge(std::string_view message);

// Windows time: 100-ns ticks since 1601.
uint64_t windowsTime(base::Time t);

// The authenticate message (type 3) answering `c`, with NTLMv2 and LMv2 responses made from
// the client nonce and time given.
std::string ntlmAuthenticateMessage(const ntlmCredentials& creds, const ntlmChallenge& c,
                                    const std::array<uint8_t, 8>& clientNonce, uint64_t windowsTime);

}  // namespace norvak::corehost::systemproxy
