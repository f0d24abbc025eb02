// The request-head reader of the HTTP servers on the one connection path (the backend APIs and
// the engine API proxy), so that one limit on a head's size and one on its time hold for every
// client: the first head counts from the accept, later ones from their first byte (a client may
// keep a connection idle in its pool, not trickle a head), and with nothing read beyond the last
// answer the connection parks on the loop rather than holding a worker. A head that has begun
// but not ended parks too: the loop reads the rest as it comes (ReadMoreOfHead), and the
// connection takes a worker again only once the head is whole, so that clients holding half a
// head each cannot take the pool.
// Included by the servers' .cpp files only: it brings the HTTP library's parser in.
#pragma once

#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/netconn/conn_server.h"

namespace norvak::netconn {

// Header blocks are bounded like Go's default (1 MiB): the caller's stack travels in a header.
inline constexpr size_t kMaxRequestHeadBytes = 1 << 20;
// The library reads into what the buffer has room for, at least 512 bytes: a head with the
// caller's stack in it took two reads from an empty buffer.
inline constexpr size_t kFirstReadBytes = 4096;

enum class HeadRead {
  kRead,    // the head is in the parser and the turn is busy with it
  kPark,    // nothing is left to read: the connection waits on the loop for its next request,
            // or for the rest of its head
  kEnd,     // the stream ended or failed, or the server will not serve it: nothing is answered
  kFailed   // reading it failed (`ec`): the server answers what the library refused, then ends
};

struct HeadReadOptions {
  // A turn of the server's, or none for a connection served outside it (no time limit from
  // an accept, no parking).
  ConnTurn* turn = nullptr;
  // A request was served on this turn already.
  bool served = false;
  // The loop can watch the connection for its next request.
  bool canPark = true;
  std::chrono::milliseconds headTimeout{0};
  // The connection's descriptor, which a turn that may park reads without waiting (the
  // stream must then buffer nothing of its own): a head not yet whole parks the connection
  // instead of holding the worker. -1 to wait on the stream.
  int fd = -1;
};

// What a connection keeps of a head that has begun, between its turns and the loop's reads:
// the parser that holds the head's first part (the library takes a request line as soon as it
// is whole) stays with the connection until the head is.
struct PartialHead {
  // The connection's parser holds a head begun: it is kept, not made anew, for the next turn.
  bool begun = false;
  // How the loop's reading of the rest failed, for the turn to answer.
  boost::system::error_code failed;
};

namespace detail {
// Reads what has come on fd into buffer without waiting: >0 bytes read, 0 at the end of the
// stream, -1 with errno for a failure (EAGAIN when nothing is there).
inline ssize_t ReadWithoutWaiting(int fd, boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto space = buffer.prepare(kFirstReadBytes);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) buffer.commit(static_cast<size_t>(n));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Parses what the buffer holds and what has come on fd, without waiting: kRead once the head
// is whole, kPark when more must come, kEnd when the stream ended before a head began, kFailed
// (ec) otherwise. The parser looks for the head's end from where it stopped, so a head that
// comes a byte at a time is looked through once.
template <class Parser>
HeadRead ParseWithoutWaiting(int fd, boost::beast::flat_buffer& buffer, Parser& parser,
                             boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  for (;;) {
    if (parser.is_header_done()) return HeadRead::kRead;
    if (buffer.size() > 0) {
      try {
        buffer.consume(parser.put(buffer.data(), ec));
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // as in ReadRequestHead
      }
      if (ec == http::error::need_more) ec = {};
      if (ec) return HeadRead::kFailed;
      if (parser.is_header_done()) return HeadRead::kRead;
    }
    const ssize_t n = ReadWithoutWaiting(fd, buffer);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadRead::kPark;
    if (n == 0 && !parser.got_some()) return HeadRead::kEnd;
    ec = n == 0 ? boost::system::error_code(http::error::partial_message)
                : boost::system::error_code(errno, boost::system::system_category());
    return HeadRead::kFailed;
  }
}

// What a head read says once the parser has the whole head.
template <class Parser>
HeadRead HeadDone(ConnTurn* turn, Parser& parser, boost::system::error_code& ec) {
  // A length past what a signed count holds would read as "unknown" further on.
  if (parser.content_length().value_or(0) > static_cast<uint64_t>(INT64_MAX)) {
    ec = boost::beast::http::error::bad_content_length;
    return HeadRead::kFailed;
  }
  if (turn != nullptr && !turn->Busy()) return HeadRead::kEnd;
  return HeadRead::kRead;
}

// A turn's read of a head on a descriptor the loop watches: a head not yet whole parks the
// connection, its time limit kept by the server's loop.
template <class Parser>
HeadRead ReadHeadWithoutWaiting(ConnTurn& turn, int fd, boost::beast::flat_buffer& buffer, PartialHead& head,
                                Parser& parser, boost::system::error_code& ec) {
  HeadRead r = HeadRead::kFailed;
  if (head.failed) {
    ec = head.failed;
  } else {
    r = ParseWithoutWaiting(fd, buffer, parser, ec);
  }
  if (r == HeadRead::kPark && parser.got_some()) {
    head.begun = true;
    turn.AwaitRestOfHead();
    return r;
  }
  head = {};
  return r == HeadRead::kRead ? HeadDone(&turn, parser, ec) : r;
}
}  // namespace detail

// On the loop thread, for a connection parked with a head begun in `parser`: reads and parses
// what has come, without waiting and holding no worker. True when a turn is due: the head is
// whole, or it failed (kept in `head` for the turn to answer), or the stream ended.
template <class Parser>
bool ReadMoreOfHead(int fd, boost::beast::flat_buffer& buffer, Parser& parser, PartialHead& head) {
  if (head.failed) return true;
  return detail::ParseWithoutWaiting(fd, buffer, parser, head.failed) != HeadRead::kPark;
}

// Reads the next request's head into `parser`. `deadline(t)` sets the stream's read deadline
// to the steady time `t`, or clears it for the zero time point. With a descriptor and a turn
// that may park, it never waits: while `head` says a head has begun, the caller passes the
// same parser again rather than a new one.
template <class Stream, class Parser, class Deadline>
HeadRead ReadRequestHead(const HeadReadOptions& o, Stream& stream, boost::beast::flat_buffer& buffer, PartialHead& head,
                         Parser& parser, Deadline&& deadline, boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  const bool timed = o.headTimeout.count() > 0;
  const bool first = !o.served && (o.turn == nullptr || o.turn->First());
  parser.header_limit(kMaxRequestHeadBytes);
  if (o.fd >= 0 && o.turn != nullptr && o.canPark) {
    if (o.served && buffer.size() == 0) return HeadRead::kPark;
    return detail::ReadHeadWithoutWaiting(*o.turn, o.fd, buffer, head, parser, ec);
  }
  if (!first && buffer.size() == 0) {
    if (o.served && o.canPark) return HeadRead::kPark;
    buffer.commit(stream.read_some(buffer.prepare(kFirstReadBytes), ec));
    if (ec) return HeadRead::kEnd;
  }
  // The first head's time runs from the accept, which may lie behind: the connection waited on
  // the loop for its first bytes.
  if (timed) deadline((first && o.turn != nullptr ? o.turn->Accepted() : Clock::now()) + o.headTimeout);
  try {
    http::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // A parser that keeps fields in the library's own container holds no value over 64 KiB.
    ec = http::error::header_limit;
  }
  if (timed) deadline(Clock::time_point{});
  if (ec) return HeadRead::kFailed;
  return detail::HeadDone(o.turn, parser, ec);
}

}  // namespace norvak::netconn
