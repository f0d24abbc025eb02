// The crash-report service's stand-in: takes error reports and session notices over plain HTTP
// on a loopback port, answers as the service does, and keeps each request for the tests in
// <$NORVAK_STANDIN_RECORDS>/crashreports-requests.jsonl (method, path, header names, body).
//
//   crashreports [host:port]      (default 127.0.0.1:0; the bound address is printed first)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "platform/conn.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

std::mutex g_m;

void keep(norvak::ipc::Session& s) {
  const char* dir = std::getenv("NORVAK_STANDIN_RECORDS");
  if (!dir || !*dir) return;
  auto& c = s.Context();
  norvak::base::json::Any line{{"method", c.Method()}, {"path", c.RequestURI()}, {"body", c.Body()}};
  auto text = norvak::base::json::Marshal(line);
  if (!text.ok()) return;
  std::lock_guard lock(g_m);
  std::ofstream(std::string(dir) + "/crashreports-requests.jsonl", std::ios::app) << *text << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvak;
  if (base::Error err = standins::launchrecord::Record("crashreports", argc, argv)) {
    std::fprintf(stderr, "crashreports: recording the launch: %s\n", err.Message().c_str());
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto listener = platform::ListenTCP(argc > 1 ? argv[1] : "127.0.0.1:0");
  if (!listener.ok()) {
    std::fprintf(stderr, "crashreports: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*listener)->Address().c_str());
  std::fflush(stdout);

  auto server = ipc::NewServer("CrashReports", "standin");
  auto accepted = [](ipc::Session& s) {
    keep(s);
    return s.JsonResponse(base::json::Any{{"status", "ok"}});
  };
  const std::vector<ipc::InterceptorFunc> any{[](ipc::HandlerFunc next) { return next; }};
  server->RegisterRoutes({{ipc::Method::POST, "/", accepted, any}, {ipc::Method::POST, "/sessions", accepted, any}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served;
  base::Task serving("serve", [&, ctx = ctx] { served = server->Run(ctx, **listener); });
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  serving.Join();
  if (served) {
    std::fprintf(stderr, "crashreports: %s\n", served.Message().c_str());
    return 1;
  }
  return 0;
}
