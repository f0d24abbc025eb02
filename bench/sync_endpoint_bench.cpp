// The endpoints against rsync on the tree bench/sync_tree.sh makes, in the same run: a scan
// of an unchanged tree through an agent stream (time and bytes on the wire) against
// "rsync -an" to a loopback rsync daemon, and staging and supplying the whole tree through
// the agent against rsync's first copy to that daemon, plain and with zlib compression. Then whole sessions, as the daemon runs
// them, with the agent's side behind the same stream: a share's first sync, a cycle that finds
// no change and the delta after small edits and rewrites inside large files, each beside
// rsync's run of the same to the daemon. Last, with both sides watching: the time from a write
// in the host folder to the file in the copy, and the CPU that 1 and 50 idle shares take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "sync/pkg/synchronization/connect.h"
#include "sync/pkg/synchronization/core/transition.h"
#include "sync/pkg/synchronization/manager.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace ep = sync::endpoint;

const std::string& Tree() {
  static const std::string tree = [] {
    const char* env = std::getenv("NORVAK_SYNC_BENCH_TREE");
    std::string dir = env ? env : "/var/tmp/norvak-sync-bench-tree";
    if (std::system((std::string("bash ") + NORVAK_SYNC_TREE_SCRIPT + " " + dir).c_str()) != 0) std::abort();
    return dir;
  }();
  return tree;
}

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string d = "/var/tmp/norvak-endpoint-bench-" + std::to_string(getpid());
    fs::create_directories(d);
    ::setenv("SYNCWRIGHT_DATA_DIRECTORY", (d + "/engine").c_str(), 1);
    std::atexit([] { fs::remove_all("/var/tmp/norvak-endpoint-bench-" + std::to_string(getpid())); });
    return d;
  }();
  return dir;
}

// Counts what crosses the agent stream in both directions.
class CountingConnection final : public ep::remote::Connection {
 public:
  CountingConnection(std::unique_ptr<ep::remote::Connection> c, std::atomic<uint64_t>* n) : c_(std::move(c)), n_(n) {}
  sync::stream::IOResult Read(uint8_t* p, size_t n) override {
    auto r = c_->Read(p, n);
    *n_ += r.n;
    return r;
  }
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    auto r = c_->Write(p, n);
    *n_ += r.n;
    return r;
  }
  using Connection::Write;
  base::Error Close() override { return c_->Close(); }
  int PollFd() const override { return c_->PollFd(); }

 private:
  std::unique_ptr<ep::remote::Connection> c_;
  std::atomic<uint64_t>* n_;
};

// Whether agents are served on the event loop, as the VM's conduit serves them, or each on a
// task of its own, the earlier form kept beside it for comparison.
bool gServeOnLoop = true;

struct Served {
  std::unique_ptr<ep::Endpoint> client;
  base::Task server;
  std::unique_ptr<ep::remote::ServedEndpoint> owner;  // on the loop
  std::atomic<uint64_t> bytes{0};
  ~Served() {
    if (client) client->Shutdown().IgnoreError();
    server.Join();
    owner.reset();
  }
};

// compression: the stream's algorithm (2 DEFLATE, the session default; 1 none).
sync::synchronization::Configuration Config(int compression = 2) {
  sync::synchronization::Configuration c;
  c.set_compressionalgorithm(compression);
  c.set_watchmode(static_cast<int32_t>(sync::synchronization::WatchMode::NoWatch));
  return c;
}

std::unique_ptr<Served> Serve(const std::string& root, const std::string& session, bool alpha, int compression = 2,
                              const sync::synchronization::Configuration* configuration = nullptr) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto s = std::make_unique<Served>();
  // On the loop the task ends once the initialisation is served.
  s->server = base::Task("agent", [fd = fds[1], raw = s.get(), onLoop = gServeOnLoop] {
    auto conn = std::make_unique<ep::remote::FdConnection>(fd);
    if (!onLoop) {
      ep::remote::ServeEndpoint({}, std::move(conn), ep::remote::NormalizeRoot, ep::local::NewEndpoint).IgnoreError();
      return;
    }
    auto owner = ep::remote::ServeEndpointOnLoop({}, std::move(conn), ep::remote::NormalizeRoot, ep::local::NewEndpoint,
                                                 [](base::Error) {});
    if (owner.ok()) raw->owner = std::move(*owner);
  });
  auto conn = std::make_unique<CountingConnection>(std::make_unique<ep::remote::FdConnection>(fds[0]), &s->bytes);
  auto client = ep::remote::NewEndpoint({}, std::move(conn), root, session, sync::synchronization::Version::Version1,
                                        configuration ? *configuration : Config(compression), alpha);
  if (!client.ok()) std::abort();
  s->client = std::move(*client);
  return s;
}

// A loopback rsync daemon with one writable module over a folder.
class RsyncDaemon {
 public:
  explicit RsyncDaemon(const std::string& module) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    close(probe);
    std::string conf = Scratch() + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = root\ngid = root\n[m]\npath = " << module << "\nread only = no\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", ("--port=" + std::to_string(port_)).c_str(),
             ("--config=" + conf).c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(port_);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(s);
      if (up) return;
      usleep(10000);
    }
    std::abort();
  }
  ~RsyncDaemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const { return "rsync://127.0.0.1:" + std::to_string(port_) + "/m/" + path; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// rsync's own count of the bytes it sent and received.
uint64_t RsyncRun(const std::vector<std::string>& args) {
  base::Command cmd("rsync", args);
  auto out = cmd.Output();
  if (out.second) std::abort();
  std::smatch m;
  uint64_t total = 0;
  for (const char* what : {"Total bytes sent: ([0-9,]+)", "Total bytes received: ([0-9,]+)"}) {
    if (std::regex_search(out.first, m, std::regex(what))) {
      std::string n = m[1];
      n.erase(std::remove(n.begin(), n.end(), ','), n.end());
      total += std::stoull(n);
    }
  }
  return total;
}

void Cycle(ep::Endpoint& alpha, ep::Endpoint& beta) {
  auto bg = base::Context::Background();
  auto a = alpha.Scan(bg, nullptr, false);
  auto b = beta.Scan(bg, nullptr, false);
  if (a.error || b.error) std::abort();
  auto changes = sync::core::Diff("", b.snapshot.content, a.snapshot.content);
  auto deps = sync::core::TransitionDependencies(changes);
  auto staged = beta.Stage(deps.paths, deps.digests);
  if (!staged.ok()) std::abort();
  if (staged->receiver && alpha.Supply(staged->paths, staged->signatures, *staged->receiver)) std::abort();
  auto t = beta.Transition(bg, changes);
  if (!t.ok() || !t->problems.empty()) std::abort();
}

void BM_EndpointScanNoChange_Ours(benchmark::State& state) {
  Scratch();
  auto served = Serve(Tree() + "/base", "scan", false);
  if (served->client->Scan(base::Context::Background(), nullptr, false).error) std::abort();
  uint64_t bytes = 0, files = 0;
  for (auto _ : state) {
    uint64_t before = served->bytes;
    auto r = served->client->Scan(base::Context::Background(), nullptr, false);
    if (r.error) std::abort();
    bytes = served->bytes - before;
    files = r.snapshot.files;
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_EndpointScanNoChange_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_EndpointScanNoChange_Rsync(benchmark::State& state) {
  std::string copy = Scratch() + "/rsync-copy";
  if (!fs::exists(copy)) base::Command("cp", {"-a", Tree() + "/base", copy}).Run().IgnoreError();
  RsyncDaemon daemon(copy);
  uint64_t bytes = 0;
  for (auto _ : state) bytes = RsyncRun({"-an", "--stats", Tree() + "/base/", daemon.URL("")});
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EndpointScanNoChange_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_EndpointStageSupplyTree_Ours(benchmark::State& state) {
  auto alpha = ep::local::NewEndpoint({}, Tree() + "/base", "copy", sync::synchronization::Version::Version1, Config(), true);
  if (!alpha.ok()) std::abort();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = Scratch() + "/ours-" + std::to_string(n++);
    auto beta = Serve(dest, "copy" + std::to_string(n), false, static_cast<int>(state.range(0)));
    state.ResumeTiming();
    Cycle(**alpha, *beta->client);
    state.PauseTiming();
    beta.reset();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  (*alpha)->Shutdown().IgnoreError();
}
BENCHMARK(BM_EndpointStageSupplyTree_Ours)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// Arg 0: rsync's plain first copy; 1: with its zlib compression at zlib's default level,
// the same codec and level the agent stream's DEFLATE uses.
void BM_EndpointFirstCopy_Rsync(benchmark::State& state) {
  std::string module = Scratch() + "/rsync-dest";
  fs::create_directories(module);
  RsyncDaemon daemon(module);
  int n = 0;
  for (auto _ : state) {
    std::string name = "copy-" + std::to_string(n++);
    if (state.range(0) == 1)
      RsyncRun({"-a", "-z", "--compress-choice=zlib", "--compress-level=6", Tree() + "/base/", daemon.URL(name + "/")});
    else
      RsyncRun({"-a", Tree() + "/base/", daemon.URL(name + "/")});
    state.PauseTiming();
    fs::remove_all(module + "/" + name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndpointFirstCopy_Rsync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// Sessions whose beta is an agent behind a stream, as a share's copy in the VM is.
class AgentHandler final : public sync::synchronization::ProtocolHandler {
 public:
  base::Result<std::unique_ptr<ep::Endpoint>> Connect(const base::Context&, sync::logging::Logger, const sync::url::URL& url,
                                                      const std::string&, const std::string& session,
                                                      sync::synchronization::Version,
                                                      const sync::synchronization::Configuration& configuration,
                                                      bool alpha) override {
    auto served = Serve(url.path(), session, alpha, 2, &configuration);
    auto client = std::move(served->client);
    std::lock_guard l(m_);
    agents_.push_back(std::move(served));
    return client;
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<Served>> agents_;
};

sync::url::URL LocalURL(const std::string& path) {
  sync::url::URL u;
  u.set_path(path);
  return u;
}

sync::url::URL AgentURL(const std::string& path) {
  sync::url::URL u;
  u.set_protocol(::url::SSH);
  u.set_host("vm");
  u.set_path(path);
  return u;
}

sync::synchronization::Manager& Sessions() {
  static auto manager = [] {
    Scratch();
    sync::synchronization::RegisterProtocolHandler(::url::SSH, std::make_shared<AgentHandler>());
    auto m = sync::synchronization::Manager::NewManager({});
    if (!m.ok()) std::abort();
    return std::move(*m);
  }();
  return *manager;
}

sync::selection::Selection Only(const std::string& id) {
  sync::selection::Selection s;
  s.add_specifications(id);
  return s;
}

void Flush(const std::string& id) {
  if (Sessions().Flush(base::Context::Background(), Only(id), "", false)) std::abort();
}

// A session that does not watch runs its cycles when flushed, and a flush needs a running
// synchronisation: waits until the session has had a cycle or watches, then flushes if need be.
void FirstCycle(const std::string& id) {
  uint64_t index = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  while (true) {
    auto l = Sessions().List(ctx, Only(id), index);
    if (!l.ok() || l->states.empty() || !l->states[0].lastError.empty()) std::abort();
    if (l->states[0].successfulCycles >= 1) return;
    if (l->states[0].status == sync::synchronization::Status::Watching) break;
    index = l->stateIndex;
  }
  Flush(id);
}

std::string NewSession(const std::string& alpha, const std::string& beta,
                       const sync::synchronization::Configuration& configuration = Config()) {
  fs::create_directories(beta);
  auto id = Sessions().Create(base::Context::Background(), LocalURL(alpha), AgentURL(beta), configuration, {}, {}, "", {},
                              false, "");
  if (!id.ok()) std::abort();
  return *id;
}

// A copy of the tree's base, made once per name.
std::string CopyOfBase(const std::string& name) {
  std::string copy = Scratch() + "/" + name;
  if (!fs::exists(copy)) base::Command("cp", {"-a", Tree() + "/base", copy}).Run().IgnoreError();
  return copy;
}

void BM_SessionFirstSync_Ours(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    std::string dest = Scratch() + "/first-" + std::to_string(n++);
    auto id = NewSession(Tree() + "/base", dest);
    FirstCycle(id);
    state.PauseTiming();
    if (Sessions().Terminate(base::Context::Background(), Only(id), "")) std::abort();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionFirstSync_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// The peer of a share's first sync is BM_EndpointFirstCopy_Rsync.

void BM_SessionNoChangeCycle_Ours(benchmark::State& state) {
  static const std::string id = [] {
    auto id = NewSession(Tree() + "/base", Scratch() + "/nochange");
    FirstCycle(id);
    return id;
  }();
  for (auto _ : state) Flush(id);
}
BENCHMARK(BM_SessionNoChangeCycle_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SessionNoChangeCycle_Rsync(benchmark::State& state) {
  static RsyncDaemon daemon(CopyOfBase("rsync-nochange"));
  for (auto _ : state) RsyncRun({"-a", "--stats", Tree() + "/base/", daemon.URL("")});
}
BENCHMARK(BM_SessionNoChangeCycle_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// 200 small files edited in place and three 1 MiB stretches rewritten inside large files,
// different in each round and stamped with the round's own time so that no size-and-time
// check can miss them.
void Edit(const std::string& root, int round) {
  const timespec when[2] = {{1700000000 + round, 0}, {1700000000 + round, 0}};
  auto touch = [&](const std::string& path, off_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::futimens(fd, when);
    ::close(fd);
  };
  char name[64];
  for (int i = 0; i < 200; ++i) {
    int file = (i * 97 + round * 13) % 20000;
    std::snprintf(name, sizeof name, "/small/d%03d/f%05d.txt", file % 200, file);
    touch(root + name, 10, "round " + std::to_string(round) + " edit " + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i)
    touch(root + "/big/file" + std::to_string((round + i) % 10), (4 + 7 * i) << 20,
          std::string(1 << 20, static_cast<char>('A' + (round * 3 + i) % 26)));
}

void BM_SessionDelta_Ours(benchmark::State& state) {
  static const std::string alpha = CopyOfBase("delta-alpha");
  static const std::string id = [] {
    auto id = NewSession(alpha, Scratch() + "/delta-beta");
    FirstCycle(id);
    return id;
  }();
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Edit(alpha, ++round);
    state.ResumeTiming();
    Flush(id);
  }
}
BENCHMARK(BM_SessionDelta_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<5>);

void BM_SessionDelta_Rsync(benchmark::State& state) {
  static const std::string source = CopyOfBase("rsync-delta-source");
  static RsyncDaemon daemon(CopyOfBase("rsync-delta-dest"));
  static int round = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Edit(source, ++round);
    state.ResumeTiming();
    bytes = RsyncRun({"-a", "--stats", source + "/", daemon.URL("")});
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionDelta_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<5>);

// Sessions that watch both sides, as a share does while its host folder and copy are in use.
sync::synchronization::Configuration Watching() {
  auto c = Config();
  c.set_watchmode(static_cast<int32_t>(sync::synchronization::WatchMode::Portable));
  return c;
}

// A watching session over a fresh folder of `files` small files, once its first cycle is done
// and it watches.
std::string WatchingShare(const std::string& name, int files) {
  sync::syncwright::SetSide(sync::syncwright::Side::Host);
  const std::string alpha = Scratch() + "/" + name + "-alpha";
  fs::create_directories(alpha);
  for (int i = 0; i < files; ++i) std::ofstream(alpha + "/f" + std::to_string(i) + ".txt") << "content " << i;
  auto id = NewSession(alpha, Scratch() + "/" + name + "-beta", Watching());
  uint64_t index = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  while (true) {
    auto l = Sessions().List(ctx, Only(id), index);
    if (!l.ok() || l->states.empty() || !l->states[0].lastError.empty()) std::abort();
    if (l->states[0].successfulCycles >= 1 && l->states[0].status == sync::synchronization::Status::Watching) break;
    index = l->stateIndex;
  }
  return id;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// From a write in the host folder to the file whole in the copy behind the agent stream.
void BM_SessionChangeToVM_Ours(benchmark::State& state) {
  static int repetition = 0;
  const std::string name = "latency" + std::to_string(repetition++);
  const std::string id = WatchingShare(name, 100);
  const std::string alpha = Scratch() + "/" + name + "-alpha", beta = Scratch() + "/" + name + "-beta";
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 30; ++i, ++n) {
      const std::string name = "/new" + std::to_string(n);
      auto t0 = std::chrono::steady_clock::now();
      std::ofstream(alpha + name) << "change " << n;
      while (!fs::exists(beta + name)) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  if (Sessions().Terminate(base::Context::Background(), Only(id), "")) std::abort();
}
BENCHMARK(BM_SessionChangeToVM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// The process's CPU time over 60 s while 1 or 50 shares watch and nothing changes.
void BM_SessionIdleCPU_Ours(benchmark::State& state) {
  std::vector<std::string> ids;
  for (int i = 0; i < state.range(0); ++i) {
    ids.push_back(WatchingShare("idle" + std::to_string(state.range(0)) + "-" + std::to_string(i), 10));
  }
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double used = 0;
  for (auto _ : state) {
    double before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    used = cpu() - before;
  }
  state.counters["cpu_percent"] = used / 60 * 100;
  for (const auto& id : ids) {
    if (Sessions().Terminate(base::Context::Background(), Only(id), "")) std::abort();
  }
}
BENCHMARK(BM_SessionIdleCPU_Ours)->Arg(1)->Arg(50)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The threads of this process by name (comm), and their count.
std::map<std::string, int> threadsByName(int* count) {
  std::map<std::string, int> out;
  *count = 0;
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name]++;
    ++*count;
  }
  return out;
}

// The threads that 20 watching shares add once they idle (a pool worker idle for 3 s ends),
// both sides of each share, as a share's host side in corehost and its copy's agent in the VM,
// running in this process; the names go to standard error. Goal: each load adding at most 4.
//
// host_threads_added leaves out the agents' serving tasks ("agent", one per share when they are
// served on a task each): what corehost's side adds. The second argument: 1 serves the agents
// on the event loop as the VM's conduit does, 0 on a task each.
void BM_SessionIdleThreads_Ours(benchmark::State& state) {
  static int round = 0;
  gServeOnLoop = state.range(1) != 0;
  double added = 0, agents = 0;
  for (auto _ : state) {
    int before = 0, after = 0;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)threadsByName(&before);
    std::vector<std::string> ids;
    for (int i = 0; i < state.range(0); ++i) {
      ids.push_back(WatchingShare("threads" + std::to_string(round) + "-" + std::to_string(i), 5));
    }
    round++;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto names = threadsByName(&after);
    added = after - before;
    agents = names["agent"];
    std::string line;
    for (const auto& [name, n] : names) line += (line.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    std::fprintf(stderr, "  %d shares: %s\n", static_cast<int>(state.range(0)), line.c_str());
    for (const auto& id : ids) {
      if (Sessions().Terminate(base::Context::Background(), Only(id), "")) std::abort();
    }
  }
  state.counters["threads_added"] = added;
  state.counters["host_threads_added"] = added - agents;
  gServeOnLoop = true;
}
BENCHMARK(BM_SessionIdleThreads_Ours)->Args({20, 0})->Args({20, 1})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
