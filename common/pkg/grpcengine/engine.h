// The event engine gRPC runs its closures and timers on: closures go to the event loop's pool,
// timers are loop timers whose closures then go to the pool.
//
// This gRPC makes its connections, listeners and name lookups with its own I/O layer and never
// asks an engine for them: those calls fail cleanly (an error status, or the callback called
// once, asynchronously, with an error), should a setting of gRPC's ever route them here.
//
// Engines are thin: every one shares the process's timers, so gRPC dropping its last engine and
// making a new one later loses nothing, and a closure may outlive the engine that took it.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <memory>

namespace norvak::grpcengine {

class Engine final : public grpc_event_engine::experimental::EventEngine {
 public:
  Engine() = default;
  ~Engine() override = default;

  // True on a worker of the event loop's pool, where every closure runs.
  bool IsWorkerThread() override;

  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  // True when the closure had not started and now never runs (an AnyInvocable is destroyed by
  // then); false once it started, ran, or was cancelled before.
  bool Cancel(TaskHandle handle) override;

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
};

}  // namespace norvak::grpcengine
