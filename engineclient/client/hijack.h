// Upgraded ("hijacked") connections: an HTTP request that the engine answers with 101 and
// that then carries a raw two-way byte stream (attach, exec start, sessions).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/client/client.h"

namespace norvak::engineclient::client {

// A buffered reader over a connection; large reads bypass the buffer once it is empty.
class BufferedReader {
 public:
  BufferedReader(std::shared_ptr<netconn::Conn> conn, size_t size);
  // At least one byte, or ErrEOF at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  std::shared_ptr<netconn::Conn> conn_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The upgraded connection handed to the caller, who owns it from then on: write the
// container's input to Conn, read its output from Reader, CloseWrite when the input ends,
// Close at the end.
class HijackedResponse {
 public:
  HijackedResponse(std::shared_ptr<netconn::Conn> conn, std::string media_type);

  std::shared_ptr<netconn::Conn> Conn;
  // 4096 bytes of buffer over Conn.
  BufferedReader Reader;

  // Closes the connection (its error is not reported).
  void Close();
  // Half-closes the connection: the engine reads the end of the input.
  base::Error CloseWrite();
  // The engine's content type for the stream and true, or "" and false when it sent none
  // (always none for clients below API version 1.42).
  std::pair<std::string, bool> MediaType() const;

 private:
  std::string mediaType_;
};

HijackedResponse NewHijackedResponse(std::shared_ptr<netconn::Conn> conn, std::string media_type);

// POSTs body (as JSON, none when empty) to the API path and upgrades the connection.
base::Result<HijackedResponse> postHijacked(Client& cli, const base::Context& ctx, std::string_view path,
                                            const Query& query, const Value& body, Headers headers);

// POSTs to url as given (no version prefix) asking for protocol proto; returns the raw
// connection.
base::Result<std::unique_ptr<netconn::Conn>> DialHijack(Client& cli, const base::Context& ctx,
                                                           std::string_view url, std::string_view proto,
                                                           const Headers& headers);

struct HijackedConn {
  std::unique_ptr<netconn::Conn> conn;
  std::string content_type;  // the 101 answer's "Content-Type", "" when none
};
// Dials with dial, sends req asking to switch to proto and waits for the 101 answer. The
// connection returned serves first whatever the engine sent right after the answer.
base::Result<HijackedConn> setupHijackConn(const DialFunc& dial, const httpclient::RequestPtr& req,
                                           std::string_view proto);

}  // namespace norvak::engineclient::client
