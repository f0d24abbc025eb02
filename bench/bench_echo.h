// An echo on a Unix socket of this process: each connection gets back what it sends, on a task
// of its own, until it ends or the echo stops.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"

namespace norvak::bench {

class EchoSocket {
 public:
  // mode: the socket file's, for containers whose processes run as other users.
  explicit EchoSocket(const std::string& path, mode_t mode = 0600) {
    auto l = platform::ListenUnix(path, mode, nullptr);
    if (!l.ok()) return;
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->AcceptSocket();
        if (!conn.ok()) return;
        std::lock_guard held(mu_);
        copies_.emplace_back([c = std::shared_ptr<netconn::FdConn>(std::move(*conn))] {
          char buf[64 << 10];
          for (;;) {
            auto n = c->Read(buf, sizeof buf);
            if (!n.ok() || !c->Write(buf, *n).ok()) break;
          }
          c->Close().IgnoreError();  // the copy is over
        });
      }
    });
  }
  // Ends the accepting; copies end when their peers do.
  ~EchoSocket() {
    if (listener_) listener_->Close().IgnoreError();  // the run is over
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : copies_) t.join();
  }
  bool ok() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<netconn::SocketListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> copies_;
};

}  // namespace norvak::bench
