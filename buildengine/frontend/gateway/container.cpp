#include "buildengine/frontend/gateway/container.h"

#include <condition_variable>
#include <deque>

#include "base/format.h"
#include "base/task.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildengine/util/stack/stack.h"
#include "engineclient/signal/signal.h"

namespace norvak::buildengine::frontend::gateway {

namespace grpcerrors = util::grpcerrors;

namespace {

// Standard input travels in pieces of at most this size, one message each.
constexpr size_t kStdinChunk = 32 << 10;

std::string variantName(const fepb::ExecMessage& m) {
  switch (m.Input_case()) {
    case fepb::ExecMessage::kInit: return "*pb.ExecMessage_Init";
    case fepb::ExecMessage::kFile: return "*pb.ExecMessage_File";
    case fepb::ExecMessage::kResize: return "*pb.ExecMessage_Resize";
    case fepb::ExecMessage::kStarted: return "*pb.ExecMessage_Started";
    case fepb::ExecMessage::kExit: return "*pb.ExecMessage_Exit";
    case fepb::ExecMessage::kDone: return "*pb.ExecMessage_Done";
    case fepb::ExecMessage::kSignal: return "*pb.ExecMessage_Signal";
    default: return "<nil>";
  }
}

// The variant as a literal of its type, for messages that were not sent.
std::string variantLiteral(const fepb::ExecMessage& m) {
  fepb::ExecMessage copy = m;
  copy.clear_processid();
  return "&" + variantName(m).substr(1) + "{" + copy.ShortDebugString() + "}";
}

}  // namespace

std::string debugMessage(const fepb::ExecMessage* m) {
  if (!m) return "Unknown Message <nil>";
  const std::string& pid = m->processid();
  switch (m->Input_case()) {
    case fepb::ExecMessage::kInit: return "Init Message " + pid;
    case fepb::ExecMessage::kSignal: return base::Sprintf("Signal Message %s: %s", pid, m->signal().name());
    case fepb::ExecMessage::kDone: return "Done Message " + pid;
    case fepb::ExecMessage::kExit:
      return base::Sprintf("Exit Message %s, code=%d, err=%s", pid, m->exit().code(), m->exit().error().ShortDebugString());
    case fepb::ExecMessage::kStarted: return "Started Message " + pid;
    case fepb::ExecMessage::kResize: return "Resize Message " + pid;
    case fepb::ExecMessage::kFile:
      if (m->file().eof()) return base::Sprintf("File Message %s, fd=%d, EOF", pid, m->file().fd());
      return base::Sprintf("File Message %s, fd=%d, %d bytes", pid, m->file().fd(), m->file().data().size());
    default: return "Unknown Message " + m->ShortDebugString();
  }
}

procMessageForwarder::procMessageForwarder() : msgs_(0) {
  auto [done, close] = base::WithCancel(base::Context::Background());
  done_ = done;
  closeDone_ = close;
}

void procMessageForwarder::Send(const base::Context& ctx, fepb::ExecMessage m) {
  auto [c, cancel] = base::WithCancel(ctx);
  auto onDone = base::AfterFunc(done_, cancel);
  (void)msgs_.Send(std::move(m), c);  // not taken: the process is gone or ctx ended
  cancel();
  if (done_.IsDone()) closeOnce_.Do([&] { msgs_.Close(); });
}

std::pair<std::optional<fepb::ExecMessage>, bool> procMessageForwarder::Recv(const base::Context& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  auto onDone = base::AfterFunc(done_, cancel);
  auto m = msgs_.Recv(c);
  cancel();
  if (m) return {std::move(m), true};
  if (done_.IsDone()) return {std::nullopt, false};
  return {std::nullopt, true};
}

void procMessageForwarder::Close() {
  closeDone_();
  closeOnce_.Do([&] { msgs_.Close(); });
}

messageForwarder::messageForwarder(const base::Context& ctx, std::shared_ptr<BridgeClient> client)
    : client_(std::move(client)) {
  auto [c, cancel] = base::WithCancelCause(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

messageForwarder::~messageForwarder() { Release().IgnoreError(); }  // Run released it already

std::shared_ptr<messageForwarder> newMessageForwarder(const base::Context& ctx, std::shared_ptr<BridgeClient> client) {
  return std::make_shared<messageForwarder>(ctx, std::move(client));
}

base::Error messageForwarder::Start() {
  std::call_once(startOnce_, [&] {
    auto s = client_->ExecProcess(ctx_);
    if (!s.ok()) {
      startErr_ = s.error();
      return;
    }
    stream_ = std::move(*s);
    recv_ = std::thread([this] { recvErr_ = recvLoop(); });
  });
  return startErr_;
}

base::Error messageForwarder::recvLoop() {
  auto log = util::engineutil::G(ctx_);
  for (;;) {
    fepb::ExecMessage m;
    base::Error err = stream_->Recv(m);
    if (err == base::ErrEOF || (err && grpcerrors::Code(err) == grpc::StatusCode::CANCELLED)) return {};
    if (err) return err;
    log.Debugf("|<--- %s", debugMessage(&m));
    std::shared_ptr<procMessageForwarder> p;
    {
      std::lock_guard lock(mu_);
      if (auto it = pids_.find(m.processid()); it != pids_.end()) p = it->second;
    }
    if (!p) {
      log.Debugf("Received exec message for unregistered process: %s", m.ShortDebugString());
      continue;
    }
    p->Send(ctx_, std::move(m));
  }
}

base::Error messageForwarder::Send(const fepb::ExecMessage& m) {
  std::lock_guard lock(mu_);
  if (!pids_.count(m.processid()) || !stream_) {
    return base::Errorf("process %s has ended, not sending message %s", m.processid(), variantLiteral(m));
  }
  util::engineutil::G(ctx_).Debugf("|---> %s", debugMessage(&m));
  return stream_->Send(m);
}

base::Error messageForwarder::Release() {
  cancel_(util::stack::Enable(base::ErrCanceled));
  {
    std::lock_guard lock(mu_);
    if (released_) return {};
    released_ = true;
  }
  if (recv_.joinable()) recv_.join();
  return recvErr_;
}

std::shared_ptr<procMessageForwarder> messageForwarder::Register(const std::string& pid) {
  auto p = std::make_shared<procMessageForwarder>();
  std::lock_guard lock(mu_);
  pids_[pid] = p;
  return p;
}

void messageForwarder::Deregister(const std::string& pid) {
  std::lock_guard lock(mu_);
  auto it = pids_.find(pid);
  if (it == pids_.end()) return;
  auto p = it->second;
  pids_.erase(it);
  p->Close();
}

namespace {

// An in-memory pipe between the caller's standard input and the task that sends it, so that
// the sender can stop when the process ends even while the caller's input blocks.
class memPipe {
 public:
  // Waits until the reader took everything or either end closed; false when the reader did.
  bool Write(std::string_view data) {
    std::unique_lock lock(mu_);
    buf_.append(data);
    cv_.notify_all();
    cv_.wait(lock, [&] { return buf_.empty() || readClosed_; });
    return !readClosed_;
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    cv_.notify_all();
  }
  // Up to n bytes; empty at the end (the writer closed) or when the reading end was closed.
  std::string Read(size_t n, bool* closed) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buf_.empty() || writeClosed_ || readClosed_; });
    *closed = readClosed_;
    if (readClosed_) return {};
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool writeClosed_ = false, readClosed_ = false;
};

class containerProcess final : public ContainerProcess {
 public:
  containerProcess(std::shared_ptr<messageForwarder> m, std::string id, const base::Context& ctx)
      : execMsgs_(std::move(m)), id_(std::move(id)), eg_(ctx) {}

  base::Error Resize(const base::Context&, WinSize size) override {
    fepb::ExecMessage m;
    m.set_processid(id_);
    m.mutable_resize()->set_rows(size.Rows);
    m.mutable_resize()->set_cols(size.Cols);
    return execMsgs_->Send(m);
  }

  base::Error Signal(const base::Context&, int sig) override {
    auto name = engineclient::signal::NameOf(sig);
    if (!name) return base::Errorf("unknown signal %v", sig);
    fepb::ExecMessage m;
    m.set_processid(id_);
    m.mutable_signal()->set_name(*name);
    return execMsgs_->Send(m);
  }

  base::Error Wait() override {
    auto err = eg_.Wait();
    execMsgs_->Deregister(id_);
    return err;
  }

  void start(const StartRequest& req, std::shared_ptr<procMessageForwarder> msgs) {
    auto [exited, exit] = base::WithCancel(base::Context::Background());
    auto pipe = req.Stdin ? std::make_shared<memPipe>() : nullptr;
    eg_.Go([exited = exited, pipe]() -> base::Error {
      exited.Wait();
      if (pipe) pipe->CloseRead();
      return {};
    });
    if (pipe) {
      // The caller's input may block for good after the process ended: the pump belongs to the
      // process's task group, which closes that input when the program stops.
      base::ProcessTasks().Go("gateway process input", [in = req.Stdin, pipe](const base::Context& ctx) {
        auto stop = base::AfterFunc(ctx, [in] { in->Close().IgnoreError(); });  // the pump's own end
        std::vector<uint8_t> buf(kStdinChunk);
        for (;;) {
          auto r = in->Read(buf.data(), buf.size());
          if (r.n > 0 && !pipe->Write(std::string_view(reinterpret_cast<char*>(buf.data()), r.n))) break;
          if (r.err) break;
        }
        pipe->CloseWrite();
      });
      eg_.Go([this, pipe]() -> base::Error {
        for (;;) {
          bool closed = false;
          std::string piece = pipe->Read(kStdinChunk, &closed);
          if (piece.empty()) break;
          fepb::ExecMessage m;
          m.set_processid(id_);
          m.mutable_file()->set_fd(0);
          m.mutable_file()->set_data(std::move(piece));
          if (auto err = execMsgs_->Send(m)) return err;
        }
        fepb::ExecMessage eof;
        eof.set_processid(id_);
        eof.mutable_file()->set_fd(0);
        eof.mutable_file()->set_eof(true);
        return execMsgs_->Send(eof);
      });
    }
    eg_.Go([this, msgs, exit = exit, req]() -> base::Error {
      // However the output ends, the process is over for its input too.
      struct onLeave {
        base::CancelFunc exit;
        ~onLeave() { exit(); }
      } leave{exit};
      return output(*msgs, req);
    });
  }

 private:
  base::Error output(procMessageForwarder& msgs, const StartRequest& req) {
    base::Error exitErr;
    for (;;) {
      auto [m, registered] = msgs.Recv(eg_.context());
      if (!registered) return exitErr;
      if (!m) return eg_.context().Cause();
      switch (m->Input_case()) {
        case fepb::ExecMessage::kFile: {
          const auto& f = m->file();
          sync::stream::WriteCloser* w = f.fd() == 1 ? req.Stdout.get() : f.fd() == 2 ? req.Stderr.get() : nullptr;
          if (!w) return base::Errorf("missing writer for output fd %d", f.fd());
          if (f.data().empty()) break;
          auto r = w->Write(reinterpret_cast<const uint8_t*>(f.data().data()), f.data().size());
          if (r.err) return r.err;
          if (r.n != f.data().size()) return base::Error::New("short write");
          break;
        }
        case fepb::ExecMessage::kExit: {
          const auto& e = m->exit();
          if (e.code() == 0) break;
          base::Error err;
          if (e.has_error() && e.error().code() != 0) {
            err = grpcerrors::FromGRPC(base::Error(std::make_shared<grpcerrors::grpcStatusError>(e.error())));
          }
          exitErr = e.code() == pb::UnknownExitStatus && err ? err : pb::NewExitError(e.code(), err);
          break;
        }
        case fepb::ExecMessage::kDone:
          return exitErr;
        default:
          return base::Errorf("unexpected Exec Message for pid %s: %s", id_, variantName(*m));
      }
    }
  }

  std::shared_ptr<messageForwarder> execMsgs_;
  std::string id_;
  base::ErrGroup eg_;
};

class container final : public Container {
 public:
  container(std::shared_ptr<BridgeClient> client, const util::apicaps::CapSet* caps, std::string id,
            std::shared_ptr<messageForwarder> execMsgs)
      : client_(std::move(client)), caps_(caps), id_(std::move(id)), execMsgs_(std::move(execMsgs)) {}

  base::Error Release(const base::Context& ctx) override {
    util::engineutil::G(ctx).Debugf("|---> ReleaseContainer %s", id_);
    fepb::ReleaseContainerRequest req;
    req.set_containerid(id_);
    fepb::ReleaseContainerResponse res;
    return client_->ReleaseContainer(ctx, req, &res);
  }

  base::Result<std::unique_ptr<ContainerProcess>> Start(const base::Context& ctx, const StartRequest& given) override {
    const StartRequest req = given;
    const std::string pid = id_ + ":" + util::engineutil::NewID();
    auto msgs = execMsgs_->Register(pid);
    // A process that never started takes no more messages: its registration would hold up
    // every other process on the stream.
    struct unregister {
      messageForwarder* m;
      const std::string& pid;
      bool keep = false;
      ~unregister() {
        if (!keep) m->Deregister(pid);
      }
    } drop{execMsgs_.get(), pid};
    if (!req.SecretEnv.empty()) {
      if (auto err = caps_->Supports("gateway.exec.secretenv")) return err;
    }
    fepb::ExecMessage init;
    init.set_processid(pid);
    auto* in = init.mutable_init();
    in->set_containerid(id_);
    auto* meta = in->mutable_meta();
    for (const auto& a : req.Args) meta->add_args(a);
    for (const auto& e : req.Env) meta->add_env(e);
    meta->set_cwd(req.Cwd);
    meta->set_user(req.User);
    meta->set_removemountstubsrecursive(req.RemoveMountStubsRecursive);
    in->set_tty(req.Tty);
    in->set_security(req.SecurityMode);
    for (const auto& s : req.SecretEnv) *in->add_secretenv() = s;
    if (req.Stdin) in->add_fds(0);
    if (req.Stdout) in->add_fds(1);
    if (req.Stderr) in->add_fds(2);
    if (auto err = execMsgs_->Send(init)) return err;
    auto [first, registered] = msgs->Recv(ctx);
    if (!first) return base::Error::New("failed to receive started message");
    if (!first->has_started()) return base::Errorf("expecting started message, got %s", variantName(*first));
    auto p = std::make_unique<containerProcess>(execMsgs_, pid, ctx);
    p->start(req, msgs);
    drop.keep = true;
    return std::unique_ptr<ContainerProcess>(std::move(p));
  }

 private:
  std::shared_ptr<BridgeClient> client_;
  const util::apicaps::CapSet* caps_;
  std::string id_;
  std::shared_ptr<messageForwarder> execMsgs_;
};

}  // namespace

std::unique_ptr<Container> newContainer(std::shared_ptr<BridgeClient> client, const util::apicaps::CapSet* caps,
                                        std::string id, std::shared_ptr<messageForwarder> execMsgs) {
  return std::make_unique<container>(std::move(client), caps, std::move(id), std::move(execMsgs));
}

}  // namespace norvak::buildengine::frontend::gateway
