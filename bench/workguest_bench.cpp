// workguest's count over one development-environment volume of 100,000 files, all changed
// since the cloning, beside the bare `find -newermt` it runs on the same folder. curl posts
// the environment to the service, so both sides start a child process per call and the
// figures are wall time.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/ipc/http_server.h"
#include "osmason/pkg/workguest/server.h"
#include "osmason/pkg/workguest/vmmetrics.h"
#include "platform/conn.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace {

namespace fs = std::filesystem;
namespace wg = norvak::osmason::workguest;
// 100 folders of 1000 files give 100,000 files. With the 100 folders themselves that makes
// 100,100, and the checks below expect one more, 100101, so changing either constant means
// changing that literal in both checks.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Built once and shared by the four benchmarks: a volume tree in a temporary folder, and a server
// on a Unix socket that a background task runs.
struct Service {
  std::string dir, data, socket, body;
  std::vector<std::string> findArgs;
  std::unique_ptr<norvak::netconn::SocketListener> listener;
  std::unique_ptr<norvak::ipc::HTTPServer> server;
  norvak::base::Task task;
  Service() {
    char tmpl[] = "/var/tmp/norvak-workguest-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    data = dir + "/volumes/volume-bench/_data";
    // An hour back, so that files written now, even in a slow set-up, are later than the cloning
    // date.
    const int64_t cloned = nowSeconds() - 3600;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = data + "/dir" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        int fd = ::open((folder + "/file" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        ::close(fd);
      }
    }
    body = R"([{"name":"bench","origin":"single","CloningDate":")" +
           norvak::worktable::devenvs::FormatRFC3339InZone(cloned, 0) + R"("}])";
    // Worked out after the files exist and then kept, so each round of BareFind searches with the
    // same bounds.
    findArgs = wg::GetFindArgs({nowSeconds(), 0}, {cloned, 0});
    socket = dir + "/devenv-volumes.sock";
    // Listening starts before the serving task does, so a curl that connects before Serve runs
    // waits in the socket's queue and is not refused.
    auto l = wg::ListenUnix(socket);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    server = std::make_unique<norvak::ipc::HTTPServer>(norvak::base::Context::Background(), "workguest");
    wg::Register(*server, dir + "/volumes");
    task = norvak::base::Task("workguest", [this] { server->Serve(*listener).IgnoreError(); });
  }
  ~Service() {
    auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), std::chrono::seconds(5));
    // Shutdown has to precede Join, which waits for Serve to return; the task uses the server and
    // listener through this, so both must outlive it.
    server->Shutdown(ctx).IgnoreError();  // the benchmark is over; a cut request changes nothing
    task.Join();
    // With an error code remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Service& service() {
  // Made on the first call and destroyed at exit. Each benchmark calls this before its loop, so
  // creating the files is never timed.
  static Service s;
  return s;
}

void CountThroughWorkguest(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    // --data-binary makes the request a POST, and -f turns an HTTP error status into a failing
    // exit, which reaches err.
    norvak::base::Command curl("curl", {"-sSf", "--unix-socket", s.socket, "--data-binary", s.body,
                                        "http://localhost/metrics"});
    auto [out, err] = curl.Output();
    if (err || out.find("\"devenvs_total_modified_files\":100101") == std::string::npos) {
      return state.SkipWithError(("the count failed: " + out).c_str());
    }
  }
}

// The same call with no environment: what the figure holds beyond the search.
void EmptyCallThroughWorkguest(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command curl("curl", {"-sSf", "--unix-socket", s.socket, "--data-binary", "[]",
                                        "http://localhost/metrics"});
    if (curl.Output().second) return state.SkipWithError("the call failed");
  }
}

// The search as workguest runs it, without the service around it.
void SearchInProcess(benchmark::State& state) {
  Service& s = service();
  auto env = norvak::worktable::devenvs::DevEnv{};
  env.Name = "bench";
  env.LegacyType = "single";
  // Taken anew at each call: if the files were made ten minutes ago, the cutoff lies fifty minutes
  // before them. The count holds only while they are less than an hour old.
  env.CloningDate = norvak::worktable::devenvs::FormatRFC3339InZone(nowSeconds() - 3600, 0);
  for (auto _ : state) {
    auto m = wg::GetAllModifiedFiles(norvak::base::Context::Background(), s.dir + "/volumes", {env});
    if (m.DevEnvsTotalModifiedFiles != 100101) return state.SkipWithError("the count failed");
  }
}

void BareFind(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command find("find", s.findArgs);
    // The arguments were built from two times alone, so the working directory decides which tree
    // is searched.
    find.Dir = s.data;
    auto [out, err] = find.Output();
    // Only some output is required; counting the entries is left out of this floor.
    if (err || out.empty()) return state.SkipWithError("find failed");
  }
}

// UseRealTime also makes the library choose the number of iterations by wall time, as this
// process's CPU time leaves out its children's work.
BENCHMARK(CountThroughWorkguest)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(EmptyCallThroughWorkguest)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(SearchInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(BareFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

BENCHMARK_MAIN();
