// A synchronous stream of the HTTP library over one of our connections, for parsers and
// serializers that run on a Conn (the client's exchanges, test servers).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/pkg/httpclient/conn.h"

namespace norvak::httpclient {

class ConnSyncStream {
 public:
  // `io_err` receives our error behind a failed read or write (the library sees only a code).
  ConnSyncStream(Conn& conn, base::Error& io_err) : conn_(conn), io_err_(io_err) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(b.data(), b.size());
      if (n.ok()) return *n;
      if (n.error() == base::ErrEOF) {
        ec = boost::asio::error::eof;
      } else {
        io_err_ = n.error();
        ec = boost::asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto err = conn_.Write(b.data(), b.size())) {
        io_err_ = err;
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      return b.size();
    }
    return 0;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn& conn_;
  base::Error& io_err_;
};

}  // namespace norvak::httpclient
