// Engine pipes that outlive the proxies serving them: proxies are closed and rebuilt while the
// pipes stay open, and clients that connect meanwhile wait in the backlog.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/netconn/conn.h"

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

}  // namespace norvak::corehost::apiproxy
