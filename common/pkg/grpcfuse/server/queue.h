// Unary calls answered on the thread that takes them off a completion queue.
//
// gRPC's synchronous server reads a call on one of its polling threads and hands it to
// another to run the handler, one more wake-up and switch for every call. A service served
// from a queue instead has its handler run by the thread that read the call, which then
// writes the answer itself; the file service's calls are short file operations, so a few
// such threads carry them all.
#pragma once

#include <grpcpp/grpcpp.h>

#include <exception>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

#include "base/loop.h"

namespace norvak::grpcfuse::server {

// One call's life on a queue: asked for, answered, done. Its tag on the queue is itself.
class QueuedCall {
 public:
  virtual ~QueuedCall() = default;
  // What the queue gave for this call's tag.
  virtual void Proceed(bool ok) = 0;
};

// A service whose methods are all answered from completion queues: registered with the
// server as it is (every method marked asynchronous), then asked for its first calls on each
// queue once the server has started. Each call taken asks for the next of its method.
class QueuedService {
 public:
  virtual ~QueuedService() = default;
  virtual grpc::Service& Registered() = 0;
  virtual void Request(grpc::ServerCompletionQueue* cq) = 0;
};

// A unary method answered from a queue: ask puts a request for its next call on the queue
// (the generated AsyncService's RequestX), handler answers it.
template <class Req, class Resp>
struct UnaryMethod {
  using Writer = grpc::ServerAsyncResponseWriter<Resp>;
  std::function<void(grpc::ServerContext*, Req*, Writer*, grpc::ServerCompletionQueue*, void*)> ask;
  std::function<grpc::Status(grpc::ServerContext*, const Req*, Resp*)> handler;
  // Answered on a worker of the event loop's pool, not on the queue's thread: a call whose
  // work grows with what it reaches (a listing stats every entry) must not hold up the rest.
  bool mayTakeLong = false;
};

template <class Req, class Resp>
class UnaryCall final : public QueuedCall {
 public:
  // Asks for the next call of m on cq; m outlives every call.
  static void Ask(const UnaryMethod<Req, Resp>* m, grpc::ServerCompletionQueue* cq) {
    auto* c = new UnaryCall(m, cq);
    m->ask(&c->ctx_, &c->req_, &c->writer_, cq, c);
  }

  void Proceed(bool ok) override {
    // Answered, or never came (the server shuts down): the call is done.
    if (answered_ || !ok) {
      base::LoopRegistration work;
      {
        std::lock_guard lock(mu_);
        work = std::move(work_);
      }
      work.Reset();  // waits for the answering worker's return
      delete this;
      return;
    }
    answered_ = true;
    // Before this one is answered, so that the next call need not wait for it.
    Ask(m_, cq_);
    if (m_->mayTakeLong) {
      // The answer may be out before the registration is stored: the end waits for it.
      std::lock_guard lock(mu_);
      work_ = base::EventLoop::Process().Post("grpcfuse call", [this] {
        base::LongWork waits;
        Answer();
      });
      return;
    }
    Answer();
  }

 private:
  UnaryCall(const UnaryMethod<Req, Resp>* m, grpc::ServerCompletionQueue* cq) : m_(m), cq_(cq) {}

  void Answer() {
    grpc::Status st;
    // As gRPC's own handlers do: an escaping exception fails the call, not the server.
    try {
      st = m_->handler(&ctx_, &req_, &resp_);
    } catch (const std::exception& e) {
      st = grpc::Status(grpc::StatusCode::UNKNOWN, std::string("Unexpected error in RPC handling: ") + e.what());
    }
    if (st.ok()) {
      writer_.Finish(resp_, st, this);
    } else {
      writer_.FinishWithError(st, this);
    }
  }

  const UnaryMethod<Req, Resp>* m_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> writer_{&ctx_};
  bool answered_ = false;
  std::mutex mu_;
  base::LoopRegistration work_;  // the answer on a worker, for a call that may take long
};

// Takes the calls off cq and answers each where it was taken, until the queue is shut down
// and drained.
inline void DrainQueue(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<QueuedCall*>(tag)->Proceed(ok);
}

}  // namespace norvak::grpcfuse::server
