/*
 * Keeps a client's event stream open while the engine behind it is paused and resumed. handleReq
 * registers a nudge queue and forwards the request in a task of its own, which writes into a
 * RespBuff; a second task, the streamer, copies that answer to the client. setNorvakActive changes
 * the shared flag and nudges the registered queues, upon which handleReq interrupts the streamer
 * and, if the engine is active, forwards the request again. The bytes pass through a BodyBuffer,
 * whose limited room holds the engine back until the client's side has read. One lock guards the
 * flag, the handler and the queues.
 */
#include "common/cmd/corehost/internal/idle/front.h"

#include <list>

#include "base/format.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/uuid.h"

namespace norvak::corehost::idle {
namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("idle"));
  return *log;
}

std::string urlOf(const proxy::Request& r) { return r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery; }

}  // namespace

int64_t parseContentLength(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  if (text.empty()) return -1;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // Checked before the multiplication so that nothing overflows: with n at 922337203685477580 a
    // 7 still fits and gives INT64_MAX, while an 8 lowers the bound to 922337203685477579 and
    // yields -1. Empty text and text with anything but digits, signs included, give -1 too.
    if (n > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) return -1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(n);
}

bool isEventStream(std::string_view method, std::string_view path) {
  // /events and /v1.43/events match; /v1/events and /events/ do not.
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile(R"(^(/v\d+\.\d+|)/events$)"));
  return method == "GET" && re->MatchString(path);
}

base::Result<size_t> BodyBuffer::Write(const char* data, size_t n) {
  // Takes all n bytes or fails. With a capacity of 10 and 8 bytes held, a write of 4 waits until
  // no more than 6 are left.
  std::unique_lock l(mu_);
  // A write larger than the room waits for an empty buffer rather than for ever.
  c_.wait(l, [&] { return closed_ || body_.empty() || body_.size() + n <= capacity_; });
  if (closed_) return base::Error::New("can't write, buffer is closed");
  body_.append(data, n);
  c_.notify_all();
  return n;
}

base::Result<size_t> BodyBuffer::Read(char* buf, size_t n) { return Read(base::Context::Background(), buf, n); }

base::Result<size_t> BodyBuffer::Read(const base::Context& ctx, char* buf, size_t n) {
  // Registered before the lock is taken and stopped after it is released: the callback takes it.
  auto wake = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard g(mu_);
    c_.notify_all();
  });
  std::unique_lock l(mu_);
  c_.wait(l, [&] { return closed_ || !body_.empty() || ctx.IsDone(); });
  // Bytes left at Close are still handed out; for a non-zero n, a result of 0 means closed or
  // cancelled with nothing left.
  size_t k = std::min(n, body_.size());
  std::copy_n(body_.data(), k, buf);
  body_.erase(0, k);
  c_.notify_all();
  return k;
}

void BodyBuffer::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  c_.notify_all();
}

void RespBuff::begin() {
  // Runs under mu_, and only the first call counts: it takes the status and headers as they are
  // then, so later changes do not reach resp_. The body is shared and goes on filling.
  if (resp_) return;
  Response r;
  r.StatusCode = statusCode_ ? statusCode_ : 200;
  r.Status = base::Sprintf("%03d %s", r.StatusCode, proxy::StatusTextOr(r.StatusCode));
  r.Header = header_;
  r.Body = body_;
  r.ContentLength = parseContentLength(header_.Get("Content-Length"));
  resp_ = std::move(r);
  began_.notify_all();
}

void RespBuff::WriteHeader(int code) {
  std::lock_guard l(mu_);
  statusCode_ = code;
  begin();
}

base::Error RespBuff::Write(const char* data, size_t n) {
  {
    std::lock_guard l(mu_);
    if (statusCode_ == 0) statusCode_ = 200;
    begin();
  }
  // Outside mu_, because this waits while the buffer is full and GetResponse needs mu_ to hand out
  // the response whose reader makes room.
  auto w = body_->Write(data, n);
  return w.ok() ? base::Error{} : w.error();
}

void RespBuff::Close() { body_->Close(); }

void RespBuff::HandlerReturned() {
  std::lock_guard l(mu_);
  // A handler that wrote nothing still yields a 200 with an empty body, so GetResponse does not
  // wait for ever.
  begin();
}

std::optional<Response> RespBuff::GetResponse(const base::Context& ctx) {
  auto wake = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard g(mu_);
    began_.notify_all();
  });
  std::unique_lock l(mu_);
  began_.wait(l, [&] { return resp_.has_value() || ctx.IsDone(); });
  return resp_;
}

void eventsProxy::setNorvakHandler(proxy::Handler h) {
  std::unique_lock l(mu_);
  norvak_ = std::move(h);
}

void eventsProxy::setNorvakActive(bool active) {
  {
    std::unique_lock l(mu_);
    norvakActive_ = active;
  }
  std::shared_lock l(mu_);
  // A queue that is already full keeps its one pending nudge, which is enough: the receiver reads
  // the flag anew instead of a value from the queue.
  for (auto& [id, q] : handlers_) q->TrySend(true);
}

bool eventsProxy::active() {
  std::shared_lock l(mu_);
  return norvakActive_;
}

size_t eventsProxy::handlers() {
  std::shared_lock l(mu_);
  return handlers_.size();
}

base::Result<std::string> eventsProxy::registerHandler(std::shared_ptr<queue> q) {
  std::unique_lock l(mu_);
  std::string id = telemetry::NewUUID();
  if (id.empty()) {
    base::Error err = base::Error::New("no random UUID");
    Log().Errorf("failed to generate event streamer handler ID: %v", err);
    return err;
  }
  handlers_[id] = std::move(q);
  return id;
}

void eventsProxy::unregisterHandler(const std::string& id) {
  std::unique_lock l(mu_);
  handlers_.erase(id);
}

namespace {

// Copies one forwarded answer to the client; the end of its body is the end of the pass.
base::Error streamRespToClient(const base::Context& ctx, RespBuff& buf, proxy::ResponseWriter& w, bool writeStatus,
                               const std::string& id) {
  auto resp = buf.GetResponse(ctx);
  if (!resp) return {};
  Log().Debugf("event handler %s: event streamer: forwarding response to client: %v", id, resp->Status);
  Log().Debugf("event handler %s: event streamer: copying header", id);
  for (const auto& [k, values] : resp->Header.entries()) {
    for (const auto& v : values) w.header().Add(k, v);
  }
  if (!ctx.IsDone()) {
    if (writeStatus) w.WriteHeader(resp->StatusCode);
    w.Flush().IgnoreError();
  }
  // Any status but 200 ends the pass before its body is copied.
  if (resp->StatusCode != 200) return base::Errorf("http response error status %d", resp->StatusCode);
  std::string chunk(4096, '\0');
  while (true) {
    Log().Debugf("event handler %s: event streamer: copying body", id);
    auto n = resp->Body->Read(ctx, chunk.data(), chunk.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto err = w.Write(chunk.data(), *n)) return err;
    // Each chunk is flushed so that an event reaches the client without waiting for more.
    w.Flush().IgnoreError();
  }
  Log().Debugf("event handler %s: event streamer: done copying body", id);
  return {};
}

}  // namespace

bool eventsProxy::handleReq(proxy::ResponseWriter& w, proxy::Request& r, bool pauseMode) {
  auto N = std::make_shared<queue>(1);
  // Registered before the flag is read: a change after that read leaves a nudge in N, so it is not
  // missed.
  auto id = registerHandler(N);
  if (!id.ok()) {
    Log().Errorf("failed to register event streamer handler: %v", id.error());
    w.WriteHeader(500);
    w.Flush().IgnoreError();
    return true;
  }
  struct unregister {
    eventsProxy* p;
    std::string id;
    ~unregister() { p->unregisterHandler(id); }
  } unreg{this, *id};
  Log().Infof("event handler %s: request: %s %s", *id, r.Method, urlOf(r));
  bool isActive = active();
  if (pauseMode) {
    // The engine answers once the VM's processes run again; the client hears at once that its
    // stream is open.
    if (!isActive && r.Path.ends_with("/events")) {
      w.WriteHeader(200);
      w.Flush().IgnoreError();
    }
    // False tells the caller that the request still has to be served; true, that it is done here.
    return false;
  }

  base::LongWork longWork;
  // The stream ends when the client hangs up (the server's own watch of the connection ends
  // its client context) or the request's context ends.
  auto [ctx, cancel] = base::WithCancel(r.ClientCtx);
  auto requestEnds = base::AfterFuncScoped(r.Ctx, cancel);
  // A tells the streamer of a state change, R hands it the next forwarding's buffer; both hold one
  // item.
  base::Channel<bool> A(1);
  base::Channel<std::shared_ptr<RespBuff>> R(1);
  // The forwardings' engine requests end with the client's.
  auto [fwdCtx, fwdCancel] = base::WithCancel(ctx);
  std::list<base::Task> forwardings;
  std::vector<std::shared_ptr<RespBuff>> bufs;
  auto forward = [&, id = *id](proxy::Request req) {
    auto buf = std::make_shared<RespBuff>();
    bufs.push_back(buf);
    auto done = std::make_shared<base::Channel<bool>>();
    req.Ctx = fwdCtx;
    req.ClientCtx = fwdCtx;
    req.PeerFd = -1;
    req.Body = ::norvak::httpclient::StringBody("");
    proxy::Handler norvak;
    {
      // The handler is copied out so that the lock is not held during a call that may last as long
      // as the stream.
      std::shared_lock l(mu_);
      norvak = norvak_;
    }
    forwardings.emplace_back("idle event forwarding", [this, buf, done, req = std::move(req), norvak, id]() mutable {
      Log().Debugf("event handler %s: forwarding request to engine: %v", id, urlOf(req));
      std::string caught = "<nil>";
      try {
        if (norvak) norvak(*buf, req);
        Log().Debugf("event handler %s: request forwarding completed", id);
      } catch (const std::exception& e) {
        caught = e.what();
      }
      // These steps run after a std::exception too, so the streamer is woken either way. done is
      // closed only while the engine is active: a forwarding broken off by a pause leaves it open,
      // and the client's stream waits for the resume.
      buf->HandlerReturned();
      if (active()) done->Close();
      buf->Close();
      Log().Debugf("event handler %s: request forwarding interrupted (panic/recover): %v", id, caught);
    });
    R.TrySend(buf);
    return done;
  };

  std::shared_ptr<base::Channel<bool>> D;
  bool writeStatus = true;
  if (isActive) {
    D = forward(r);
  } else {
    // Nothing closes this channel, so the loop below waits for a resume or for the client to
    // leave.
    D = std::make_shared<base::Channel<bool>>();
    if (r.Path.ends_with("/events")) {
      w.WriteHeader(200);
      w.Flush().IgnoreError();
    }
    writeStatus = false;
  }

  auto [streamCtx, streamCancel] = base::WithCancel(ctx);
  base::Task streamer("idle event streamer", [&, id = *id, ctx = streamCtx] {
    Log().Debugf("event handler %s: starting event streamer", id);
    bool inactive = false;
    auto interrupt = [&] {
      Log().Debugf("event handler %s: event streamer: interrupt", id);
      inactive = !active();
    };
    while (!ctx.IsDone()) {
      std::shared_ptr<RespBuff> next;
      int i = base::Select(ctx, {base::SelectCase::Recv<bool>(A, [&](std::optional<bool>) { interrupt(); }),
                                 base::SelectCase::Recv<std::shared_ptr<RespBuff>>(
                                     R, [&](std::optional<std::shared_ptr<RespBuff>> b) { next = b.value_or(nullptr); })});
      if (i < 0) break;
      if (!next) continue;
      // The interrupt that announced this response is taken first.
      if (A.TryRecv()) interrupt();
      if (inactive) continue;
      if (auto err = streamRespToClient(ctx, *next, w, writeStatus, id))
        Log().Infof("event handler %s: event streamer: error: %v", id, err);
    }
    Log().Debugf("event handler %s: exiting event streamer", id);
  });

  while (true) {
    bool closed = false, notified = false;
    int i = base::Select(ctx, {base::SelectCase::Recv<bool>(*N, [&](std::optional<bool>) { notified = true; }),
                               base::SelectCase::Recv<bool>(*D, [&](std::optional<bool> v) { closed = !v; })});
    if (i < 0) {
      Log().Infof("event handler %s: request cancelled by client", *id);
      break;
    }
    if (closed) {
      Log().Infof("event handler %s: request completed by server", *id);
      break;
    }
    if (!notified) continue;
    bool nowActive = active();
    A.TrySend(true);
    if (!nowActive) continue;
    auto q = base::ParseQuery(r.RawQuery);
    base::Values values = q.ok() ? *q : base::Values{};
    if (values["since"].empty() || values["since"][0].empty()) {
      // An empty query becomes since=0, so the new forwarding asks the engine for past events too,
      // not just those after the resume. r keeps the value for later forwardings.
      values["since"].push_back("0");
      r.RawQuery = base::EncodeValues(values);
      r.RequestURI = urlOf(r);
    }
    D = forward(r);
  }
  // The streamer uses w and is ended first. Closing the buffers then frees a handler blocked in
  // Write, without which Join could wait for ever; fwdCancel ends those that wait on their
  // context.
  streamCancel();
  streamer.Join();
  fwdCancel();
  for (auto& b : bufs) b->Close();
  for (auto& t : forwardings) t.Join();
  cancel();
  return true;
}

}  // namespace norvak::corehost::idle
