// Internal to the proxy package: the HTTP parser's view of our connections, shared by the
// server (client side) and the pass-through (engine side).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>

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
  // With nothing buffered, the body's next bytes are read in one call of the caller's size:
  // the library would read only what the buffer has free, a system call and a parse per few
  // KiB. A known length bounds the read, so that nothing past the message is taken from the
  // connection that the library would have left there.
  if (buffer.size() == 0 && p.is_header_done() && !p.is_done()) {
    size_t want = std::min(n, buffer.max_size());
    if (auto left = p.content_length_remaining()) want = static_cast<size_t>(std::min<uint64_t>(want, *left));
    if (want > 0) {
      auto room = buffer.prepare(want);
      auto got = conn.Read(room.data(), room.size());
      if (got.ok()) {
        buffer.commit(*got);
      } else if (got.error() != base::ErrEOF) {
        broken = true;
        return got.error();
      }
      // The end of the stream: the library reads it again and judges it.
    }
  }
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
