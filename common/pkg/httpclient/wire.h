// Internal to the httpclient package: one request-answer exchange on a connection.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/pkg/httpclient/httpclient.h"

namespace norvak::httpclient::wire {

namespace http = boost::beast::http;

// A connection with the read state of the HTTP parser on it.
struct Exchange {
  std::unique_ptr<netconn::Conn> conn;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Our error behind a failed read or write of the parser (the library only sees a code).
  base::Error io_err;
  // A body that is not chunked is read past the parser, straight into the caller's buffer:
  // whether that began, and what its length leaves to read (none: it ends with the connection).
  bool plain_body = false;
  std::optional<uint64_t> remaining;
};

// Writes the request's head and body. `absolute_target`: the full URL as target (proxies).
// `extra`: headers the transport adds (Accept-Encoding, Proxy-Authorization).
// *bodyFailed, when given, tells a failure of reading the request's body from one of the
// connection: after the former the server still waits for the rest of the body.
base::Error WriteRequest(Exchange& ex, const Request& req, bool absolute_target, const Header& extra,
                         bool* bodyFailed = nullptr);

// Reads the head of the answer into the exchange's parser (HEAD answers carry no body).
base::Error ReadHead(Exchange& ex, bool head_request);

// ReadHead from what has arrived, without waiting: ErrNotReady until the connection has sent
// the rest of the head (see netconn::PollableConn::ReadNow).
base::Error ReadHeadNow(Exchange& ex, bool head_request);

// The answer's status, headers and length from the parser.
ResponsePtr MakeResponse(Exchange& ex, bool head_request);

// Reads body bytes; ErrEOF once the parser is done. Without `wait`, reads only what has
// arrived: ErrNotReady when that is not a byte of the body yet (see netconn::PollableConn::ReadNow).
base::Result<size_t> ReadBody(Exchange& ex, char* buf, size_t n, bool wait = true);

// The connection, serving first what the exchange's buffer holds beyond the answer's head.
std::unique_ptr<netconn::Conn> TakeConn(Exchange& ex);

// Called once when a body ends (true: read to the end and reusable) or is closed early.
using ReleaseFunc = std::function<void(std::unique_ptr<Exchange> ex, bool reusable)>;

// The body of an answer over an exchange. `guard` keeps the request's cancellation armed
// until the body ends.
Body NewExchangeBody(std::unique_ptr<Exchange> ex, std::unique_ptr<CancelGuard> guard, base::Context ctx,
                     ReleaseFunc release);

// What has arrived of an answer's body over an exchange (see ExchangeBody's ReadNow);
// ErrUnsupported for any other body.
base::Result<size_t> ReadBodyNow(ReadCloser& body, char* buf, size_t n);
// The descriptor an answer's body over an exchange reads from; -1 for any other body, and
// once the body has ended or was closed.
int BodyFd(ReadCloser& body);

// The answer of one exchange on a connection of its own, once its head has been read: its body
// reads from the connection; a 101 answer gives the connection back through Hijack.
ResponsePtr AnswerOnConn(std::unique_ptr<Exchange> ex, std::unique_ptr<CancelGuard> guard, const RequestPtr& req);

// A gzip-decompressing view of a body.
Body NewGzipBody(Body inner);

}  // namespace norvak::httpclient::wire
