// The request-head reader of the HTTP servers on the one connection path (the backend APIs and
// the engine API proxy), so that one limit on a head's size and one on its time hold for every
// client: the first head counts from the accept, later ones from their first byte (a client may
// keep a connection idle in its pool, not trickle a head), and with nothing read beyond the last
// answer the connection parks on the loop rather than holding a worker.
// Included by the servers' .cpp files only: it brings the HTTP library's parser in.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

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
  kPark,    // nothing is left to read: the connection waits on the loop for its next request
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
};

// Reads the next request's head into `parser`. `deadline(t)` sets the stream's read deadline
// to the steady time `t`, or clears it for the zero time point.
template <class Stream, class Parser, class Deadline>
HeadRead ReadRequestHead(const HeadReadOptions& o, Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                         Deadline&& deadline, boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  const bool timed = o.headTimeout.count() > 0;
  const bool first = !o.served && (o.turn == nullptr || o.turn->First());
  parser.header_limit(kMaxRequestHeadBytes);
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
  // A length past what a signed count holds would read as "unknown" further on.
  if (!ec && parser.content_length().value_or(0) > static_cast<uint64_t>(INT64_MAX))
    ec = http::error::bad_content_length;
  if (ec) return HeadRead::kFailed;
  if (o.turn != nullptr && !o.turn->Busy()) return HeadRead::kEnd;
  return HeadRead::kRead;
}

}  // namespace norvak::netconn
