// Large bodies through the product's engine pipe beside the VM's own engine socket, in the same
// run: uploads (an image load, a build's context, an archive into a container) and downloads (an
// image save, an archive out of a container, a container's log) of --transfer_mib MiB (1024
// unless given). Each figure is one whole exchange; the engine's socket is the floor, and the
// goal is the pipe at 0.8 of its speed or better. Where the time goes: the same exchanges also
// enter at the guest proxy's socket in the VM (the VM's proxy and the engine, without corehost,
// its proxy and the link), and the CPU time each process's threads spent in an exchange is
// reported by thread name (corehost's proxy connections and request writers, the link's
// multiplexer, the VM's init with its forwarder and proxy, the engine). The short requests'
// latencies (p50, p99) and an attach stream's speed are measured at every entry point too, each
// adding one layer: together they are the pipe's cost per layer.
#include <benchmark/benchmark.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"
#include "bench/bench_product.h"
#include "bench/bench_stats.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;

// Set by --transfer_mib.
size_t& TransferMiB() {
  static size_t mib = 1024;
  return mib;
}
size_t TransferBytes() { return TransferMiB() << 20; }

// Where an exchange enters, from the engine outwards: the engine's socket in the VM, the guest
// proxy's socket beside it, the host's raw forward of that socket (the host pipe, the link's
// multiplexer and the VM's forwarder, no proxy of corehost's), and the engine pipe.
enum class Side { kEngine, kGuestProxy, kRawForward, kPipe };

const char* NameOf(Side side) {
  switch (side) {
    case Side::kEngine: return "engine";
    case Side::kGuestProxy: return "guest_proxy";
    case Side::kRawForward: return "raw_forward";
    case Side::kPipe: return "pipe";
  }
  return "";
}

struct World {
  std::unique_ptr<Product> product;
  std::string pipe, guest, engine, forward;
  pid_t enginePid = -1, initPid = -1, backendPid = -1;
  std::string dir;
  std::string error;
};

std::string Stat(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "";
}

// One exchange on a fresh connection: the head, then the body from `file` (if any); the answer
// is read to the end and dropped. Its status line, or what went wrong.
std::string Exchange(const std::string& socket, const std::string& head, const std::string& file, size_t* got) {
  int fd = DialUnix(socket);
  if (fd < 0) return "no connection to " + socket;
  std::string status;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) status = "head not sent";
  if (status.empty() && !file.empty()) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t off = 0;
    struct stat st{};
    ::fstat(in, &st);
    while (off < st.st_size) {
      if (::sendfile(fd, in, &off, static_cast<size_t>(st.st_size - off)) <= 0) {
        status = "body not sent";
        break;
      }
    }
    ::close(in);
  }
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  std::string start;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (start.size() < 200) start.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 200));
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got) *got = total;
  if (!status.empty()) return status;
  return start.substr(0, start.find("\r\n"));
}

std::string Head(const std::string& method, const std::string& target, const std::string& file,
                 const std::string& type = "application/x-tar") {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n";
  if (!file.empty()) h += "Content-Type: " + type + "\r\nContent-Length: " + Stat(file) + "\r\n";
  return h + "\r\n";
}

// The VM's processes of this run's product: the engine service, and the VM's init that serves
// the guest proxy (the engine's nearest ancestor called init).
void FindVM(World& w) {
  const ProcessTable all = Processes();
  for (const auto& [pid, pc] : all)
    if (pc.first == w.product->Pid()) w.backendPid = pid;
  w.enginePid = EngineService(all, w.product->Pid());
  for (pid_t p = w.enginePid; p > 1 && all.contains(p); p = all.at(p).first) {
    if (all.at(p).second == "init") {
      w.initPid = p;
      break;
    }
  }
}

// The engine's own client on its own socket; the first failure stays the world's error.
void Run(World& w, const std::vector<std::string>& args) {
  if (!w.error.empty()) return;
  std::vector<std::string> a = {"--url", "unix://" + w.engine};
  a.insert(a.end(), args.begin(), args.end());
  base::Command c("podman", a);
  if (auto [out, err] = c.Output(); err) w.error = "podman " + base::Join(args, " ") + ": " + err.Message() + " " + out;
}

bool worldMade = false;

// Made at the first figure; at exit its product's distribution goes with it.
World& W() {
  static std::unique_ptr<World> w = [] {
    worldMade = true;
    auto w = std::make_unique<World>();
    // NORVAK_COREHOST_BASELINE names another build's corehost to measure in this one's place:
    // runs of the two, one after the other, compare a change under the same load.
    Build build;
    if (const char* baseline = std::getenv("NORVAK_COREHOST_BASELINE"); baseline && *baseline) build.corehost = baseline;
    w->product = std::make_unique<Product>("/var/tmp/norvak-transfer-bench-", "", build);
    w->pipe = w->product->StartForPipe();
    if (w->pipe.empty()) {
      w->error = "the product did not start";
      return w;
    }
    w->forward = w->product->Dir() + "/pipes/norvak_engine_linux";
    FindVM(*w);
    if (w->enginePid < 0) {
      w->error = "no engine service in the VM";
      return w;
    }
    const std::string root = "/proc/" + std::to_string(w->enginePid) + "/root";
    w->engine = root + "/run/norvak.raw.sock";
    w->guest = root + "/run/guest-services/norvak.proxy.sock";
    w->dir = w->product->Dir() + "/transfer";
    const std::string d = w->dir;
    fs::create_directories(d + "/rootfs/bin");
    fs::create_directories(d + "/rootfs/tmp");
    fs::create_directories(d + "/context");
    fs::copy_file(*base::LookPath("busybox"), d + "/rootfs/bin/busybox");
    for (const char* tool : {"sh", "sleep", "yes", "head", "tr", "cat"}) fs::create_symlink("busybox", d + "/rootfs/bin/" + tool);
    const std::string size = std::to_string(TransferBytes());
    auto sh = [&](const std::string& script) {
      if (!w->error.empty()) return;
      base::Command c("sh", {"-c", script});
      if (c.Run()) w->error = "preparing: " + script;
    };
    sh("tar -C " + d + "/rootfs -cf " + d + "/busybox.tar .");
    Run(*w, {"import", "--change", "CMD [\"/bin/sh\"]", d + "/busybox.tar", "localhost/busybox:latest"});
    sh("head -c " + size + " /dev/urandom > " + d + "/context/big && tar -C " + d + "/context -cf " + d +
       "/big.tar big && printf 'FROM localhost/busybox:latest\\nLABEL transfer=bench\\n' > " + d +
       "/context/Containerfile && tar -C " + d + "/context -cf " + d + "/context.tar Containerfile big && rm " + d +
       "/context/big");
    // An image of the size, saved once as the load's body.
    Run(*w, {"import", d + "/big.tar", "localhost/big:latest"});
    Run(*w, {"save", "-o", d + "/image.tar", "localhost/big:latest"});
    Run(*w, {"run", "-d", "--name", "transfer-box", "--network", "none", "localhost/busybox:latest", "sleep", "1000000"});
    const std::string put = "/v1.41/containers/transfer-box/archive?path=/tmp";
    if (std::string st = Exchange(w->engine, Head("PUT", put, d + "/big.tar"), d + "/big.tar", nullptr); !st.starts_with("HTTP/1.1 200"))
      w->error = "the archive to download: " + st;
    // A log of the size, in long lines.
    Run(*w, {"run", "--name", "transfer-log", "--network", "none", "localhost/busybox:latest", "sh", "-c",
             "yes " + std::string(8000, 'x') + " | head -c " + size});
    return w;
  }();
  return *w;
}

struct Transfer {
  std::string method, target, file;
};

Transfer TransferOf(const std::string& kind) {
  const std::string d = W().dir;
  if (kind == "load") return {"POST", "/v1.41/images/load?quiet=1", d + "/image.tar"};
  if (kind == "build") return {"POST", "/v1.41/build?t=localhost/transfer-build&q=1&rm=1", d + "/context.tar"};
  if (kind == "archive_put") return {"PUT", "/v1.41/containers/transfer-box/archive?path=/tmp", d + "/big.tar"};
  if (kind == "save") return {"GET", "/v1.41/images/get?names=localhost/big:latest", ""};
  if (kind == "archive_get") return {"GET", "/v1.41/containers/transfer-box/archive?path=/tmp/big", ""};
  return {"GET", "/v1.41/containers/transfer-log/logs?stdout=1", ""};
}

double ProcessCPU(pid_t pid);

// The CPU seconds each live thread of a process has spent so far, by thread id, with the name
// it carries now; and the whole process's, which counts the threads that have ended too.
struct ThreadTimes {
  std::map<std::string, std::pair<std::string, double>> threads;
  double process = 0;
};
ThreadTimes ThreadCPU(pid_t pid) {
  ThreadTimes out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string stat = e2e::readFile(t.path() / "stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> f = base::Split(stat.substr(close + 2), " ");
    if (f.size() < 13) continue;
    out.threads[t.path().filename()] = {name, (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK))};
  }
  out.process = ProcessCPU(pid);
  return out;
}

// The CPU time per thread name in an exchange, largest first, as one line, from snapshots taken
// through it: each span's time goes to the name the thread carries at the span's end. A worker of
// a pool takes the name of each job it runs, so over the whole exchange the name it has at the
// end would get all it did (a log reader's short callback at the end took a proxy's whole time).
// Threads that ended in the exchange count as "ended threads" (the process's time less the live
// threads').
std::string CPUOf(const std::string& label, const std::vector<ThreadTimes>& snaps, double* total) {
  std::map<std::string, double> byName;
  double live = 0;
  for (size_t i = 1; i < snaps.size(); i++) {
    for (const auto& [tid, thread] : snaps[i].threads) {
      auto was = snaps[i - 1].threads.find(tid);
      const double d = thread.second - (was == snaps[i - 1].threads.end() ? 0 : was->second.second);
      byName[thread.first] += d;
      live += d;
    }
  }
  *total = snaps.back().process - snaps.front().process;
  if (*total - live > 0) byName["ended threads"] += *total - live;
  std::vector<std::pair<double, std::string>> spent;
  for (const auto& [name, d] : byName) {
    if (d >= 0.01) spent.emplace_back(d, name);
  }
  std::sort(spent.rbegin(), spent.rend());
  std::string line = label + base::Sprintf(" %.2fs:", *total);
  for (const auto& [d, name] : spent) line += base::Sprintf(" %s %.2f", name, d);
  return line;
}

// Snapshots of the processes' threads every clock tick while it lives, and once more at its end.
class CPUSampler {
 public:
  explicit CPUSampler(std::vector<pid_t> pids) : pids_(std::move(pids)), snaps_(pids_.size()) {
    Take();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Take();
      }
    });
  }
  // The snapshots of each process, the last taken now.
  std::vector<std::vector<ThreadTimes>> Finish() {
    stop_ = true;
    thread_.join();
    Take();
    return std::move(snaps_);
  }

 private:
  void Take() {
    for (size_t i = 0; i < pids_.size(); i++) snaps_[i].push_back(ThreadCPU(pids_[i]));
  }
  std::vector<pid_t> pids_;
  std::vector<std::vector<ThreadTimes>> snaps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string SocketOf(const World& w, Side side) {
  switch (side) {
    case Side::kEngine: return w.engine;
    case Side::kGuestProxy: return w.guest;
    case Side::kRawForward: return w.forward;
    case Side::kPipe: return w.pipe;
  }
  return "";
}

void BM_Transfer(benchmark::State& state, const std::string& kind, Side side) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const Transfer t = TransferOf(kind);
  const std::string socket = SocketOf(w, side);
  size_t moved = 0;
  std::string cpu;
  double corehost = 0, init = 0, engine = 0;
  for (auto _ : state) {
    CPUSampler sampler({w.backendPid, w.initPid, w.enginePid});
    size_t got = 0;
    std::string status = Exchange(socket, Head(t.method, t.target, t.file), t.file, &got);
    const auto snaps = sampler.Finish();
    if (!status.starts_with("HTTP/1.1 200")) return state.SkipWithError((kind + ": " + status).c_str());
    moved = t.file.empty() ? got : std::stoull(Stat(t.file));
    cpu = CPUOf("corehost", snaps[0], &corehost) + "; VM init" + CPUOf("", snaps[1], &init) + "; engine" +
          CPUOf("", snaps[2], &engine);
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved * state.iterations()));
  state.counters["corehost_cpu_s"] = corehost;
  state.counters["vminit_cpu_s"] = init;
  state.counters["engine_cpu_s"] = engine;
  std::fprintf(stderr, "%s via %s: %s\n", kind.c_str(), NameOf(side), cpu.c_str());
}

// The CPU seconds a process has spent so far, all its threads together (those that have
// ended too, which a sum over the live ones would miss).
double ProcessCPU(pid_t pid) {
  std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f = base::Split(stat.substr(close + 2), " ");
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One short request per iteration on a fresh connection, as most of the engine's clients make
// them; the time of each, from the dial to the answer's end, gives p50 and p99 as counters.
void BM_Latency(benchmark::State& state, const std::string& target, Side side) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string socket = SocketOf(w, side);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
  std::vector<double> us;
  char buf[64 << 10];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fd = DialUnix(socket);
    if (fd < 0) return state.SkipWithError(("no connection to " + socket).c_str());
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    bool first = true;
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0; first = false) {
      if (first && !std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) ok = false;
    }
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok || first) return state.SkipWithError((target + ": no answer of 200").c_str());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// One short request after another on a single connection, as a client that keeps its
// connection does: beside BM_Latency, what each layer costs per request once the connection
// (and, through the link, its channel) is made. Each answer is read to its end by its
// Content-Length or its last chunk.
void BM_KeptLatency(benchmark::State& state, const std::string& target, Side side) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string socket = SocketOf(w, side);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: d\r\n\r\n";
  int fd = DialUnix(socket);
  if (fd < 0) return state.SkipWithError(("no connection to " + socket).c_str());
  std::vector<double> us;
  std::string in;
  char buf[64 << 10];
  // Where a request's work is spent beside where its time goes: corehost's CPU per request
  // (the figure of the pipe's own layers; about nothing for the VM's sockets).
  // The service process beside it: it copies the backend's output, and so every VM log line
  // the backend writes, into its own log.
  const double cpu0 = ProcessCPU(w.backendPid), serviceCpu0 = ProcessCPU(w.product->Pid());
  // The answer's end in `in`, or npos while it is not whole.
  auto answerEnd = [&in]() -> size_t {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return std::string::npos;
    const std::string lower = base::ToLower(in.substr(0, head));
    if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      const size_t end = head + 4 + std::stoul(lower.substr(cl + 17));
      return in.size() >= end ? end : std::string::npos;
    }
    const size_t last = in.find("\r\n0\r\n\r\n", head);
    return last == std::string::npos ? std::string::npos : last + 7;
  };
  bool ok = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    size_t end = std::string::npos;
    while (ok && (end = answerEnd()) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) ok = false;
      else in.append(buf, static_cast<size_t>(n));
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok || !in.starts_with("HTTP/1.1 200")) {
      ok = false;
      break;
    }
    in.erase(0, end);
  }
  const double cpu = ProcessCPU(w.backendPid) - cpu0, serviceCpu = ProcessCPU(w.product->Pid()) - serviceCpu0;
  ::close(fd);
  if (!ok) return state.SkipWithError((target + ": no answer of 200 on the kept connection").c_str());
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["corehost_cpu_us"] = us.empty() ? 0 : cpu * 1e6 / static_cast<double>(us.size());
  state.counters["service_cpu_us"] = us.empty() ? 0 : serviceCpu * 1e6 / static_cast<double>(us.size());
}

// An attach stream: a container's output read through an upgraded connection as it comes. The
// container is made and attached to outside the timed part; the time runs from its start to the
// stream's end.
void BM_Attach(benchmark::State& state, Side side) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const size_t bytes = std::min<size_t>(TransferBytes(), 256 << 20);
  size_t moved = 0;
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "transfer-attach";
    base::Command rm("podman", {"--url", "unix://" + w.engine, "rm", "-f", name});
    rm.Output().IgnoreError();  // none yet, at the first iteration
    Run(w, {"create", "--name", name, "--network", "none", "localhost/busybox:latest", "sh", "-c",
            "yes " + std::string(8000, 'x') + " | head -c " + std::to_string(bytes)});
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    int fd = DialUnix(SocketOf(w, side));
    if (fd < 0) return state.SkipWithError("no connection");
    const std::string req = "POST /v1.41/containers/" + name +
                            "/attach?stream=1&stdout=1 HTTP/1.1\r\nHost: d\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      ::close(fd);
      return state.SkipWithError(("attach: " + head.substr(0, head.find("\r\n"))).c_str());
    }
    state.ResumeTiming();
    size_t got = head.size() - head.find("\r\n\r\n") - 4;
    if (std::string st = Exchange(w.engine, Head("POST", "/v1.41/containers/" + name + "/start", ""), "", nullptr);
        !st.starts_with("HTTP/1.1 204")) {
      ::close(fd);
      return state.SkipWithError(("start: " + st).c_str());
    }
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    moved += got;
  }
  // The stream's frames carry an 8-byte head each: what came is more than the output.
  if (moved < bytes * state.iterations()) return state.SkipWithError("short attach stream");
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

void Register() {
  constexpr Side kSides[] = {Side::kEngine, Side::kGuestProxy, Side::kRawForward, Side::kPipe};
  for (std::string kind : {"load", "build", "archive_put", "save", "archive_get", "logs"}) {
    for (Side side : kSides) {
      benchmark::RegisterBenchmark(("BM_Transfer/" + kind + "/" + NameOf(side)).c_str(),
                                   [kind, side](benchmark::State& s) { BM_Transfer(s, kind, side); })
          ->Apply(MinMedianMax<3>)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The per-layer cost of short requests: each entry point adds one layer to the one before.
  for (auto [name, target, n] : {std::tuple{"ping", "/_ping", 2000}, {"containers", "/v1.41/containers/json?all=1", 500}}) {
    for (Side side : kSides) {
      benchmark::RegisterBenchmark((std::string("BM_Latency/") + name + "/" + NameOf(side)).c_str(),
                                   [target = std::string(target), side](benchmark::State& s) { BM_Latency(s, target, side); })
          ->Apply(MinMedianMax<5>)
          ->Iterations(n)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (Side side : kSides) {
    benchmark::RegisterBenchmark((std::string("BM_KeptLatency/ping/") + NameOf(side)).c_str(),
                                 [side](benchmark::State& s) { BM_KeptLatency(s, "/_ping", side); })
        ->Apply(MinMedianMax<5>)
        ->Iterations(2000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (Side side : kSides) {
    benchmark::RegisterBenchmark((std::string("BM_Attach/") + NameOf(side)).c_str(),
                                 [side](benchmark::State& s) { BM_Attach(s, side); })
        ->Apply(MinMedianMax<3>)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  // --transfer_mib=N: the size of each body.
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    std::string_view a(argv[i]);
    if (a.starts_with("--transfer_mib=")) {
      norvak::bench::TransferMiB() = std::stoul(std::string(a.substr(15)));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  norvak::bench::Register();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  if (norvak::bench::worldMade && norvak::bench::W().product) norvak::bench::W().product->Stop();
  benchmark::Shutdown();
  return 0;
}
