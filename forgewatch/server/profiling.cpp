// The profiling server beside the main one, at the debug and trace levels only: the process's
// profiles and the stacks of its tasks on the loopback interface.
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/stack.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/profiling/profiling.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/server/server.h"
#include "platform/conn.h"

namespace norvak::forgewatch::server {

namespace {

// The answer of a profile, or the profiler's failure.
base::Error answer(ipc::HTTPContext& c, const base::Result<std::string>& p) {
  if (!p.ok()) return p.error();
  return c.Blob(200, "application/octet-stream", *p);
}

// Linux ends each argument with a NUL byte, so turning those into newlines puts one argument on
// each line. If the file cannot be read the text is empty.
std::string commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  for (char& ch : s) {
    if (ch == '\0') ch = '\n';
  }
  return s;
}

}  // namespace

void RegisterProfilingRoutes(ipc::HTTPServer& s) {
  // Builds a handler that owns copies of both texts, since it runs long after this function has
  // returned.
  auto empty = [](std::string type, std::string unit) {
    return [type, unit](ipc::HTTPContext& c) { return answer(c, profiling::EmptyProfile(type, unit)); };
  };
  auto sampled = [](ipc::HTTPContext& c) -> base::Error {
    int seconds = 30;
    // Held between 1 and 600 seconds: 9999 becomes 600, and text that is no number reads as 0 and
    // becomes 1. Without the parameter it stays at 30.
    if (auto q = c.QueryParam("seconds"); !q.empty()) seconds = std::max(1, std::min(600, std::atoi(q.c_str())));
    return answer(c, profiling::CPUProfileFor(c.Context(), std::chrono::seconds(seconds)));
  };
  const std::vector<std::pair<std::string, ipc::FrameworkHandler>> routes = {
      {"/debug/pprof/allocs", [](ipc::HTTPContext& c) { return answer(c, profiling::AllocsProfile()); }},
      {"/debug/pprof/block", empty("contentions", "count")},
      {"/debug/pprof/cmdline", [](ipc::HTTPContext& c) { return c.Blob(200, "text/plain; charset=utf-8", commandLine()); }},
      {"/debug/pprof/goroutine",
       [](ipc::HTTPContext& c) { return c.Blob(200, "text/plain; charset=utf-8", base::AllStacksText(1 << 20)); }},
      {"/debug/pprof/heap", [](ipc::HTTPContext& c) { return answer(c, profiling::HeapProfile()); }},
      {"/debug/pprof/mutex", empty("contentions", "count")},
      {"/debug/pprof/profile", sampled},
      {"/debug/pprof/symbol", empty("symbol", "count")},
      {"/debug/pprof/threadcreate", empty("threadcreate", "count")},
      {"/debug/pprof/trace", sampled},
  };
  // Collected from the table alone, so a route added there also shows up in the index, while those
  // registered separately below do not.
  std::vector<std::string> names;
  for (const auto& [path, h] : routes) {
    names.push_back(path);
    s.Add("GET", path, h);
  }
  s.Add("POST", "/debug/pprof/symbol", empty("symbol", "count"));
  s.Add("GET", "/debug/pprof/", [names](ipc::HTTPContext& c) { return c.JSON(200, *base::json::Marshal(names)); });
  s.Add("GET", "/debug/goroutines/stacks", [](ipc::HTTPContext& c) {
    return c.JSON(200, *base::json::Marshal(base::AllStacksText(1 << 20)));
  });
}

// Blocks its thread until ctx ends, unless the port cannot be opened, in which case it returns at
// once.
void serveProfiling(const base::Context& ctx, Server& srv) {
  const std::string addr = "127.0.0.1:6053";
  auto l = platform::ListenTCP(addr);
  if (!l.ok()) {
    // The profiles are a help for debugging: without them forgewatch serves all the same.
    logger::FrameworkLog().Errorf("%v", l.error().Wrap("profiling server"));
    return;
  }
  logger::FrameworkLog().Debugf("profiling server listening on http://%s/debug/pprof/", addr);
  ipc::HTTPServer http(ctx, "forgewatch-profiling");
  srv.RegisterMiddleware(http, false);
  RegisterProfilingRoutes(http);
  // Serve occupies this thread, so a second one waits for ctx and asks the server to stop. It uses
  // ctx and http by reference and must be joined before either goes away.
  std::thread stopper([&] {
    ctx.Wait();
    // The time limit starts from Background because ctx has already ended, and a context derived
    // from it would be over at once.
    auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    http.Shutdown(sctx).IgnoreError();  // profiles still being taken are cut
    cancel();
  });
  // ErrServerClosed is the normal result of the shutdown above and is not logged.
  if (auto err = http.Serve(**l); err && !base::Is(err, ipc::ErrServerClosed)) {
    logger::FrameworkLog().Errorf("%v", err.Wrap("profiling server"));
  }
  // If Serve fails early, this still waits for ctx to end.
  stopper.join();
  (*l)->Close().IgnoreError();  // the server has stopped using it
}

}  // namespace norvak::forgewatch::server
