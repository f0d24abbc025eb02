// Test support: a proxy server on a Unix socket and a raw HTTP client that shows the exact
// bytes of an answer.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/task.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/socket/socket.h"

namespace norvak::proxy::testing {

class RunningServer {
 public:
  RunningServer(Handler handler, const std::string& path, ServerLimits limits = {})
      : server_(std::move(handler), limits), path_(path) {
    auto l = socket::ListenUnix("unix://" + path);
    if (!l.ok()) return;
    listener_ = std::move(*l);
    task_ = base::Task("test-proxy", [this] { server_.Serve(base::Context::Background(), *listener_).IgnoreError(); });
  }
  ~RunningServer() {
    server_.Close();
    task_.Join();
  }
  bool ok() const { return listener_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  Server server_;
  std::string path_;
  std::unique_ptr<netconn::Listener> listener_;
  base::Task task_;
};

// A router over `dialer` served on `path`.
class RunningProxy {
 public:
  RunningProxy(RouterConfig cfg, const std::string& path, ServerLimits limits = {}) {
    auto [h, stop] = NewRouter(base::Context::Background(), std::move(cfg));
    stop_ = stop;
    server_ = std::make_unique<RunningServer>(std::move(h), path, limits);
  }
  ~RunningProxy() {
    stop_();
    server_.reset();
  }
  void StopRouter() { stop_(); }
  bool ok() const { return server_->ok(); }

 private:
  base::CancelFunc stop_;
  std::unique_ptr<RunningServer> server_;
};

// Sends `bytes` on a fresh connection to the socket `path`, optionally ends the sending
// side, and returns everything read until the server closes.
inline std::string RawExchange(const std::string& path, const std::string& bytes, bool half_close = false) {
  auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + path);
  if (!c.ok()) return "dial failed: " + c.error().Message();
  if (auto n = (*c)->Write(bytes.data(), bytes.size()); !n.ok()) return "write failed: " + n.error().Message();
  if (half_close) (*c)->CloseWrite().IgnoreError();
  std::string out;
  char buf[4096];
  while (true) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace norvak::proxy::testing
