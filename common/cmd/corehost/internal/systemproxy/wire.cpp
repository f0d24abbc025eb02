#include "common/cmd/corehost/internal/systemproxy/wire.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/httpclient/beast_stream.h"

namespace norvak::corehost::systemproxy {
namespace {

namespace http = boost::beast::http;
using Stream = httpclient::BasicConnSyncStream<netconn::Conn>;

base::Error readFailure(const boost::system::error_code& ec, const base::Error& io) {
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) return base::ErrEOF;
  if (io) return io;
  if (ec == http::error::partial_message) return base::ErrUnexpectedEOF;
  return base::Error::New(ec.message());
}

// Whatever the buffer holds, as bytes the next reader gets first.
std::string take(boost::beast::flat_buffer& b) {
  auto d = b.data();
  std::string s(static_cast<const char*>(d.data()), d.size());
  b.consume(d.size());
  return s;
}

void preload(boost::beast::flat_buffer& b, const std::string& bytes) {
  if (bytes.empty()) return;
  auto into = b.prepare(bytes.size());
  std::memcpy(into.data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

}  // namespace

const base::Error errBodyTooLarge = base::Error::New("request body too large");

std::vector<std::string> responseHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string responseHead::Status() const { return base::Sprintf("%d %s", status, reason); }

std::string responseHead::Serialize() const {
  std::string s = base::Sprintf("HTTP/1.%d %03d %s\r\n", minor, status, reason);
  for (const auto& [k, v] : fields) s += k + ": " + v + "\r\n";
  return s + "\r\n";
}

base::Error readRequestHead(netconn::Conn& c, uint32_t limit, base::Time deadline, requestHead* out,
                            std::string* rest) {
  // A connection that refuses a deadline is gone already: its read fails at once.
  if (deadline != base::Time{}) c.SetReadDeadline(deadline).IgnoreError();
  base::Error io;
  Stream stream(c, io);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> p;
  p.header_limit(limit);
  p.eager(false);
  boost::system::error_code ec;
  http::read_header(stream, buffer, p, ec);
  c.SetReadDeadline(base::Time{}).IgnoreError();  // as above
  if (ec) return readFailure(ec, io);
  const auto& req = p.get();
  out->method = std::string(req.method_string());
  out->target = std::string(req.target());
  out->minor = req.version() % 10;
  for (const auto& f : req) out->header.Add(std::string(f.name_string()), std::string(f.value()));
  out->chunked = p.chunked();
  if (p.content_length()) out->contentLength = *p.content_length();
  *rest = take(buffer);
  return {};
}

base::Error readRequestBody(netconn::Conn& c, const requestHead& head, size_t limit, std::string* rest,
                            std::string* body) {
  if (!head.chunked && head.contentLength.value_or(0) == 0) return {};
  // The head again, so the library knows the framing; the body then parses from what was read.
  std::string framing = head.chunked ? "Transfer-Encoding: chunked\r\n"
                                     : base::Sprintf("Content-Length: %d\r\n", *head.contentLength);
  std::string replay = "POST / HTTP/1.1\r\n" + framing + "\r\n" + *rest;
  base::Error io;
  Stream stream(c, io);
  boost::beast::flat_buffer buffer;
  preload(buffer, replay);
  http::request_parser<http::string_body> p;
  p.body_limit(limit);
  boost::system::error_code ec;
  http::read(stream, buffer, p, ec);
  if (ec == http::error::body_limit) return errBodyTooLarge;
  if (ec) return readFailure(ec, io);
  *body = std::move(p.get().body());
  *rest = take(buffer);
  return {};
}

base::Error readResponseHead(netconn::Conn& c, std::string* rest, responseHead* out) {
  base::Error io;
  Stream stream(c, io);
  boost::beast::flat_buffer buffer;
  preload(buffer, *rest);
  http::response_parser<http::empty_body> p;
  p.header_limit(64 * 1024);
  p.eager(false);
  boost::system::error_code ec;
  http::read_header(stream, buffer, p, ec);
  if (ec) return readFailure(ec, io);
  const auto& res = p.get();
  out->minor = res.version() % 10;
  out->status = static_cast<int>(res.result_int());
  out->reason = std::string(res.reason());
  for (const auto& f : res) out->fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  *rest = take(buffer);
  return {};
}

}  // namespace norvak::corehost::systemproxy
