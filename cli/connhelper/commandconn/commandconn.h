// A connection over a child program's standard input and output (an ssh login running the
// remote engine's dial-stdio). The child's two streams are one socket pair, so the connection
// has a descriptor that polls, shuts down halves and wakes blocked reads like any socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/netconn/conn.h"

namespace norvak::cli::connhelper::commandconn {

class commandConn : public netconn::Conn, public netconn::PollableConn {
 public:
  ~commandConn() override;
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  base::Error Close() override;
  base::Error CloseRead();
  base::Error CloseWrite() override;
  netconn::Addr LocalAddr() const override { return {"dummy", "dummy-0"}; }
  netconn::Addr RemoteAddr() const override { return {"dummy", "dummy-1"}; }
  // These change nothing (the child's streams have no deadlines) and say so at debug level.
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  // The socket pair's end, for a pooled connection's staleness check and a cancellation's
  // shutdown; what arrived is read through Read only, which knows the child's exit rules.
  int PollFd() const override { return fd_; }
  base::Result<size_t> ReadNow(void*, size_t) override { return netconn::ErrUnsupported; }

  // The recent standard-error output of the child (at most about 4 KiB and the last chunk).
  std::string Stderr() const;
  // How long the end-of-input rule waits for the child's exit.
  base::Duration exitWait = std::chrono::seconds(10);

 private:
  friend base::Result<std::unique_ptr<commandConn>> New(const base::Context& ctx, const std::string& cmd,
                                                         const std::vector<std::string>& args);
  commandConn() = default;
  base::Error onEOF(base::Error err);
  // Starts the one waiter for the child (once); its result lands in cmdWaitErr_.
  void startWaiter();
  bool waitExit(base::Duration limit);
  void kill();
  std::string argv() const;

  std::unique_ptr<base::Command> cmd_;
  std::vector<std::string> args_;  // program first
  int fd_ = -1;
  std::mutex cmdMutex_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  base::Error cmdWaitErr_;
  std::atomic<bool> cmdExited_{false};
  std::once_flag waiterStarted_;
  base::Task waiter_, stderrCopier_;
  mutable std::mutex stderrMu_;
  std::string stderr_;
  bool stderrDone_ = false;
  std::condition_variable stderrCv_;
  std::atomic<bool> stdinClosed_{false}, stdoutClosed_{false}, closing_{false};
};

base::Result<std::unique_ptr<commandConn>> New(const base::Context& ctx, const std::string& cmd,
                                               const std::vector<std::string>& args);

}  // namespace norvak::cli::connhelper::commandconn
