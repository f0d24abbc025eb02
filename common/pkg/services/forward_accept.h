// Accepting a forwarded service's connections from the event loop, for the tasks whose only
// wait is the accept: the task holds no thread while no VM connection comes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/services/services.h"

namespace norvak::services {

// What a task does with what it accepts, made when the task starts.
struct Accepting {
  // Takes one accepted connection, on a worker of the pool, one at a time; an error ends the
  // serving with it.
  std::function<base::Error(std::unique_ptr<netconn::Conn>)> conn;
  // Ends what the connections started, once, when the task's context ends or accepting fails
  // (`why`); returns the task's result.
  std::function<base::Error(const base::Error& why)> stop;
};

// buffer: the virtual listener's pairs (socketforward::Listen).
base::Result<StartFunc> ForwardAndAccept(
    const std::string& name, std::function<Accepting(const base::Context&)> start, size_t buffer = 0);

}  // namespace norvak::services
