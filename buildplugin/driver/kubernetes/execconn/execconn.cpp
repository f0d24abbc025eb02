#include "buildplugin/driver/kubernetes/execconn/execconn.h"

#include "base/task.h"
#include "base/url.h"
#include "common/pkg/kubernetes/client/client.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::driver::kubernetes::execconn {

namespace {

using spdystream::Connection;
using spdystream::Header;
using spdystream::Stream;

constexpr const char* kProtocol = "v4.channel.k8s.io";
// An answer head longer than this is not an API server's.
constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kReplyTimeout = std::chrono::seconds(30);

// Reads the answer's head byte by byte: what follows it is already the new protocol's.
base::Result<std::string> readHead(netconn::Conn& c) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) return base::Error::New("exec: the API server's answer head is too long");
    char ch;
    auto n = c.Read(&ch, 1);
    if (!n.ok()) return base::Wrap(n.error(), "exec: reading the API server's answer");
    head.push_back(ch);
  }
  return head;
}

class execConn final : public netconn::Conn {
 public:
  execConn(std::shared_ptr<netconn::Conn> transport, std::shared_ptr<Connection> conn)
      : transport_(std::move(transport)), conn_(std::move(conn)) {
    serve_ = base::Task("exec-spdy-serve", [c = conn_] {
      // The server opens no streams of its own on an exec session.
      c->Serve([](std::shared_ptr<Stream> s) { s->Reset().IgnoreError(); });
    });
  }
  ~execConn() override { Close().IgnoreError(); }

  base::Error open() {
    for (const char* type : {"error", "stdin", "stdout", "stderr"}) {
      Header h;
      spdystream::spdy::AddHeader(h, "streamtype", type);
      auto s = conn_->CreateStream(h, nullptr, false);
      if (!s.ok()) return s.error();
      if (auto err = (*s)->WaitTimeout(kReplyTimeout)) return base::Wrap(err, std::string("exec: opening the ") + type + " stream");
      streams_.push_back(*s);
    }
    // What the command writes to its standard error and the session's status are read so that
    // they never hold the connection up.
    drain_ = base::Task("exec-drain", [err = streams_[0], stderrStream = streams_[3]] {
      char buf[4096];
      while (stderrStream->Read(buf, sizeof buf).ok()) {
      }
      while (err->Read(buf, sizeof buf).ok()) {
      }
    });
    return {};
  }

  base::Result<size_t> Read(void* buf, size_t n) override { return streams_[2]->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return streams_[1]->Write(buf, n); }
  base::Error CloseWrite() override { return streams_[1]->Close(); }
  base::Error Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& s : streams_) s->Reset().IgnoreError();  // a stream the peer ended already needs none
    conn_->Close().IgnoreError();  // the peer may have gone first
    base::Error err = transport_->Close();
    serve_.Join();
    drain_.Join();
    return err;
  }
  netconn::Addr LocalAddr() const override { return transport_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return transport_->RemoteAddr(); }
  // A session's streams share the connection: a deadline would end them all.
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::shared_ptr<netconn::Conn> transport_;
  std::shared_ptr<Connection> conn_;
  std::vector<std::shared_ptr<Stream>> streams_;
  base::Task serve_, drain_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<netconn::Conn>> StreamExec(std::shared_ptr<netconn::Conn> transport, const ExecRequest& req) {
  std::string head = "POST " + req.Target + " HTTP/1.1\r\nHost: " + req.Host +
                     "\r\nContent-Length: 0\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\nX-Stream-Protocol-Version: " +
                     kProtocol + "\r\n";
  for (const auto& [k, v] : req.Headers) {
    // A header's value from the caller must not start another header.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::Error::New("exec: invalid header " + k);
    }
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  if (auto w = transport->Write(head.data(), head.size()); !w.ok()) return base::Wrap(w.error(), "exec: sending the request");
  auto answer = readHead(*transport);
  if (!answer.ok()) return answer.error();
  const std::string status = answer->substr(0, answer->find("\r\n"));
  if (status.find(" 101 ") == std::string::npos) return base::Error::New("exec: the API server refused the upgrade: " + status);
  auto conn = Connection::NewConnection(transport, false);
  if (!conn.ok()) return conn.error();
  auto c = std::make_unique<execConn>(transport, *conn);
  if (auto err = c->open()) return err;
  return std::unique_ptr<netconn::Conn>(std::move(c));
}

namespace {

// The exec session with the placeholder addresses, closing each half once.
class kubeConn final : public netconn::Conn {
 public:
  explicit kubeConn(std::unique_ptr<netconn::Conn> c) : c_(std::move(c)) {}
  ~kubeConn() override { Close().IgnoreError(); }
  base::Result<size_t> Read(void* buf, size_t n) override { return c_->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  base::Error CloseWrite() override {
    {
      std::lock_guard g(mu_);
      if (stdinClosed_) return {};
      stdinClosed_ = true;
    }
    return c_->CloseWrite();
  }
  base::Error Close() override {
    base::Error err = CloseWrite();
    {
      std::lock_guard g(mu_);
      if (stdoutClosed_) return err;
      stdoutClosed_ = true;
    }
    base::Error closed = c_->Close();
    return closed ? closed : err;
  }
  netconn::Addr LocalAddr() const override { return {"dummy", "dummy-0"}; }
  netconn::Addr RemoteAddr() const override { return {"dummy", "dummy-1"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::unique_ptr<netconn::Conn> c_;
  std::mutex mu_;
  bool stdinClosed_ = false, stdoutClosed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<netconn::Conn>> ExecConn(const base::Context& ctx, norvak::kubernetes::client::Client& client,
                                                      const std::string& ns, const std::string& pod,
                                                      const std::string& container, const std::vector<std::string>& command) {
  base::Values q;
  q["command"] = command;
  q["container"] = {container};
  q["stderr"] = {"true"};
  q["stdin"] = {"true"};
  q["stdout"] = {"true"};
  ExecRequest req;
  req.Host = client.HostPort();
  req.Target = "/api/v1/namespaces/" + base::PathEscape(ns) + "/pods/" + base::PathEscape(pod) + "/exec?" + base::EncodeValues(q);
  req.Headers = client.AuthHeaders();
  auto transport = client.DialServer(ctx);
  if (!transport.ok()) return transport.error();
  auto session = StreamExec(std::shared_ptr<netconn::Conn>(std::move(*transport)), req);
  if (!session.ok()) return session.error();
  return std::unique_ptr<netconn::Conn>(std::make_unique<kubeConn>(std::move(*session)));
}

}  // namespace norvak::buildplugin::driver::kubernetes::execconn
