#include "standins/kubenode/podexec.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "buildplugin/spdystream/spdystream.h"
#include "common/pkg/proxy/http.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "standins/kubenode/workloads.h"

namespace norvak::standins::kubenode {

namespace {

using buildplugin::spdystream::Connection;
using buildplugin::spdystream::Stream;

constexpr const char* kProtocol = "v4.channel.k8s.io";
// How long a client may take to open its streams after the upgrade.
constexpr auto kStreamsTimeout = std::chrono::seconds(30);
// How long a client may keep the connection after the exit status.
constexpr auto kHangUpTimeout = std::chrono::seconds(10);

// The hijacked connection, giving first what the server had read beyond the request.
class prefixedConn final : public netconn::Conn {
 public:
  prefixedConn(std::unique_ptr<netconn::Conn> c, std::string buffered) : c_(std::move(c)), buffered_(std::move(buffered)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (off_ < buffered_.size()) {
      const size_t k = std::min(n, buffered_.size() - off_);
      std::memcpy(buf, buffered_.data() + off_, k);
      off_ += k;
      return k;
    }
    return c_->Read(buf, n);
  }
  base::Result<size_t> Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<netconn::Conn> c_;
  std::string buffered_;
  size_t off_ = 0;
};

// The streams a client opens, by their type.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Stream>> byType;

  void add(std::shared_ptr<Stream> s) {
    auto type = s->Headers().find("Streamtype");
    if (type == s->Headers().end() || type->second.empty() || s->SendReply({}, false)) {
      s->Reset().IgnoreError();  // a stream of no known type has no use; the client learns of it
      return;
    }
    std::lock_guard g(mu);
    byType[type->second.front()] = std::move(s);
    cv.notify_all();
  }
  bool waitFor(const std::vector<std::string>& types) {
    std::unique_lock g(mu);
    return cv.wait_for(g, kStreamsTimeout, [&] {
      for (const auto& t : types) {
        if (!byType.contains(t)) return false;
      }
      return true;
    });
  }
  std::shared_ptr<Stream> get(const std::string& type) {
    std::lock_guard g(mu);
    auto it = byType.find(type);
    return it == byType.end() ? nullptr : it->second;
  }
};

bool flag(const base::Values& q, const char* name) {
  auto it = q.find(name);
  return it != q.end() && !it->second.empty() && (it->second.front() == "true" || it->second.front() == "1");
}

void answer(proxy::ResponseWriter& w, const Answer& a) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(a.body.size()));
  w.WriteHeader(a.code);
  w.Write(a.body.data(), a.body.size()).IgnoreError();  // a client gone has nothing to read
}

// The channel protocol's last word on the error stream: success, or the exit code.
std::string exitStatus(int64_t code, const base::Error& err) {
  using base::json::Any;
  if (err) {
    return Any{{"metadata", Any::object()}, {"status", "Failure"}, {"message", err.Message()},
               {"reason", "InternalError"}}.dump();
  }
  if (code == 0) return Any{{"metadata", Any::object()}, {"status", "Success"}}.dump();
  return Any{{"metadata", Any::object()},
             {"status", "Failure"},
             {"message", base::Sprintf("command terminated with non-zero exit code: exit status %d", code)},
             {"reason", "NonZeroExitCode"},
             {"details", {{"causes", Any::array({Any{{"reason", "ExitCode"}, {"message", std::to_string(code)}}})}}}}
      .dump();
}

// Runs the command in the container over the client's streams; gives its exit code.
base::Result<int64_t> run(const ExecTarget& t, const std::vector<std::string>& command, Streams& streams) {
  const auto ctx = base::Context::Background();
  auto in = streams.get("stdin"), out = streams.get("stdout"), errOut = streams.get("stderr");
  auto created = t.engine->ContainerExecCreate(
      ctx, t.containerID, {.AttachStdin = in != nullptr, .AttachStderr = errOut != nullptr, .AttachStdout = out != nullptr, .Cmd = command});
  if (!created.ok()) return created.error();
  auto hr = t.engine->ContainerExecAttach(ctx, created->ID, {});
  if (!hr.ok()) return hr.error();
  base::Task input;
  if (in) {
    input = base::Task("kube-exec-stdin", [in, conn = hr->Conn] {
      char buf[32 * 1024];
      for (;;) {
        auto n = in->Read(buf, sizeof buf);
        if (!n.ok()) break;
        if (!conn->Write(buf, *n).ok()) return;
      }
      conn->CloseWrite().IgnoreError();  // the command has ended when its input cannot be closed
    });
  }
  auto to = [](const std::shared_ptr<Stream>& s) {
    return [s](std::string_view p) -> base::Result<size_t> {
      if (!s) return p.size();
      return s->Write(p.data(), p.size());
    };
  };
  auto copied = engineclient::stdcopy::StdCopy(to(out), to(errOut), [&](char* buf, size_t n) { return hr->Reader.Read(buf, n); });
  hr->Close();
  // The input task ends when the client ends its input or the streams are reset below.
  if (in) in->Reset().IgnoreError();  // a stream the client closed needs none
  input.Join();
  if (copied.err && !base::Is(copied.err, base::ErrEOF)) return copied.err;
  auto done = t.engine->ContainerExecInspect(ctx, created->ID);
  if (!done.ok()) return done.error();
  return done->ExitCode;
}

}  // namespace

void ServeExec(Workloads& workloads, ExecCounts& counts, proxy::ResponseWriter& w, proxy::Request& r,
               const std::string& ns, const std::string& pod) {
  const std::string upgrade = base::ToLower(r.Header.Get("Upgrade"));
  if (upgrade == "websocket") {
    counts.websocketRefused++;
    return answer(w, StatusAnswer(400, "BadRequest", "the stand-in serves exec over SPDY/3.1 only"));
  }
  if (upgrade != "spdy/3.1") return answer(w, StatusAnswer(400, "BadRequest", "Upgrade request required"));
  bool v4 = false;
  for (const auto& v : r.Header.Values("X-Stream-Protocol-Version")) {
    for (const auto& p : base::Split(v, ",")) v4 = v4 || base::TrimSpace(p) == kProtocol;
  }
  if (!v4) return answer(w, StatusAnswer(403, "Forbidden", base::Sprintf("protocol %s was not offered", kProtocol)));
  auto query = base::ParseQuery(r.RawQuery);
  if (!query.ok()) return answer(w, StatusAnswer(400, "BadRequest", query.error().Message()));
  std::vector<std::string> command;
  if (auto it = query->find("command"); it != query->end()) command = it->second;
  if (command.empty()) return answer(w, StatusAnswer(400, "BadRequest", "you must specify at least 1 command"));
  if (flag(*query, "tty")) return answer(w, StatusAnswer(400, "BadRequest", "the stand-in runs no terminal sessions"));
  std::string containerName;
  if (auto it = query->find("container"); it != query->end() && !it->second.empty()) containerName = it->second.front();
  auto target = workloads.Exec(ns, pod, containerName);
  if (!target.ok()) return answer(w, StatusAnswer(404, "NotFound", target.error().Message()));

  auto hijacked = w.Hijack();
  if (!hijacked.ok()) return;
  auto conn = std::make_shared<prefixedConn>(std::move(hijacked->conn), std::move(hijacked->buffered));
  const std::string head = std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n") +
                           "X-Stream-Protocol-Version: " + kProtocol + "\r\n\r\n";
  if (!conn->Write(head.data(), head.size()).ok()) return;
  counts.spdy++;
  auto spdy = Connection::NewConnection(conn, true);
  if (!spdy.ok()) return;
  Streams streams;
  base::Task serve("kube-exec-spdy", [c = *spdy, &streams] { c->Serve([&streams](std::shared_ptr<Stream> s) { streams.add(std::move(s)); }); });
  // The client ends its standard input when it likes, after the command too: that last frame is
  // taken here, or the connection's frame worker would wait forever to hand it to a reader.
  base::Task drain;
  std::vector<std::string> want{"error"};
  if (flag(*query, "stdin")) want.push_back("stdin");
  if (flag(*query, "stdout")) want.push_back("stdout");
  if (flag(*query, "stderr")) want.push_back("stderr");
  if (streams.waitFor(want)) {
    auto code = run(*target, command, streams);
    if (auto in = streams.get("stdin")) {
      drain = base::Task("kube-exec-stdin", [in] {
        while (in->ReadData().ok()) {
        }
      });
    }
    for (const char* type : {"stdout", "stderr"}) {
      if (auto s = streams.get(type)) s->Close().IgnoreError();  // a client that reset it has gone
    }
    auto status = streams.get("error");
    const std::string text = exitStatus(code.ok() ? *code : 0, code.ok() ? base::Error() : code.error());
    status->Write(text.data(), text.size()).IgnoreError();  // the client may have gone
    status->Close().IgnoreError();
  }
  // The client hangs up once it has read the status; one that does not is cut after a while.
  (*spdy)->CloseChan().WaitUntil(std::chrono::steady_clock::now() + kHangUpTimeout);
  conn->Close().IgnoreError();  // the peer may have gone first
  serve.Join();
}

}  // namespace norvak::standins::kubenode
