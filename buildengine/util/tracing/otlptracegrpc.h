// Span exports over a connection that exists already (an engine node's): an OTLP trace client
// that binds itself to that connection again after a failed export.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/result.h"
#include "buildengine/util/tracing/tracing.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::buildengine::util::tracing::otlptracegrpc {

using ResourceSpans = opentelemetry::proto::trace::v1::ResourceSpans;
// Binds the trace client to a connection, or unbinds it (none).
using ConnectionHandler = std::function<void(const std::shared_ptr<grpc::Channel>& cc)>;

inline constexpr base::Duration kExportTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kReconnectPeriod = std::chrono::seconds(10);
inline constexpr base::Duration kReconnectJitter = std::chrono::seconds(7);

// The state of an exporting connection. A failed export unbinds the trace client; it is bound
// to the same connection again right after, and at most once per reconnection period (a
// failure inside the period is acted on at its end). The rebinding runs on the event loop, not
// a thread of its own: a process may make an exporter for every engine client it ever opens.
class Connection {
 public:
  // The connection is not owned: it lives as long as the engine client that made it, and an
  // export after that finds no trace client.
  Connection(std::weak_ptr<grpc::Channel> cc, ConnectionHandler handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  base::Error StartConnection(const base::Context& ctx);
  // Stops the rebinding and lets go of the connection; with ctx already ended, only its cause
  // is returned and the connection kept.
  base::Error Shutdown(const base::Context& ctx);
  void SetStateDisconnected(base::Error err);
  base::Error LastConnectError() const;
  bool Connected() const;
  // Adds the exports' extra metadata to a call (none in this system).
  void ContextWithMetadata(grpc::ClientContext* call) const;
  // A context that also ends, cancelled, when the connection stops.
  std::pair<base::Context, base::CancelFunc> ContextWithStop(const base::Context& ctx) const;

 private:
  struct state;
  void rebindLater();
  std::shared_ptr<state> st_;
  std::multimap<std::string, std::string> metadata_;
};

// The trace client that an OTLP exporter drives.
class Client {
 public:
  explicit Client(std::weak_ptr<grpc::Channel> cc);
  base::Error Start(const base::Context& ctx);
  base::Error Stop(const base::Context& ctx);
  base::Error UploadTraces(const base::Context& ctx, const std::vector<ResourceSpans>& spans);
  Connection& connection() { return *connection_; }

 private:
  void bind(const std::shared_ptr<grpc::Channel>& cc);
  std::mutex lock_;
  // The bound trace client, as the connection it is made on: a stub would hold the connection
  // past its engine client's close. None while unbound.
  std::weak_ptr<grpc::Channel> tracesClient_;
  std::unique_ptr<Connection> connection_;
};

std::shared_ptr<Client> NewClient(std::weak_ptr<grpc::Channel> cc);

// The OTLP span exporter over a client, started on creation: spans go out grouped by their
// resource, one request per export.
base::Result<std::shared_ptr<SpanExporter>> NewExporter(const base::Context& ctx, std::shared_ptr<Client> client);

}  // namespace norvak::buildengine::util::tracing::otlptracegrpc
