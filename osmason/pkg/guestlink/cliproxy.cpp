#include "osmason/pkg/guestlink/cliproxy.h"

#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/identity.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/ipc/transport.h"
#include "osmason/pkg/guestlink/log.h"

namespace norvak::osmason::guestlink {

namespace {

constexpr auto kForwardLimit = std::chrono::hours(1);

// The framing of the caller's answer is the web server's own.
bool hopByHop(std::string_view key) { return key == "Connection" || key == "Transfer-Encoding" || key == "Keep-Alive"; }

void answerError(proxy::ResponseWriter& w, const base::Error& err) {
  auto body = base::json::Marshal(ipc::HttpMessageBody{err.Message()});
  std::string text = body.ok() ? *body : "{}";
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(500);
  w.Write(text.data(), text.size()).IgnoreError();
}

}  // namespace

base::Result<httpclient::RequestPtr> newForwardRequest(const base::Context& ctx, const proxy::Request& in,
                                                       const httpclient::Header& metadata) {
  auto req = httpclient::NewRequestWithContext(ctx, in.Method, ipc::ConvertPath(in.RequestURI), in.Body);
  if (!req.ok()) return req.error();
  httpclient::RequestPtr r = *req;
  r->Header = in.Header;
  r->ContentLength = in.ContentLength;
  for (const auto& [key, values] : metadata.entries()) {
    for (const auto& v : values) r->Header.Add(key, v);
  }
  if (!metadata.Has("User-Agent") && !r->Header.Has("User-Agent")) r->Header.Add("User-Agent", ipc::DefaultUserAgent());
  return r;
}

Proxy::Proxy(std::string name, std::string component, std::unique_ptr<netconn::Listener> listener,
             std::string serverPath, std::string serverName)
    : id_(ipc::GetID()),
      name_(id_ + "-" + name),
      component_(std::move(component)),
      clientName_(ipc::GetID() + "-" + component_),
      serverPath_(std::move(serverPath)),
      serverName_(std::move(serverName)),
      listener_(std::move(listener)),
      web_(std::make_unique<proxy::Server>([this](proxy::ResponseWriter& w, proxy::Request& r) { handle(w, r); })) {}

Proxy::~Proxy() { Close(); }

void Proxy::Close() { web_->Close(); }

base::Error Proxy::Start(const base::Context& ctx) {
  Log().Infof("starting %s for component %s on %s", name_, component_, listener_->Addr().String());
  return web_->Serve(ctx, *listener_);
}

httpclient::Header Proxy::metadata(const std::string& callerSession) const {
  httpclient::Header h;
  // The forwarded call continues the caller's session, one level below it.
  h.Set("Desktop-Session-Id", callerSession + "-1");
  h.Set("Desktop-Component", component_);
  h.Set("Desktop-Binary", ipc::Binary());
  h.Set("Desktop-Name", clientName_);
  return h;
}

base::Result<httpclient::ResponsePtr> Proxy::forwardRequest(proxy::Request& r, base::CancelFunc* release) {
  std::string session = r.Header.Get("Desktop-Session-Id");
  if (session.empty()) session = ipc::GetID();
  // The limit also bounds the copy of the answer's body: the caller releases it afterwards.
  auto [ctx, cancel] = base::WithTimeout(r.Ctx, kForwardLimit);
  *release = cancel;
  auto req = newForwardRequest(ctx, r, metadata(session));
  if (!req.ok()) return req.error();
  // A new client for each request; nothing is kept between requests.
  auto transport = std::make_shared<httpclient::Transport>();
  transport->DisableKeepAlives = true;
  transport->DisableCompression = true;
  std::string path = serverPath_;
  transport->DialContext = [path](const base::Context& c, const std::string&, const std::string&) {
    return httpclient::NetDialer()(c, "unix", path);
  };
  httpclient::Client client;
  client.Transport = transport;
  client.CheckRedirect = [](const httpclient::Request&, const std::vector<httpclient::RequestPtr>&) {
    return httpclient::ErrUseLastResponse;
  };
  return client.Do(*req);
}

void Proxy::handle(proxy::ResponseWriter& w, proxy::Request& r) {
  if (!logFilter_.count(r.Path)) Log().Debugf("%s %s %s", name_, r.Method, r.RequestURI);
  base::CancelFunc release;
  auto resp = forwardRequest(r, &release);
  base::ScopedCancel releaseAtEnd(release);
  if (!resp.ok()) {
    answerError(w, resp.error());
    return;
  }
  httpclient::Response& up = **resp;
  w.header() = httpclient::Header();
  for (const auto& [key, values] : up.Header.entries()) {
    if (hopByHop(key)) continue;
    for (const auto& v : values) w.header().Add(key, v);
  }
  bool ok = up.StatusCode >= 200 && up.StatusCode <= 299;
  if (!ok) {
    // Only the status and the headers reach the caller: the body, which is not copied, must
    // not be announced either.
    w.header().Set("Content-Length", "0");
    w.WriteHeader(up.StatusCode);
    auto failure = httpstatus::CheckStatus(up.StatusCode, [&up] { return httpclient::ReadAll(*up.Body); });
    Log().Debugf("%s: %s %s: %v", name_, r.Method, r.RequestURI, failure);
    up.Body->Close().IgnoreError();
    w.Flush().IgnoreError();
    return;
  }
  w.WriteHeader(up.StatusCode);
  char buf[32 * 1024];
  base::Error err;
  while (true) {
    auto n = up.Body->Read(buf, sizeof buf);
    if (!n.ok()) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    if ((err = w.Write(buf, *n))) break;
    if ((err = w.Flush())) break;
  }
  if (auto cerr = up.Body->Close(); cerr) Log().Warnf("closing: %v", cerr);
  if (err) w.Abort();
}

std::unique_ptr<Proxy> NewProxy(std::string name, std::string component, std::unique_ptr<netconn::Listener> listener,
                                std::string serverPath, std::string serverName) {
  return std::make_unique<Proxy>(std::move(name), std::move(component), std::move(listener), std::move(serverPath),
                                 std::move(serverName));
}

}  // namespace norvak::osmason::guestlink
