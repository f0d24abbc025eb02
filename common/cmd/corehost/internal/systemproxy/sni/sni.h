// The server name of a TLS client, read from its ClientHello without answering it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace norvak::corehost::systemproxy::sni {

struct ClientHelloInfo {
  std::string ServerName;  // empty without the extension
};

// Reads bytes: at least one, or an error (the end of the stream included).
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Reads TLS records until the whole ClientHello is in (it may span several records) and
// returns what it names. Anything else fails: plain text, another first message, a hello
// longer than 64 KiB.
base::Result<ClientHelloInfo> ReadClientHello(const Reader& read);

// The same over bytes already read: none when they are a complete hello's prefix.
base::Result<ClientHelloInfo> ParseClientHello(const std::string& handshake);

}  // namespace norvak::corehost::systemproxy::sni
