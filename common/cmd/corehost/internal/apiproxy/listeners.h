// Engine pipes that outlive the proxies serving them: each real listener is wrapped once in
// a never-close listener, and each serving cycle gets closable views of it, so proxies are
// closed and rebuilt while the pipes stay open and clients that connect meanwhile wait.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "common/pkg/netconn/conn.h"

namespace norvak::corehost::apiproxy {

// The listeners of the engine pipes, by the proxy that serves them.
struct Listeners {
  std::vector<std::shared_ptr<netconn::Listener>> Default;
  std::shared_ptr<netconn::Listener> Linux;
  std::shared_ptr<netconn::Listener> Windows;

  // Takes the engine pipes in the order they are opened: two default ones, Linux, Windows.
  void Add(std::shared_ptr<netconn::Listener> l);
  // Closes each default listener, then Linux, then Windows; the errors joined.
  base::Error Close();
};

class neverCloseListener : public std::enable_shared_from_this<neverCloseListener> {
 public:
  explicit neverCloseListener(std::shared_ptr<netconn::Listener> l);
  ~neverCloseListener();
  // Stops handing out connections; the real listener stays open.
  void Close();
  // Close, then closes the real listener and ends the accept loop.
  void Shutdown();
  // A closable view for one serving cycle.
  std::shared_ptr<netconn::Listener> makeClosable();
  netconn::Addr Addr() const;

 private:
  friend class closableListener;
  void acceptLoop();

  std::shared_ptr<netconn::Listener> l_;
  std::mutex m_;
  std::condition_variable cv_;
  std::unique_ptr<netconn::Conn> pending_;
  bool closed_ = false;
  bool failed_ = false;
  base::Error acceptErr_;
  base::Task loop_;
};

// Wraps every given listener; absent ones stay absent.
struct neverCloseListeners {
  std::vector<std::shared_ptr<neverCloseListener>> Default;
  std::shared_ptr<neverCloseListener> Linux;
  std::shared_ptr<neverCloseListener> Windows;
};

}  // namespace norvak::corehost::apiproxy
