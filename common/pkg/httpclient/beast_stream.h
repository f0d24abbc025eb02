// Synchronous streams of the HTTP library over our own I/O. The library's parsers and
// serializers call read_some/write_some with buffer sequences; `SyncStream` turns those calls
// into one gathered read or write of the first non-empty pieces (a short read or write is
// allowed) and leaves only that one call to each transport: `ConnSyncStream` below for the
// client's connections, the IPC server's descriptor socket for its connections.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <type_traits>

#include "common/pkg/httpclient/conn.h"

namespace norvak::httpclient {

// The first non-empty pieces of a buffer sequence.
struct IoPieces {
  static constexpr size_t kMax = 16;
  struct Piece {
    void* base;
    size_t len;
  } pieces[kMax];
  size_t count = 0;

  template <typename Buffers>
  explicit IoPieces(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMax; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      pieces[count++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
  }
};

// The library's stream interface over `Derived`, which provides
//   size_t ReadPieces(const IoPieces&, boost::system::error_code&);
//   size_t WritePieces(const IoPieces&, boost::system::error_code&);
// each called with at least one piece.
template <typename Derived>
class SyncStream {
 public:
  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    IoPieces v(buffers);
    return v.count == 0 ? 0 : static_cast<Derived*>(this)->ReadPieces(v, ec);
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
    IoPieces v(buffers);
    return v.count == 0 ? 0 : static_cast<Derived*>(this)->WritePieces(v, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Over a connection that reads and writes one piece at a time: one of the client's, or any
// other whose Read gives a count or ErrEOF and whose Write gives an error or a count.
template <typename C>
class BasicConnSyncStream : public SyncStream<BasicConnSyncStream<C>> {
 public:
  // `io_err` receives our error behind a failed read or write (the library sees only a code).
  BasicConnSyncStream(C& conn, base::Error& io_err) : conn_(conn), io_err_(io_err) {}

  size_t ReadPieces(const IoPieces& v, boost::system::error_code& ec) {
    auto n = conn_.Read(v.pieces[0].base, v.pieces[0].len);
    if (n.ok()) return *n;
    if (n.error() == base::ErrEOF) {
      ec = boost::asio::error::eof;
    } else {
      io_err_ = n.error();
      ec = boost::asio::error::connection_reset;
    }
    return 0;
  }
  size_t WritePieces(const IoPieces& v, boost::system::error_code& ec) {
    base::Error err;
    if constexpr (std::is_same_v<decltype(conn_.Write(nullptr, 0)), base::Error>) {
      err = conn_.Write(v.pieces[0].base, v.pieces[0].len);
    } else if (auto n = conn_.Write(v.pieces[0].base, v.pieces[0].len); !n.ok()) {
      err = n.error();
    }
    if (err) {
      io_err_ = err;
      ec = boost::asio::error::connection_reset;
      return 0;
    }
    return v.pieces[0].len;
  }

 private:
  C& conn_;
  base::Error& io_err_;
};
using ConnSyncStream = BasicConnSyncStream<netconn::Conn>;

}  // namespace norvak::httpclient
