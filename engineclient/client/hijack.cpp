/*
 * Turns an HTTP POST into a raw two-way byte stream to the engine. postHijacked and DialHijack
 * each build a request and pass it to setupHijackConn, which dials, sends it and accepts no status
 * but 101. postHijacked wraps the connection in a HijackedResponse, whose Conn and Reader share
 * it, while DialHijack returns it bare. Once Reader has been used, later reads must go through it
 * too, because it may hold bytes already taken off Conn.
 */
#include "engineclient/client/hijack.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "engineclient/api/types/versions/versions.h"

namespace norvak::engineclient::client {
namespace {

constexpr size_t kReaderSize = 4096;
constexpr int kKeepAlivePeriodSeconds = 30;

}  // namespace

BufferedReader::BufferedReader(std::shared_ptr<netconn::Conn> conn, size_t size)
    : conn_(std::move(conn)), buf_(size) {}

// With 20 bytes fetched into an empty buffer, Read(8) returns 8 and a following Read(100) returns
// the 12 left without touching the connection. Callers must therefore loop until they have what
// they need.
base::Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    // Nothing held: a read as large as the buffer goes straight to the caller.
    if (n >= buf_.size()) return conn_->Read(buf, n);
    base::Result<size_t> got = conn_->Read(buf_.data(), buf_.size());
    // start_ and end_ are still equal here, so a failed fill leaves the buffer empty and the next
    // call reads the connection again.
    if (!got.ok()) return got.error();
    start_ = 0;
    end_ = *got;
  }
  const size_t take = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, take);
  start_ += take;
  return take;
}

// conn is copied twice, not moved, because Conn and Reader each keep a share of the connection.
HijackedResponse::HijackedResponse(std::shared_ptr<netconn::Conn> conn, std::string media_type)
    : Conn(conn), Reader(conn, kReaderSize), mediaType_(std::move(media_type)) {}

void HijackedResponse::Close() {
  if (Conn) Conn->Close().IgnoreError();
}

base::Error HijackedResponse::CloseWrite() {
  // With no connection there is nothing to half-close, and that counts as success.
  if (!Conn) return {};
  return Conn->CloseWrite();
}

std::pair<std::string, bool> HijackedResponse::MediaType() const {
  if (mediaType_.empty()) return {"", false};
  return {mediaType_, true};
}

HijackedResponse NewHijackedResponse(std::shared_ptr<netconn::Conn> conn, std::string media_type) {
  return HijackedResponse(std::move(conn), std::move(media_type));
}

base::Result<HijackedResponse> postHijacked(Client& cli, const base::Context& ctx, std::string_view path,
                                            const Query& query, const Value& body, Headers headers) {
  base::Result<std::string> data = encodeData(body);
  if (!data.ok()) return data.error();
  // A null body, rather than an empty one, makes the request carry none.
  httpclient::Body req_body = data->empty() ? nullptr : httpclient::StringBody(std::move(*data));
  base::Result<httpclient::RequestPtr> req =
      cli.buildRequest(ctx, "POST", cli.getAPIPath(ctx, path, query), std::move(req_body), headers);
  if (!req.ok()) return req.error();
  base::Result<HijackedConn> hijacked = setupHijackConn(cli.Dialer(), *req, "tcp");
  if (!hijacked.ok()) return hijacked.error();
  std::string media_type = std::move(hijacked->content_type);
  // Older engines send a content type that does not tell raw from multiplexed streams.
  if (api::types::versions::LessThan(cli.ClientVersion(), "1.42")) media_type.clear();
  return NewHijackedResponse(std::move(hijacked->conn), std::move(media_type));
}

base::Result<std::unique_ptr<netconn::Conn>> DialHijack(Client& cli, const base::Context& ctx,
                                                           std::string_view url, std::string_view proto,
                                                           const Headers& headers) {
  base::Result<httpclient::RequestPtr> req = httpclient::NewRequestWithContext(ctx, "POST", url);
  if (!req.ok()) return req.error();
  // These go in before setupHijackConn sets Connection and Upgrade, so the upgrade's own values
  // come last.
  cli.addHeaders(**req, headers);
  base::Result<HijackedConn> hijacked = setupHijackConn(cli.Dialer(), *req, proto);
  if (!hijacked.ok()) return hijacked.error();
  return std::move(hijacked->conn);
}

base::Result<HijackedConn> setupHijackConn(const DialFunc& dial, const httpclient::RequestPtr& req,
                                           std::string_view proto) {
  req->Header.Set("Connection", "Upgrade");
  req->Header.Set("Upgrade", std::string(proto));

  base::Result<std::unique_ptr<netconn::Conn>> conn = dial(req->Ctx);
  if (!conn.ok()) {
    return base::Wrap(conn.error(), "cannot connect to the Norvak daemon. Is 'norvak daemon' running on this host?");
  }
  // Attach sessions sit idle for long stretches; keep-alive notices a vanished peer.
  if (httpclient::IsTCP(**conn)) httpclient::SetKeepAlive(**conn, kKeepAlivePeriodSeconds).IgnoreError();

  // The answer owns the connection from here: every way out below closes it with the answer.
  base::Result<httpclient::ResponsePtr> resp = httpclient::RoundTripOnConn(std::move(*conn), req);
  if (!resp.ok()) return resp.error();
  // Even a 200 is a failure here: without the switch there is no raw stream to hand over.
  if ((*resp)->StatusCode != 101) {
    (*resp)->Body->Close().IgnoreError();
    return base::Errorf("unable to upgrade to %s, received %d", proto, (*resp)->StatusCode);
  }
  // Takes the connection out of the answer, which stays alive until its Content-Type has been read
  // below.
  std::unique_ptr<netconn::Conn> upgraded = (*resp)->Hijack();
  if (!upgraded) return base::Error::New("the engine switched protocols but the connection is gone");
  return HijackedConn{std::move(upgraded), (*resp)->Header.Get("Content-Type")};
}

}  // namespace norvak::engineclient::client
