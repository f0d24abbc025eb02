// Internal to the proxy: HTTP heads read off a connection (the library's parser stays in
// the .cpp files) and the bytes read past them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "common/pkg/httpclient/header.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::systemproxy {

struct requestHead {
  std::string method;
  std::string target;
  int minor = 1;
  ::norvak::httpclient::Header header;
  // Body framing as the head gives it.
  bool chunked = false;
  std::optional<uint64_t> contentLength;
};

struct responseHead {
  int minor = 1;
  int status = 0;
  std::string reason;
  // Fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> Values(std::string_view name) const;
  // The head as it is written on to a client.
  std::string Serialize() const;
  std::string Status() const;
};

// Reads one request head (bounded by `limit` bytes); `rest` receives what was read past it.
// A head not complete by `deadline` fails (zero: no limit).
base::Error readRequestHead(netconn::Conn& c, uint32_t limit, base::Time deadline, requestHead* out,
                            std::string* rest);
// Reads the body the head announces, from `rest` and then the connection, into `body`:
// at most `limit` bytes; errBodyTooLarge past it.
base::Error readRequestBody(netconn::Conn& c, const requestHead& head, size_t limit, std::string* rest,
                            std::string* body);
extern const base::Error errBodyTooLarge;

// Reads one response head; `rest` receives what was read past it. `headRequest`: no body.
base::Error readResponseHead(netconn::Conn& c, std::string* rest, responseHead* out);

}  // namespace norvak::corehost::systemproxy
