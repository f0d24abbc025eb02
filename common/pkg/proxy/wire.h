// Internal to the proxy package: the HTTP parser's view of our connections, shared by the
// server (client side) and the pass-through (engine side).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/beast_stream.h"
#include "platform/netconn/conn.h"

namespace norvak::proxy::wire {

namespace http = boost::beast::http;

using NetStream = httpclient::BasicConnSyncStream<netconn::Conn>;

// Reads body bytes of a buffer_body parser into buf: at least one, or ErrEOF at the end.
// `broken` is set when the stream failed before the body's end.
template <typename Parser>
base::Result<size_t> ReadBody(Parser& p, netconn::Conn& conn, boost::beast::flat_buffer& buffer, char* buf,
                              size_t n, bool& broken) {
  if (n == 0) return size_t{0};
  base::Error io_err;
  NetStream stream(conn, io_err);
  while (true) {
    if (p.is_done()) return base::ErrEOF;
    p.get().body().data = buf;
    p.get().body().size = n;
    p.get().body().more = true;
    boost::system::error_code ec;
    http::read_some(stream, buffer, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - p.get().body().size;
    if (got > 0) return got;
    if (ec) {
      broken = true;
      if (io_err) return io_err;
      if (ec == boost::asio::error::eof || ec == http::error::partial_message) return base::ErrUnexpectedEOF;
      return base::Error::New("malformed HTTP body: " + ec.message());
    }
  }
}

base::Error WriteAll(netconn::Conn& conn, std::string_view data);

}  // namespace norvak::proxy::wire
