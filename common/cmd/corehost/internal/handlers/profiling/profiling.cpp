#include "common/cmd/corehost/internal/handlers/profiling/profiling.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "base/stack.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/profiling/profiling.h"

namespace norvak::corehost::handlers::profiling {
namespace {

constexpr const char* kProfileType = "application/octet-stream";
constexpr size_t kStacksBytes = 1 << 20;

// The profiler writes its own answers, errors included; the IPC layer is told of success.
base::Error answerProfile(ipc::Session& s, const base::Result<std::string>& profile) {
  if (!profile.ok()) {
    s.Context().String(500, "Could not produce the profile: " + profile.error().Message()).IgnoreError();
    return {};
  }
  s.Context().ResponseHeader().Set("Content-Disposition", "attachment; filename=\"profile\"");
  s.Context().Blob(200, kProfileType, *profile).IgnoreError();
  return {};
}

// The sampling period of an on-demand CPU profile: "seconds", 30 when absent.
base::Result<base::Duration> seconds(ipc::Session& s) {
  std::string text = s.Context().QueryParam("seconds");
  if (text.empty()) return base::Duration(std::chrono::seconds(30));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return base::Errorf("invalid seconds %q", text);
  }
  return base::Duration(std::chrono::seconds(n));
}

std::string commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  while (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  auto sampled = [](ipc::Session& s) {
    auto d = seconds(s);
    if (!d.ok()) {
      s.Context().String(400, d.error().Message()).IgnoreError();
      return base::Error();
    }
    return answerProfile(s, norvak::profiling::CPUProfileFor(s.RequestContext(), *d));
  };
  auto empty = [](const char* type, const char* unit) {
    return [type, unit](ipc::Session& s) { return answerProfile(s, norvak::profiling::EmptyProfile(type, unit)); };
  };
  std::vector<ipc::Route> routes{
      {ipc::Method::POST, "/profiling/start",
       [](ipc::Session& s) {
         // An empty body leaves the path empty: the file cannot be created.
         std::string path;
         if (const std::string& body = s.Context().Body(); !body.empty()) {
           if (auto err = base::json::Unmarshal(body, path)) return s.InternalError(err);
         }
         if (auto err = norvak::profiling::Start(path)) return s.Error(err);
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::POST, "/profiling/stop",
       [](ipc::Session& s) {
         if (auto err = norvak::profiling::Stop()) return s.Error(err);
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::GET, "/debug/pprof", nullptr, {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/allocs",
       [](ipc::Session& s) { return answerProfile(s, norvak::profiling::AllocsProfile()); }, {AllowHost}},
      // The backend never samples blocking nor lock contention.
      {ipc::Method::GET, "/debug/pprof/block", empty("contentions", "count"), {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/cmdline",
       [](ipc::Session& s) {
         s.Context().Blob(200, "text/plain; charset=utf-8", commandLine()).IgnoreError();
         return base::Error();
       },
       {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/tasks",
       [](ipc::Session& s) {
         s.Context().Blob(200, "text/plain; charset=utf-8", base::AllStacksText(kStacksBytes)).IgnoreError();
         return base::Error();
       },
       {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/heap",
       [](ipc::Session& s) { return answerProfile(s, norvak::profiling::HeapProfile()); }, {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/mutex", empty("contentions", "count"), {AllowHost}},
      {ipc::Method::GET, "/debug/pprof/profile", sampled, {AllowHost}},
      // Threads are started by tasks, whose stacks the task route shows.
      {ipc::Method::GET, "/debug/pprof/threadcreate", empty("threadcreate", "count"), {AllowHost}},
      // Of the process's execution this backend records its CPU use.
      {ipc::Method::GET, "/debug/pprof/trace", sampled, {AllowHost}},
  };
  std::vector<RouteEntry> index;
  for (const auto& r : routes) index.push_back({ipc::MethodString(r.Method), r.Path});
  routes[2].Func = [index](ipc::Session& s) { return s.JsonResponse(index); };
  return routes;
}

}  // namespace norvak::corehost::handlers::profiling
