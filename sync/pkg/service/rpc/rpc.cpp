#include "sync/pkg/service/rpc/rpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/loop.h"
#include "base/task.h"

namespace norvak::sync::service::rpc {
namespace {

struct statusError : base::ErrorImpl {
  Code code;
  std::string message;
  statusError(Code c, std::string m) : code(c), message(std::move(m)) {}
  std::string Message() const override { return message; }
};

grpc::Status ToStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (auto* s = dynamic_cast<const statusError*>(err.get()))
    return grpc::Status(static_cast<grpc::StatusCode>(s->code), s->message);
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

const base::Error ErrStreamEnded = base::Error::New("stream ended");

// One call: the handler runs on a task of its own and talks to the call through blocking
// Recv and Send, which wait for the reactor's completions.
class call final : public grpc::ServerGenericBidiReactor, public Stream {
 public:
  call(grpc::CallbackServerContext* context, const StreamHandler* handler, std::string method)
      : context_(context) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    if (!handler) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method));
      return;
    }
    // The task waits until it is stored: the call may end, and OnDone join it, at once.
    std::lock_guard l(m_);
    task_ = base::Task("syncwright rpc " + method, [this, handler] {
      { std::lock_guard started(m_); }
      base::Error err = (*handler)(*this);
      Finish(ToStatus(err));
    });
  }

  base::Result<std::string> Recv() override {
    std::unique_lock l(m_);
    if (readEnded_) return ErrStreamEnded;
    readDone_ = false;
    l.unlock();
    StartRead(&in_);
    l.lock();
    cv_.wait(l, [&] { return readDone_; });
    if (!readOk_) {
      readEnded_ = true;
      return ErrStreamEnded;
    }
    std::vector<grpc::Slice> slices;
    if (!in_.Dump(&slices).ok()) return ErrStreamEnded;
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    in_.Clear();
    return out;
  }

  base::Error Send(const std::string& message) override {
    grpc::Slice slice(message);
    out_ = grpc::ByteBuffer(&slice, 1);
    std::unique_lock l(m_);
    writeDone_ = false;
    l.unlock();
    StartWrite(&out_);
    l.lock();
    cv_.wait(l, [&] { return writeDone_; });
    if (!writeOk_) return ErrStreamEnded;
    return {};
  }

  const base::Context& Context() const override { return ctx_; }

  void OnReadDone(bool ok) override {
    std::lock_guard l(m_);
    readOk_ = ok;
    readDone_ = true;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard l(m_);
    writeOk_ = ok;
    writeDone_ = true;
    cv_.notify_all();
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    task_.Join();
    delete this;
  }

 private:
  grpc::CallbackServerContext* context_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  bool readDone_ = false, readOk_ = false, readEnded_ = false;
  bool writeDone_ = false, writeOk_ = false;
  base::Task task_;
};

class dispatcher final : public grpc::CallbackGenericService {
 public:
  explicit dispatcher(const std::map<std::string, StreamHandler>& methods) : methods_(methods) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    auto it = methods_.find(context->method());
    return new call(context, it == methods_.end() ? nullptr : &it->second, context->method());
  }

 private:
  const std::map<std::string, StreamHandler>& methods_;
};

}  // namespace

base::Error StatusError(Code code, std::string message) {
  return base::Error(std::make_shared<statusError>(code, std::move(message)));
}

base::Error Receive(Stream& s, google::protobuf::MessageLite& m) {
  auto bytes = s.Recv();
  if (!bytes.ok()) return bytes.error();
  if (!m.ParseFromString(*bytes))
    return StatusError(Code::Internal, "grpc: error unmarshalling request: " + m.GetTypeName());
  return {};
}

base::Error Send(Stream& s, const google::protobuf::MessageLite& m) {
  std::string bytes;
  if (!m.SerializeToString(&bytes))
    return StatusError(Code::Internal, "grpc: error while marshaling: " + m.GetTypeName());
  return s.Send(bytes);
}

struct Server::Impl {
  int maxMessageSize;
  std::map<std::string, StreamHandler> methods;
  std::unique_ptr<dispatcher> generic;
  std::unique_ptr<grpc::Server> server;
  std::mutex m;
  std::atomic<bool> stopped = false;
  netconn::SocketListener* serving = nullptr;
  base::LoopRegistration accepting;

  // Under m: serves fd, starting gRPC with the first connection (its pools of threads come with
  // its first server: a daemon no client has called yet keeps none of them).
  base::Error add(int fd) {
    // gRPC's own polling expects a descriptor that never blocks.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!server) {
      generic = std::make_unique<dispatcher>(methods);
      grpc::ServerBuilder builder;
      builder.SetMaxReceiveMessageSize(maxMessageSize);
      builder.SetMaxSendMessageSize(maxMessageSize);
      builder.RegisterCallbackGenericService(generic.get());
      server = builder.BuildAndStart();
      if (!server) {
        ::close(fd);
        return base::Error::New("unable to start the RPC server");
      }
    }
    grpc::AddInsecureChannelFromFd(server.get(), fd);
    return {};
  }
};

Server::Server(int maxMessageSize) : impl_(std::make_unique<Impl>()) { impl_->maxMessageSize = maxMessageSize; }

Server::~Server() { Stop(); }

void Server::Register(const std::string& fullMethodName, StreamHandler handler) {
  impl_->methods[fullMethodName] = std::move(handler);
}

base::Error Server::Serve(netconn::SocketListener& listener) {
  {
    std::lock_guard l(impl_->m);
    if (impl_->stopped) return {};
    impl_->serving = &listener;
  }
  while (true) {
    auto c = listener.AcceptSocket();
    if (!c.ok()) {
      if (impl_->stopped || base::Is(c.error(), base::ErrClosed)) return {};
      return c.error();
    }
    int fd = (*c)->Release();
    std::lock_guard l(impl_->m);
    if (impl_->stopped) {
      ::close(fd);
      return {};
    }
    if (auto err = impl_->add(fd)) return err;
  }
}

void Server::Start(netconn::SocketListener& listener, std::function<void(base::Error)> ended) {
  std::lock_guard l(impl_->m);
  if (impl_->stopped) return;
  impl_->serving = &listener;
  impl_->accepting = base::EventLoop::Process().WatchFd(
      "syncwright rpc", listener.Fd(), base::kLoopReadable, [impl = impl_.get(), &listener, ended](uint32_t) {
        base::Error failed;
        for (;;) {
          auto c = listener.TryAcceptSocket();
          if (!c) return;  // called again for the next one
          if (!c->ok()) {
            if (!base::Is(c->error(), base::ErrClosed)) failed = c->error();
            break;
          }
          int fd = (**c)->Release();
          std::lock_guard l(impl->m);
          if (impl->stopped) {
            ::close(fd);
            return;
          }
          if ((failed = impl->add(fd))) break;
        }
        {
          std::lock_guard l(impl->m);
          if (impl->stopped) return;
          // From its own callback the reset does not wait; nothing is accepted any more.
          base::LoopRegistration done = std::move(impl->accepting);
        }
        ended(failed);
      });
}

void Server::Stop() {
  base::LoopRegistration accepting;
  {
    std::lock_guard l(impl_->m);
    if (impl_->stopped.exchange(true)) return;
    accepting = std::move(impl_->accepting);
  }
  accepting.Reset();  // its callback takes the lock
  std::lock_guard l(impl_->m);
  if (impl_->serving) impl_->serving->Close().IgnoreError();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  }
}

}  // namespace norvak::sync::service::rpc
