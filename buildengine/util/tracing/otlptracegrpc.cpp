#include "buildengine/util/tracing/otlptracegrpc.h"

#include <chrono>
#include <map>
#include <random>

#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"

namespace norvak::buildengine::util::tracing::otlptracegrpc {

namespace collector = opentelemetry::proto::collector::trace::v1;

// What the event loop's callbacks share with the connection; they may outlive neither, as
// Shutdown and the destructor reset the registrations first.
struct Connection::state {
  std::weak_ptr<grpc::Channel> cc;
  ConnectionHandler handler;
  std::atomic<std::shared_ptr<const base::Error>> lastConnectErr;

  std::mutex mu;
  bool started = false;
  bool stopped = false;
  // A rebinding is posted, or the period after one has not ended yet.
  bool busy = false;
  // A disconnection signalled while busy: acted on at the period's end.
  bool pending = false;
  base::LoopRegistration work;
  std::mt19937_64 rng;

  // The stop signal, as a context the exports' contexts can end with.
  base::Context stopCtx;
  base::CancelFunc stop;
};

Connection::Connection(std::weak_ptr<grpc::Channel> cc, ConnectionHandler handler) : st_(std::make_shared<state>()) {
  st_->cc = std::move(cc);
  st_->handler = std::move(handler);
  std::tie(st_->stopCtx, st_->stop) = base::WithCancel(base::Context::Background());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  st_->rng.seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                static_cast<uint64_t>(std::random_device{}() % 1024));
}

Connection::~Connection() {
  base::LoopRegistration work;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    work = std::move(st_->work);
  }
  work.Reset();
  st_->stop();
}

base::Error Connection::StartConnection(const base::Context&) {
  if (st_->handler) st_->handler(st_->cc.lock());
  st_->lastConnectErr.store(nullptr);
  std::lock_guard lock(st_->mu);
  st_->started = true;
  return {};
}

void Connection::SetStateDisconnected(base::Error err) {
  st_->lastConnectErr.store(err ? std::make_shared<const base::Error>(std::move(err)) : nullptr);
  rebindLater();
  if (st_->handler) st_->handler(nullptr);
}

// Posts the rebinding, or leaves it to the end of the current period. The handler runs on a
// worker: binding takes the client's lock, which an export holds through its call.
void Connection::rebindLater() {
  std::lock_guard lock(st_->mu);
  if (!st_->started || st_->stopped) return;
  if (st_->busy) {
    st_->pending = true;
    return;
  }
  st_->busy = true;
  std::weak_ptr<state> weak = st_;
  struct steps {
    static void rebind(const std::weak_ptr<state>& weak) {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
      }
      if (st->handler) st->handler(st->cc.lock());
      st->lastConnectErr.store(nullptr);
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      const auto jitterMax = std::chrono::duration_cast<std::chrono::nanoseconds>(kReconnectJitter).count();
      const auto jitter = std::chrono::nanoseconds(static_cast<int64_t>(st->rng() % static_cast<uint64_t>(jitterMax)));
      st->work = base::EventLoop::Process().After(
          "otlp-reconnect-period", kReconnectPeriod + std::chrono::duration_cast<base::Duration>(jitter),
          [weak] { periodEnded(weak); });
    }
    static void periodEnded(const std::weak_ptr<state>& weak) {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
        if (!st->pending) {
          st->busy = false;
          return;
        }
        st->pending = false;
      }
      rebind(weak);
    }
  };
  st_->work = base::EventLoop::Process().Post("otlp-rebind", [weak] { steps::rebind(weak); });
}

base::Error Connection::LastConnectError() const {
  auto e = st_->lastConnectErr.load();
  return e ? *e : base::Error();
}

bool Connection::Connected() const { return st_->lastConnectErr.load() == nullptr; }

void Connection::ContextWithMetadata(grpc::ClientContext* call) const {
  for (const auto& [k, v] : metadata_) call->AddMetadata(k, v);
}

std::pair<base::Context, base::CancelFunc> Connection::ContextWithStop(const base::Context& ctx) const {
  auto [c, cancel] = base::WithCancelCause(ctx);
  // A stop that has come ends the call before it starts: the watch below would end it only
  // once a worker runs it, and a quick call could get through first.
  if (st_->stopCtx.IsDone()) cancel(base::ErrCanceled);
  auto watch = std::make_shared<base::AfterFuncRegistration>(
      base::AfterFunc(st_->stopCtx, [cancel = cancel] { cancel(base::ErrCanceled); }));
  return {c, [cancel = cancel, watch] {
            watch->Stop();
            cancel(base::ErrCanceled);
          }};
}

base::Error Connection::Shutdown(const base::Context& ctx) {
  base::LoopRegistration work;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    work = std::move(st_->work);
  }
  st_->stop();
  if (ctx.IsDone()) return ctx.Cause();
  // Once reset, no rebinding runs or will run.
  work.Reset();
  // A gRPC channel has no close of its own: it ends with its last holder, the engine client.
  st_->cc.reset();
  return {};
}

Client::Client(std::weak_ptr<grpc::Channel> cc) {
  connection_ = std::make_unique<Connection>(std::move(cc), [this](const std::shared_ptr<grpc::Channel>& c) { bind(c); });
}

void Client::bind(const std::shared_ptr<grpc::Channel>& cc) {
  std::lock_guard lock(lock_);
  tracesClient_ = cc;
}

base::Error Client::Start(const base::Context& ctx) { return connection_->StartConnection(ctx); }

base::Error Client::Stop(const base::Context& ctx) { return connection_->Shutdown(ctx); }

base::Error Client::UploadTraces(const base::Context& ctx, const std::vector<ResourceSpans>& spans) {
  if (!connection_->Connected()) {
    return base::Wrap(connection_->LastConnectError(), "traces exporter is disconnected from the server");
  }
  auto [stopCtx, stopCancel] = connection_->ContextWithStop(ctx);
  auto [cctx, cancel] = base::WithCancel(stopCtx);
  auto [tctx, tcancel] = base::WithTimeout(cctx, kExportTimeout);
  base::Error err;
  {
    std::lock_guard lock(lock_);
    if (auto cc = tracesClient_.lock(); !cc) {
      err = base::Error::New("no client");
    } else {
      collector::ExportTraceServiceRequest req;
      for (const auto& rs : spans) *req.add_resource_spans() = rs;
      collector::ExportTraceServiceResponse resp;
      grpccall::callContext call(tctx);
      connection_->ContextWithMetadata(call.get());
      err = grpcerrors::FromStatus(collector::TraceService::NewStub(cc)->Export(call.get(), req, &resp));
    }
  }
  tcancel();
  cancel();
  stopCancel();
  if (err) connection_->SetStateDisconnected(err);
  return err;
}

std::shared_ptr<Client> NewClient(std::weak_ptr<grpc::Channel> cc) { return std::make_shared<Client>(std::move(cc)); }

namespace {

class otlpExporter final : public SpanExporter {
 public:
  explicit otlpExporter(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Error ExportSpans(const base::Context& ctx, const std::vector<ReadOnlySpan>& spans) override {
    if (spans.empty()) return {};
    // Spans of one resource go together, in the order they came.
    std::vector<ResourceSpans> out;
    std::vector<const telemetry::Attributes*> keys;
    std::vector<std::vector<telemetry::internal::SpanRecord>> groups;
    for (const auto& s : spans) {
      const telemetry::Attributes* key = s.resource.get();
      size_t i = 0;
      while (i < keys.size() && keys[i] != key) ++i;
      if (i == keys.size()) {
        keys.push_back(key);
        groups.emplace_back();
      }
      groups[i].push_back(s.span);
    }
    static const telemetry::Attributes kNone;
    for (size_t i = 0; i < keys.size(); ++i) {
      telemetry::internal::SpansToProto(keys[i] ? *keys[i] : kNone, groups[i], &out.emplace_back());
    }
    return client_->UploadTraces(ctx, out);
  }

  base::Error Shutdown(const base::Context& ctx) override { return client_->Stop(ctx); }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

base::Result<std::shared_ptr<SpanExporter>> NewExporter(const base::Context& ctx, std::shared_ptr<Client> client) {
  if (auto err = client->Start(ctx)) return err;
  return std::shared_ptr<SpanExporter>(std::make_shared<otlpExporter>(std::move(client)));
}

}  // namespace norvak::buildengine::util::tracing::otlptracegrpc
