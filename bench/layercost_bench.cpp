// What each layer of the running product adds to what a user waits for, in one run of the product
// as make run starts it (binds through the file server): every path is entered at each of its
// layers, from the innermost outwards, so that a row's time less the row it builds on is what the
// layers between them cost, beside the floor of the same run.
//
// - The engine pipe, a "/_ping" and a "/containers/json" on a fresh connection each: the
//   engine's own socket in the VM (the floor), the guest proxy's socket beside it, and two ways
//   from the host to the guest proxy side by side: the host's raw forward of its socket (a host
//   pipe, corehost's VM-service forwarder, the link's multiplexer and the VM's forwarder) and the
//   engine pipe (a host pipe, corehost's engine proxy, the multiplexer and the VM's forwarder).
// - A published port, a small GET on one kept connection, on 16 and 64 kept connections at once
//   (each sending its next GET once the answer to the one before has come), and on a new
//   connection per GET: the same server on the host's loopback (the floor), the container's own
//   port, the port the engine publishes in the VM, and the host's published port.
// - A bind through the file server, a 1 MiB write and a 4 KiB create (create, write, close):
//   the host's own folder (the floor) and the container's own file system in the VM (the VM's
//   floor), the file server called over its host socket (gRPC and the server), the same calls
//   over the VM's forwarded socket, which the VM's client dials (the link's multiplexer and the
//   forwarders on top), and the container's bind (the FUSE requests and the VM's client on top;
//   the two cannot be told apart through the product); the bind's create again while another
//   file there is written a MiB at a time. The file-server rows say which of the product's
//   threads ran how often for a create, threads that ended meanwhile included.
//
// At the end the table of every row: p50 min/median/max over the repetitions, p99's median,
// what the row adds to the row it builds on, and its ratio to the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "bench/bench_product.h"
#include "bench/bench_stats.h"
#include "common/pkg/grpcengine/grpcengine.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/hvsock/hvsock.h"
#include "tests/free_port.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPage = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
constexpr size_t kMiB = 1 << 20;

struct World {
  std::unique_ptr<Product> product;
  std::string engine, guest, forward, pipe;  // the engine pipe's entry points, innermost first
  pid_t enginePid = -1, webPid = -1;
  std::unique_ptr<base::Command> floor;  // the web server on the host's loopback
  int port = 0, floorPort = 0;  // the published port (the same number on the host and in the VM), the floor's
  std::string hostFiles, vmFiles;  // the file server's sockets, on the host and forwarded in the VM
  std::string work;                // the bound folder on the host
  std::string error;
};

// Runs fn on a thread of its own that has joined the network namespace netns ("" for the host's
// own); false when it could not join. Sockets made there stay in it after.
bool InNamespace(const std::string& netns, const std::function<void()>& fn) {
  bool joined = true;
  std::thread([&] {
    if (!netns.empty()) {
      int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) ::close(ns);
      if (!joined) return;
    }
    fn();
  }).join();
  return joined;
}

// Connects a TCP socket to 127.0.0.1:port without delaying small sends; false (the socket
// closed) when that fails.
bool ConnectTCP(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// A TCP connection to 127.0.0.1:port of a network namespace ("" for the host's own), or -1.
int DialTCP(const std::string& netns, int port) {
  int fd = -1;
  InNamespace(netns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ConnectTCP(fd, port)) fd = -1;
  });
  return fd;
}

// One request on a fresh connection to a Unix socket, the answer read to its end: its status
// line and body, or what went wrong in place of the status.
std::pair<std::string, std::string> Call(const std::string& socket, const std::string& method, const std::string& target,
                                         const std::string& json = "") {
  int fd = DialUnix(socket);
  if (fd < 0) return {"no connection to " + socket, ""};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n";
  if (!json.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
  req += "\r\n" + json;
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t body = got.find("\r\n\r\n");
  return {got.substr(0, got.find("\r\n")), body == std::string::npos ? "" : got.substr(body + 4)};
}

// The first failure stays the world's error.
void Must(World& w, bool ok, const std::string& what) {
  if (w.error.empty() && !ok) w.error = what;
}

void Sh(World& w, const std::string& script) {
  if (!w.error.empty()) return;
  base::Command c("sh", {"-c", script});
  auto [out, err] = c.Output();
  Must(w, !err, script + ": " + out);
}

// The web server's process in the container (the one that listens, not a connection's), found
// below corehost; -1 until it runs.
pid_t FindWeb(const World& w) {
  const ProcessTable all = Processes();
  for (const auto& [pid, pc] : all)
    if (pc.second == "keepalive_http" && Below(all, pid, w.product->Pid()) &&
        (!all.contains(pc.first) || all.at(pc.first).second != "keepalive_http"))
      return pid;
  return -1;
}

bool worldMade = false;

World& W() {
  static std::unique_ptr<World> w = [] {
    worldMade = true;
    auto w = std::make_unique<World>();
    w->product = std::make_unique<Product>(
        "/var/tmp/norvak-layercost-bench-",
        R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me"]})");
    w->work = w->product->Drives() + "/c/Users/me/work";
    fs::create_directories(w->work);
    w->pipe = w->product->StartForPipe();
    if (w->pipe.empty()) {
      w->error = "the product did not start";
      return w;
    }
    w->forward = w->product->Dir() + "/pipes/norvak_engine_linux";
    w->enginePid = EngineService(Processes(), w->product->Pid());
    if (w->enginePid < 0) {
      w->error = "no engine service in the VM";
      return w;
    }
    const std::string vmRoot = "/proc/" + std::to_string(w->enginePid) + "/root";
    w->engine = vmRoot + "/run/norvak.raw.sock";
    w->guest = vmRoot + "/run/guest-services/norvak.proxy.sock";
    w->vmFiles = vmRoot + "/run/host-services/filesystem.sock";
    w->hostFiles = w->product->Dir() + "/pipes/hvsock/" + hvsock::PortGUID(4099).String();

    // An image of busybox and the web server, imported on the engine's own socket.
    const std::string d = w->product->Dir() + "/layercost";
    fs::create_directories(d + "/rootfs/bin");
    fs::create_directories(d + "/rootfs/tmp");
    fs::copy_file(*base::LookPath("busybox"), d + "/rootfs/bin/busybox");
    fs::create_symlink("busybox", d + "/rootfs/bin/sh");
    fs::copy_file(NORVAK_KEEPALIVE_HTTP_PATH, d + "/rootfs/bin/keepalive_http");
    Sh(*w, "tar -C " + d + "/rootfs -cf " + d + "/web.tar . && podman --url unix://" + w->engine + " import --change " +
               "'CMD [\"/bin/keepalive_http\", \"80\"]' " + d + "/web.tar localhost/layercost:latest");
    // The container, made and started through the engine pipe as a client does: its port
    // published on the host's loopback, the user's folder bound into it.
    w->port = e2e::freePort();
    const std::string create =
        base::Sprintf(R"({"Image": "localhost/layercost:latest", "ExposedPorts": {"80/tcp": {}}, "HostConfig": {)"
                      R"("PortBindings": {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "%d"}]},)"
                      R"("Binds": ["C:\\Users\\me\\work:/work"]}})",
                      w->port);
    if (w->error.empty()) {
      auto [st, body] = Call(w->pipe, "POST", "/v1.41/containers/create?name=layercost-web", create);
      Must(*w, st.starts_with("HTTP/1.1 201"), "create: " + st + " " + body);
    }
    if (w->error.empty()) {
      auto [st, body] = Call(w->pipe, "POST", "/v1.41/containers/layercost-web/start");
      Must(*w, st.starts_with("HTTP/1.1 204"), "start: " + st + " " + body);
    }
    for (int i = 0; i < 300 && w->error.empty() && (w->webPid = FindWeb(*w)) < 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Must(*w, w->webPid > 0, "no web server in the container");
    // The same server on the host's loopback, the floor of the published port.
    w->floorPort = e2e::freePort();
    w->floor = std::make_unique<base::Command>(NORVAK_KEEPALIVE_HTTP_PATH, std::vector<std::string>{std::to_string(w->floorPort)});
    Must(*w, !w->floor->Start(), "the floor's web server did not start");
    // Until the host has published its port and the floor listens.
    for (int i = 0; i < 500 && w->error.empty(); i++) {
      int a = DialTCP("", w->port), b = DialTCP("", w->floorPort);
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      if (a >= 0 && b >= 0) break;
      if (i == 499) w->error = "the published port or the floor does not answer";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return w;
  }();
  return *w;
}

// Per row, each repetition's p50 and p99 in microseconds (and requests per second where several
// clients run at once); the rows in the order they ran.
struct Row {
  std::string name, layer, base;  // base: the row this one adds to; empty for the floor
  std::vector<double> p50, p99, rate;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}
// A row's layers and the row of the same path they add to (-1: the floor).
struct Layer {
  const char* text;
  int base;
};

Row& RowOf(const std::string& group, const char* const* sides, int side, const Layer& layer) {
  const std::string name = group + "/" + sides[side];
  for (Row& r : Rows())
    if (r.name == name) return r;
  return Rows().emplace_back(Row{name, layer.text, layer.base < 0 ? "" : group + "/" + sides[layer.base], {}, {}, {}});
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// A repetition's latencies (µs) as counters and in the table.
void Record(benchmark::State& state, Row& row, const std::vector<double>& us) {
  const double p50 = Quantile(us, 0.5), p99 = Quantile(us, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  row.p50.push_back(p50);
  row.p99.push_back(p99);
}

// Runs one timed operation per iteration (µs each) and reports p50 and p99 as counters and to
// the table. `op` answers false on a failure, with its reason in `why`.
void Measure(benchmark::State& state, Row& row, const std::function<bool(std::string& why)>& op) {
  const std::string& name = row.name;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations));
  std::string why;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!op(why)) return state.SkipWithError((name + ": " + why).c_str());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Record(state, row, us);
}

// --- The engine pipe ---

void BM_Engine(benchmark::State& state, const std::string& group, const std::string& target, int side,
               const Layer& layer) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string socket = side == 0 ? w.engine : side == 1 ? w.guest : side == 2 ? w.forward : w.pipe;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
  static const char* kSide[] = {"engine", "guest_proxy", "raw_forward", "pipe"};
  Measure(state, RowOf(group, kSide, side, layer), [&](std::string& why) {
    int fd = DialUnix(socket);
    if (fd < 0) return why = "no connection to " + socket, false;
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    char buf[64 << 10];
    bool first = true;
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0; first = false)
      if (first && !std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) ok = false;
    ::close(fd);
    if (!ok || first) why = "no answer of 200";
    return ok && !first;
  });
}

// --- A published port ---

const char* kPortSide[] = {"loopback", "container", "vm", "host"};

// The network namespace and port of a side.
std::pair<std::string, int> PortOf(const World& w, int side) {
  if (side == 1) return {"/proc/" + std::to_string(w.webPid) + "/ns/net", 80};
  if (side == 2) return {"/proc/" + std::to_string(w.enginePid) + "/ns/net", w.port};
  return {"", side == 0 ? w.floorPort : w.port};
}

// One GET on a connection and its whole answer.
bool Get(int fd, std::string& why) {
  static const std::string req = "GET / HTTP/1.1\r\nHost: d\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return why = "not sent", false;
  char buf[4096];
  size_t got = 0;
  while (got < kPage.size()) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) return why = "the connection ended", false;
    got += static_cast<size_t>(n);
  }
  if (std::string_view(buf, got) != kPage) return why = "an answer not the page: " + std::string(buf, got), false;
  return true;
}

// The CPU time, the time spent runnable but waiting for a CPU, and the times scheduled in of each
// live thread of corehost and the processes below it (the VM's among them), by thread id, from the
// tasks' schedstat: nanoseconds, not ticks. The wait says how much of a request's time a loaded
// machine adds at each hand-off.
struct TaskTimes {
  std::string label;  // "process/thread"
  double cpuNs = 0, waitNs = 0, slices = 0;
};
std::map<std::string, TaskTimes> ProductTasks(pid_t top) {
  std::map<std::string, TaskTimes> out;
  const ProcessTable all = Processes();
  for (const auto& [pid, pc] : all) {
    if (pid != top && !Below(all, pid, top)) continue;
    std::error_code ec;
    double live = 0;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string name = e2e::readFile(t.path() / "comm");
      if (!name.empty()) name.pop_back();
      TaskTimes& task = out[std::to_string(pid) + "/" + t.path().filename().string()];
      task.label = pc.second + "/" + name;
      std::sscanf(e2e::readFile(t.path() / "schedstat").c_str(), "%lf %lf %lf", &task.cpuNs, &task.waitNs, &task.slices);
      live += task.cpuNs;
    }
    // What threads that have ended spent: the process's own count holds them, in clock ticks.
    const std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    double utime = 0, stime = 0;
    if (size_t paren = stat.rfind(')'); paren != std::string::npos &&
        std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lf %lf", &utime, &stime) == 2) {
      TaskTimes& ended = out[std::to_string(pid) + "/ended"];
      ended.label = pc.second + "/(ended threads)";
      ended.cpuNs = std::max(0.0, (utime + stime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK)) - live);
    }
  }
  return out;
}

// Per request, what the product's threads spent between two snapshots, by process and thread
// name, largest first: CPU µs, µs waiting for a CPU, and times scheduled in.
std::string SpentPerRequest(const std::map<std::string, TaskTimes>& before, const std::map<std::string, TaskTimes>& after,
                            double requests) {
  std::map<std::string, std::tuple<double, double, double>> byLabel;
  double cpu = 0, wait = 0, slices = 0;
  for (const auto& [id, t] : after) {
    auto was = before.find(id);
    const double c = t.cpuNs - (was == before.end() ? 0 : was->second.cpuNs);
    const double q = t.waitNs - (was == before.end() ? 0 : was->second.waitNs);
    const double n = t.slices - (was == before.end() ? 0 : was->second.slices);
    auto& [lc, lq, ln] = byLabel[t.label];
    lc += c, lq += q, ln += n;
    cpu += c, wait += q, slices += n;
  }
  std::vector<std::tuple<double, double, double, std::string>> spent;
  for (const auto& [label, cqn] : byLabel) spent.emplace_back(std::get<0>(cqn), std::get<1>(cqn), std::get<2>(cqn), label);
  std::sort(spent.rbegin(), spent.rend());
  std::string line = base::Sprintf("%.1f µs CPU, %.1f µs waiting for a CPU, %.1f switches in all:", cpu / 1e3 / requests,
                                   wait / 1e3 / requests, slices / requests);
  for (size_t i = 0; i < spent.size() && i < 16; i++) {
    const auto& [c, q, n, label] = spent[i];
    if (c / 1e3 / requests < 0.5 && n / requests < 0.05) break;
    line += base::Sprintf(" %s %.1f/%.1f µs %.1f;", label, c / 1e3 / requests, q / 1e3 / requests, n / requests);
  }
  return line;
}

// Per host row, where the product's time went (the last repetition's).
std::map<std::string, std::string>& Spent() {
  static std::map<std::string, std::string> spent;
  return spent;
}

// Clients on kept connections at once, each sending its next GET once its answer has come; one
// iteration per repetition, every client's latencies in its row and the requests per second.
void BM_PortKept(benchmark::State& state, int clients, int side, const Layer& layer) {
  constexpr int kRequests = 1000;
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const auto [netns, port] = PortOf(w, side);
  std::vector<int> fds;
  for (int c = 0; c < clients; c++) {
    fds.push_back(DialTCP(netns, port));
    if (fds.back() < 0) {
      for (int fd : fds) ::close(fd);
      return state.SkipWithError((std::string("no connection at the ") + kPortSide[side] + " side").c_str());
    }
  }
  Row& row = RowOf("kept" + std::to_string(clients), kPortSide, side, layer);
  std::vector<double> all;
  std::string failure;
  for (auto _ : state) {
    std::vector<std::vector<double>> us(static_cast<size_t>(clients));
    std::vector<std::string> why(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto tasks = ProductTasks(w.product->Pid());
    const auto start = Clock::now();
    for (int c = 0; c < clients; c++) {
      threads.emplace_back([&, c] {
        us[c].reserve(kRequests);
        for (int i = 0; i < kRequests; i++) {
          const auto t0 = Clock::now();
          if (!Get(fds[c], why[c])) return;
          us[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Spent()[row.name] = SpentPerRequest(tasks, ProductTasks(w.product->Pid()), double(clients) * kRequests);
    for (int c = 0; c < clients; c++) {
      if (!why[c].empty() && failure.empty()) failure = why[c];
      all.insert(all.end(), us[c].begin(), us[c].end());
    }
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    row.rate.push_back(static_cast<double>(all.size()) / seconds);
  }
  for (int fd : fds) ::close(fd);
  if (!failure.empty()) return state.SkipWithError((row.name + ": " + failure).c_str());
  Record(state, row, all);
}

// A new connection per GET, closed by the client once the answer has come. The sockets are made
// ahead in the side's namespace (a socket stays in the namespace it was made in), so that a
// request costs its connect and not a thread that joins the namespace.
void BM_PortNew(benchmark::State& state, int side, const Layer& layer) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const auto [netns, port] = PortOf(w, side);
  std::vector<int> fds(static_cast<size_t>(state.max_iterations), -1);
  if (!InNamespace(netns, [&] {
        for (int& fd : fds) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      }))
    return state.SkipWithError("no sockets in the side's namespace");
  size_t next = 0;
  const auto tasks = ProductTasks(w.product->Pid());
  Row& row = RowOf("new_conn", kPortSide, side, layer);
  Measure(state, row, [&](std::string& why) {
    const int fd = std::exchange(fds[next++], -1);
    if (!ConnectTCP(fd, port)) return why = std::string("connect: ") + std::strerror(errno), false;
    const bool ok = Get(fd, why);
    ::close(fd);
    return ok;
  });
  Spent()[row.name] = SpentPerRequest(tasks, ProductTasks(w.product->Pid()), static_cast<double>(next));
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Each repetition opens one connection, in the network namespace of its side, and sends every
// request on it.
void BM_Port(benchmark::State& state, int side, const Layer& layer) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const auto [netns, port] = PortOf(w, side);
  const int fd = DialTCP(netns, port);
  if (fd < 0) return state.SkipWithError((std::string("no connection at the ") + kPortSide[side] + " side").c_str());
  const auto tasks = ProductTasks(w.product->Pid());
  Row& row = RowOf("port", kPortSide, side, layer);
  Measure(state, row, [&](std::string& why) { return Get(fd, why); });
  Spent()[row.name] = SpentPerRequest(tasks, ProductTasks(w.product->Pid()), static_cast<double>(state.iterations()));
  ::close(fd);
}

// --- A bind through the file server ---

// The file operations of one row: through the system's calls on a folder, or as the file
// server's calls.
struct Files {
  virtual ~Files() = default;
  virtual bool Write1M(std::string& why) = 0;
  virtual bool Create4K(const std::string& name, std::string& why) = 0;
};

struct Native : Files {
  std::string dir;
  int fd = -1;
  std::string data = std::string(kMiB, 'w');
  explicit Native(std::string d) : dir(std::move(d)) { fd = ::open((dir + "/big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }
  ~Native() override { ::close(fd); }
  bool Write1M(std::string& why) override {
    if (::pwrite(fd, data.data(), kMiB, 0) != static_cast<ssize_t>(kMiB)) return why = "pwrite: " + std::string(std::strerror(errno)), false;
    return true;
  }
  bool Create4K(const std::string& name, std::string& why) override {
    int f = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f < 0) return why = "create " + name + ": " + std::strerror(errno), false;
    bool ok = ::write(f, data.data(), 4096) == 4096;
    return (::close(f) == 0 && ok) || (why = "write " + name, false);
  }
};

struct Served : Files {
  std::unique_ptr<::pb::PathFS::Stub> stub;
  std::string dir, big;
  std::string data = std::string(kMiB, 's');
  // Dialled as the VM's client dials the file server, so that the rows differ only in the way.
  Served(const std::string& socket, std::string d) : dir(std::move(d)) {
    auto channel = grpcfuse::DialGRPC("unix", socket);
    if (channel.ok()) stub = ::pb::PathFS::NewStub(*channel);
  }
  ~Served() override {
    if (!big.empty()) Release(big);
  }
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_wait_for_ready(true);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }
  std::string Create(const std::string& name, std::string& why) {
    if (!stub) return why = "no channel to the file server", "";
    ::pb::CreateRequest req;
    req.set_name(dir + "/" + name);
    req.set_flags(O_RDWR | O_CREAT | O_TRUNC);
    req.set_mode(0644);
    ::pb::CreateResponse resp;
    grpc::Status st = stub->Create(Ctx().get(), req, &resp);
    if (!st.ok() || resp.status().code() != 0)
      why = "Create " + name + ": " + st.error_message() + " " + std::to_string(resp.status().code());
    return why.empty() ? resp.filedescriptor() : "";
  }
  bool Write(const std::string& fd, size_t n, std::string& why) {
    ::pb::WriteRequest req;
    req.set_filedescriptor(fd);
    req.set_data(data.data(), n);
    ::pb::WriteResponse resp;
    grpc::Status st = stub->Write(Ctx().get(), req, &resp);
    if (st.ok() && resp.status().code() == 0 && resp.nbytes() == n) return true;
    return why = "Write: " + st.error_message() + " " + std::to_string(resp.status().code()), false;
  }
  bool Release(const std::string& fd) {
    ::pb::ReleaseRequest req;
    req.set_filedescriptor(fd);
    ::pb::ReleaseResponse resp;
    return stub->Release(Ctx().get(), req, &resp).ok() && resp.status().code() == 0;
  }
  bool Write1M(std::string& why) override {
    if (big.empty() && (big = Create("big", why)).empty()) return false;
    return Write(big, kMiB, why);
  }
  bool Create4K(const std::string& name, std::string& why) override {
    const std::string fd = Create(name, why);
    if (fd.empty() || !Write(fd, 4096, why)) return false;
    return Release(fd) || (why = "Release " + name, false);
  }
};

// side: the host's folder, the container's own file system, the file server over its host
// socket, over the VM's forwarded socket, the container's bind.
std::unique_ptr<Files> FilesOf(const World& w, int side, const std::string& dir) {
  const std::string web = "/proc/" + std::to_string(w.webPid) + "/root";
  const std::string served = "c/Users/me/work/" + dir;
  switch (side) {
    case 0: fs::create_directories(w.work + "/" + dir); return std::make_unique<Native>(w.work + "/" + dir);
    case 1: fs::create_directories(web + "/tmp/" + dir); return std::make_unique<Native>(web + "/tmp/" + dir);
    case 2: fs::create_directories(w.work + "/" + dir); return std::make_unique<Served>(w.hostFiles, served);
    case 3: fs::create_directories(w.work + "/" + dir); return std::make_unique<Served>(w.vmFiles, served);
    default: fs::create_directories(web + "/work/" + dir); return std::make_unique<Native>(web + "/work/" + dir);
  }
}

const char* kFileSide[] = {"host", "vm_overlay", "fileserver", "forwarded", "fuse_bind"};

void BM_Write(benchmark::State& state, int side, const Layer& layer) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  static int round = 0;
  auto files = FilesOf(w, side, std::string("write-") + kFileSide[side] + "-" + std::to_string(round++));
  Measure(state, RowOf("write_1MiB", kFileSide, side, layer), [&](std::string& why) { return files->Write1M(why); });
}

// Every repetition in a folder of its own, so that each starts empty.
void BM_Create(benchmark::State& state, int side, const Layer& layer) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  static int round = 0;
  auto files = FilesOf(w, side, std::string("create-") + kFileSide[side] + "-" + std::to_string(round++));
  int i = 0;
  Row& row = RowOf("create_4KiB", kFileSide, side, layer);
  const auto tasks = ProductTasks(w.product->Pid());
  Measure(state, row, [&](std::string& why) { return files->Create4K("f" + std::to_string(i++), why); });
  // The product's threads: which layer switches how often for a create.
  if (side >= 2) Spent()[row.name] = SpentPerRequest(tasks, ProductTasks(w.product->Pid()), double(i));
}

// The same in the container's bind while another file there is written a MiB at a time
// without a pause: what a small call waits for beside a large one.
void BM_CreateBesideWrites(benchmark::State& state) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  static int round = 0;
  auto files = FilesOf(w, 4, "beside-" + std::to_string(round));
  auto writer = FilesOf(w, 4, "beside-writer-" + std::to_string(round++));
  std::atomic<bool> stop = false;
  std::string failed;
  std::thread writes([&] {
    while (!stop && writer->Write1M(failed)) {
    }
  });
  int i = 0;
  static const char* kSide[] = {"fuse_bind", "fuse_bind_beside_writes"};
  static const Layer kBeside = {"another file of the bind written a MiB at a time meanwhile", 0};
  Measure(state, RowOf("create_4KiB", kSide, 1, kBeside),
          [&](std::string& why) { return files->Create4K("f" + std::to_string(i++), why); });
  stop = true;
  writes.join();
  if (!failed.empty()) state.SkipWithError(("the writer beside: " + failed).c_str());
}

double MedianOf(const std::string& name, bool p99 = false) {
  for (const Row& r : Rows())
    if (r.name == name) return Quantile(p99 ? r.p99 : r.p50, 0.5);
  return 0;
}

void Table() {
  std::fprintf(stderr, "\n%-24s %9s %9s %9s %9s %10s %8s %24s  %s\n", "row (us)", "p50 min", "median", "max", "p99 med",
               "adds p50", "x floor", "req/s min/med/max", "what the row adds to the row it builds on");
  std::string group;
  double floor = 0;
  for (const Row& r : Rows()) {
    if (r.p50.empty()) continue;  // skipped
    const std::string g = r.name.substr(0, r.name.find('/'));
    const double med = Quantile(r.p50, 0.5);
    if (g != group) group = g, floor = med;
    const std::string on = r.base.empty() ? "" : " (on " + r.base.substr(r.base.find('/') + 1) + ")";
    const std::string rate =
        r.rate.empty() ? ""
                       : base::Sprintf("%.0f/%.0f/%.0f", *std::min_element(r.rate.begin(), r.rate.end()),
                                       Quantile(r.rate, 0.5), *std::max_element(r.rate.begin(), r.rate.end()));
    std::fprintf(stderr, "%-24s %9.1f %9.1f %9.1f %9.1f %+10.1f %8.2f %24s  %s%s\n", r.name.c_str(),
                 *std::min_element(r.p50.begin(), r.p50.end()), med, *std::max_element(r.p50.begin(), r.p50.end()),
                 Quantile(r.p99, 0.5), r.base.empty() ? 0 : med - MedianOf(r.base), floor > 0 ? med / floor : 0,
                 rate.c_str(), r.layer.c_str(), on.c_str());
  }
}

// What the product's threads spent per request in each port and file-server row.
void SpentTable() {
  if (!Spent().empty()) std::fprintf(stderr, "\nper request, the product's threads (process/thread: CPU/waiting µs, times scheduled in):\n");
  for (const auto& [name, line] : Spent()) std::fprintf(stderr, "%-24s %s\n", name.c_str(), line.c_str());
}

template <typename F>
void Add(const std::string& name, int iterations, F f) {
  benchmark::RegisterBenchmark(name.c_str(), f)
      ->Apply(MinMedianMax<5>)
      ->Iterations(iterations)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void Register() {
  static const Layer kEngineLayer[] = {
      {"the floor: the engine on its own socket in the VM", -1},
      {"the VM's guest proxy", 0},
      {"a host pipe, corehost's VM-service forwarder, the link's multiplexer and the VM's forwarder", 1},
      {"a host pipe, corehost's engine proxy, the link's multiplexer and the VM's forwarder", 1}};
  for (auto [group, target, n] : {std::tuple{"ping", "/_ping", 2000}, {"containers", "/v1.41/containers/json?all=1", 500}}) {
    for (int side = 0; side < 4; side++)
      Add(std::string("BM_Engine/") + group + "/" + std::to_string(side), n,
          [group = std::string(group), target = std::string(target), side](benchmark::State& s) {
            BM_Engine(s, group, target, side, kEngineLayer[side]);
          });
  }
  static const Layer kPortLayer[] = {{"the floor: the same server on the host's loopback", -1},
                                     {"the container's network namespace", 0},
                                     {"the engine's publishing in the VM", 1},
                                     {"the host's listener, the link and the VM's dial", 2}};
  for (int side = 0; side < 4; side++)
    Add("BM_Port/" + std::to_string(side), 2000, [side](benchmark::State& s) { BM_Port(s, side, kPortLayer[side]); });
  for (int clients : {16, 64}) {
    for (int side = 0; side < 4; side++)
      Add("BM_PortKept/" + std::to_string(clients) + "/" + std::to_string(side), 1,
          [clients, side](benchmark::State& s) { BM_PortKept(s, clients, side, kPortLayer[side]); });
  }
  for (int side = 0; side < 4; side++)
    Add("BM_PortNew/" + std::to_string(side), 500, [side](benchmark::State& s) { BM_PortNew(s, side, kPortLayer[side]); });
  static const Layer kFileLayer[] = {{"the floor: the system call on the host's folder", -1},
                                     {"the VM's floor: the container's own file system", 0},
                                     {"gRPC and the file server, over its host socket", 0},
                                     {"the link's multiplexer and forwarders, over the VM's forwarded socket", 2},
                                     {"the FUSE requests and the VM's client, in the container's bind", 3}};
  for (int side = 0; side < 5; side++)
    Add("BM_Write/" + std::to_string(side), 100, [side](benchmark::State& s) { BM_Write(s, side, kFileLayer[side]); });
  for (int side = 0; side < 5; side++)
    Add("BM_Create/" + std::to_string(side), 200, [side](benchmark::State& s) { BM_Create(s, side, kFileLayer[side]); });
  Add("BM_CreateBesideWrites", 200, BM_CreateBesideWrites);
}

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  norvak::grpcengine::Install();
  norvak::bench::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  norvak::bench::Table();
  norvak::bench::SpentTable();
  if (norvak::bench::worldMade) {
    auto& w = norvak::bench::W();
    if (w.floor && w.floor->Pid() > 0) {
      ::kill(w.floor->Pid(), SIGTERM);
      w.floor->Wait().IgnoreError();  // ended by the signal
    }
    if (w.product) w.product->Stop();
  }
  benchmark::Shutdown();
  return 0;
}
