// The daemon's IPC endpoint: a pipe with a random name that only the current user may
// reach, and a record file through which clients find that name.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/conn.h"

namespace norvak::sync::ipc {

class Listener {
 public:
  Listener(std::unique_ptr<netconn::SocketListener> listener, std::string path)
      : listener_(std::move(listener)), path_(std::move(path)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  base::Result<std::unique_ptr<netconn::FdConn>> Accept() { return listener_->AcceptSocket(); }
  // The pipe's socket path.
  const std::string& Addr() const { return listener_->Address(); }
  // Removes the record file, then stops listening.
  base::Error Close();
  netconn::SocketListener& Underlying() { return *listener_; }

 private:
  std::unique_ptr<netconn::SocketListener> listener_;
  std::string path_;
  bool closed_ = false;
};

// The record file at `path` must not exist: an existing one fails with the system's
// already-exists error and stays in place.
base::Result<std::unique_ptr<Listener>> NewListener(const std::string& path);

// The pipe name that the record file at `path` holds, for clients.
base::Result<std::string> ReadRecord(const std::string& path);

// Removes what a listener killed before it closed left at `path`: the socket its record names,
// then the record. Only for a caller that knows nothing listens there any more.
base::Error RemoveLeftover(const std::string& path);

}  // namespace norvak::sync::ipc
