/*
 * Gives the model service its mode names, plain-text answers and an HTTP relay. Proxy rebuilds the
 * request for the upstream, then returns the answer either whole or piece by piece as it arrives.
 */
#include "common/pkg/inference/inference.h"

#include <set>

namespace norvak::inference {

namespace {

// What a relay takes whole of an answer of known length.
constexpr size_t kMaxAnswerBytes = 256 << 20;

// These headers belong to a single connection, and the length is set anew on each side. The lookup
// is case-sensitive, so it relies on canonical keys: "Te" matches, "TE" does not.
bool hopByHop(const std::string& key) {
  static const std::set<std::string> hop{"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer",
                                         "Transfer-Encoding", "Upgrade", "Content-Length"};
  return hop.count(key) > 0;
}

}  // namespace

std::string ModeString(BackendMode m) {
  switch (m) {
    case BackendMode::Completion: return "completion";
    case BackendMode::Embedding: return "embedding";
  }
  return "unknown";
}

base::Error TextError(ipc::HTTPContext& c, int status, std::string_view message) {
  return c.Blob(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

base::Error Proxy(ipc::HTTPContext& c, const httpclient::Client& client, const std::string& url,
                  const std::string& host, const logger::ComponentLogger& log) {
  auto req = httpclient::NewRequestWithContext(c.Context(), c.Method(), url, httpclient::StringBody(c.Body()));
  if (!req.ok()) return c.NoContent(502);
  for (const auto& [k, vs] : c.RequestHeader().entries()) {
    // Host has its own field on the request, filled below.
    if (hopByHop(k) || k == "Host") continue;
    for (const auto& v : vs) (*req)->Header.Add(k, v);
  }
  (*req)->ContentLength = static_cast<int64_t>(c.Body().size());
  (*req)->Host = host.empty() ? c.RequestHeader().Get("Host") : host;
  auto resp = client.Do(*req);
  if (!resp.ok()) {
    log.Warnf("http: proxy error: %v", resp.error());
    return c.NoContent(502);
  }
  auto& r = **resp;
  for (const auto& [k, vs] : r.Header.entries()) {
    // The type is handed to Blob or StartStream instead; copying it here too would add it twice.
    if (hopByHop(k) || k == "Content-Type") continue;
    for (const auto& v : vs) c.ResponseHeader().Add(k, v);
  }
  const std::string type = r.Header.Get("Content-Type");
  // A negative length means unknown. An event stream of 120 bytes is still streamed, while JSON of
  // 120 bytes is read whole.
  const bool stream = r.ContentLength < 0 || type.starts_with("text/event-stream");
  if (!stream) {
    auto body = httpclient::ReadAtMost(*r.Body, kMaxAnswerBytes);
    r.Body->Close().IgnoreError();  // read whole, or the connection goes anyway
    if (!body.ok()) return c.NoContent(502);
    return c.Blob(r.StatusCode, type, *body);
  }
  if (auto err = c.StartStream(r.StatusCode, type)) return err;
  // Each read is passed on at once, so 16 KiB caps a chunk without delaying shorter ones.
  std::string buf(16 << 10, '\0');
  for (;;) {
    auto n = r.Body->Read(buf.data(), buf.size());
    if (!n.ok()) break;
    if (auto err = c.WriteChunk(std::string_view(buf.data(), *n))) {
      r.Body->Close().IgnoreError();  // the client has gone
      return err;
    }
  }
  r.Body->Close().IgnoreError();  // at its end
  return {};
}

}  // namespace norvak::inference
