// The supervisor of a program's long-lived tasks (servers, listeners, watchers).
//
// Tasks come in two groups. Ordinary tasks stop when the run function's context ends or as
// soon as one of them fails. Vital tasks keep running after that and stop only when the
// owner calls the ShutdownVitalsFunc, or when one of them fails. The owner therefore stops
// in this order: end the run function's context, wait for the run function to return, then
// call the ShutdownVitalsFunc.
//
// A stopped task is not restarted here: restarting is the task's own business.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"

namespace norvak::socketforward {
class listener;
}  // namespace norvak::socketforward

namespace norvak::services {

// Serves until its context ends or it fails.
using RunFunc = std::function<base::Error(const base::Context&)>;

// Ends a task served without a thread of its own, with its failure (empty: it ended cleanly).
using FinishFunc = std::function<void(base::Error)>;
// Serves from the process's event loop instead of a thread, for a task that only waits (an
// accept, a watch): registers what it waits for and returns. The task runs until it calls
// finish, once, when its context ends at the latest.
using StartFunc = std::function<void(const base::Context&, FinishFunc finish)>;

// A task that only wakes now and then, served by a timer of the event loop instead of a thread
// that sleeps: tick runs on a worker of the pool `first` after the start, then again after each
// pause it returns, until the task's context ends. `name` is a literal.
using TickFunc = std::function<base::Duration(const base::Context&)>;
StartFunc Every(const char* name, base::Duration first, TickFunc tick);

// A task served by registrations of its own (descriptor watches, timers, channel watches): begin
// makes them and returns, and the task runs until its context ends, when end releases them and
// says how the task ended. A failing begin ends the task at once, and end is not called.
// `name` is a literal.
StartFunc WhileRunning(const char* name, std::function<base::Error(const base::Context&)> begin,
                       std::function<base::Error()> end);

struct InitResult {
  // Empty, and start too: the task has nothing to run and is not tracked.
  RunFunc run;
  base::Error err;
  // Instead of run.
  StartFunc start = nullptr;
};

// One supervised task: the initialiser opens what the task needs (typically a listener) and
// hands back the function that serves it.
struct Task {
  // Unique within its group; names the task in every message.
  std::string Name;
  std::function<InitResult(const base::Context&)> InitAndRun;
};

// Stops the vital group and returns its failure, if any.
using ShutdownVitalsFunc = std::function<base::Error()>;

// Where panics of tasks are reported: the caller's own component logger.
using Logger = logger::ComponentLogger;

// Knobs for tests; the defaults are what programs use.
struct Options {
  // The logger of the supervisor's own "still running" lines.
  Logger log = logger::Component("services");
  // Waits before each pass of the stop reporter; returns false when `stop` ended first,
  // which ends the reporter (the supervisor is being destroyed). Default: one second.
  std::function<bool(const base::Context& stop)> report_pause;
};

struct Started {
  // Runs both groups; returns when every ordinary task has ended. Call it once.
  RunFunc run;
  ShutdownVitalsFunc shutdown_vitals;
  // Instead of run, for an owner that has nothing else to do meanwhile: starts both groups and
  // returns; finish gets what run would have returned, on a worker of the event loop's pool,
  // once every ordinary task has ended. The owner keeps this Started until then.
  StartFunc start;
};

// Initialises every task (vital ones first, each in list order) and runs none of them.
// On an initialiser's failure nothing runs and the error reads "initializing <name>: <cause>".
// on_vital_failure is called at once with the vital group's failure, should there be one.
base::Result<Started> Start(const base::Context& ctx, std::function<void(base::Error)> on_vital_failure,
                            const Logger& log, std::vector<Task> vital, std::vector<Task> ordinary,
                            Options options = {});

// Listens on a named pipe (`\\.\pipe\NAME`, `//./pipe/NAME`, either after "npipe://"), or
// on an AF_UNIX socket for any other path (an optional "unix://" prefix is removed; a stale
// socket file is replaced and missing parent folders are created). Errors read
// "listening on <path>: <cause>".
base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(const base::Context& ctx, std::string_view path);

using ServeFunc = std::function<base::Error(const base::Context&, netconn::SocketListener&)>;

// For initialisers that serve one pipe or Unix socket: listens at once; the run function
// serves, then closes the listener and passes serve's result on.
base::Result<RunFunc> ListenAndRun(const base::Context& ctx, std::string_view path, ServeFunc serve);
// The same served from the event loop: serve begins serving and calls finish once it has
// stopped; the listener closes then.
using StartServeFunc = std::function<void(const base::Context&, netconn::SocketListener&, FinishFunc)>;
base::Result<StartFunc> ListenAndStart(const base::Context& ctx, std::string_view path, StartServeFunc serve);

using ForwardServeFunc = std::function<base::Error(const base::Context&, netconn::Listener&)>;

// For initialisers that serve one in-process virtual listener of the socket forwarder:
// registers `name` in the process-wide virtual listeners (a name already taken fails with
// "socket forwarding on <name>: <cause>"); the run function serves, then closes the listener
// and passes serve's result on.
base::Result<RunFunc> ForwardAndRun(const std::string& name, ForwardServeFunc serve);
// The same served from the event loop, which watches the listener's ready descriptor: start
// begins serving and calls finish once it has stopped; the listener closes then.
using ForwardStartFunc =
    std::function<void(const base::Context&, std::shared_ptr<socketforward::listener>, FinishFunc)>;
// buffer: as for socketforward::Listen, for a server whose peers need not wait until it
// has read each write.
base::Result<StartFunc> ForwardAndStart(const std::string& name, ForwardStartFunc start, size_t buffer = 0);

}  // namespace norvak::services
