// Clients that connect and wait cost corehost no thread: the backend pipe and the engine pipe
// park idle connections, and those holding half a head, on the process's event loop, and a ping
// beside a crowd of them is answered at once.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

// The names of the threads of the processes that start with one of prefixes; every thread of
// those processes counted in *all.
std::vector<std::string> threadsNamed(const std::set<pid_t>& pids, const std::vector<std::string>& prefixes,
                                      size_t* all) {
  std::vector<std::string> found;
  std::error_code ec;
  for (pid_t p : pids) {
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++*all;
      std::string name = readFile(it->path().string() + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      for (const auto& prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0) found.push_back(std::to_string(p) + ":" + name);
      }
    }
  }
  return found;
}

// The backend: the monitor's child that runs `run`.
pid_t backendOf(pid_t monitor) {
  // A child is listed under the thread that started it, which need not be the main one.
  const std::string tasks = "/proc/" + std::to_string(monitor) + "/task";
  std::error_code ec;
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    for (const std::string& child : base::Split(readFile(it->path().string() + "/children"), " ")) {
      const pid_t pid = atoi(child.c_str());
      if (pid <= 0) continue;
      const std::string cmdline = readFile("/proc/" + child + "/cmdline");
      if (base::Contains(cmdline, std::string("\0run\0", 5))) return pid;
    }
  }
  return -1;
}

// The processes of a cgroup and of the cgroups under it.
std::set<pid_t> processesIn(const std::string& cgroup) {
  std::set<pid_t> pids;
  for (const std::string& line : base::Split(readFile(cgroup + "/cgroup.procs"), "\n")) {
    if (!line.empty()) pids.insert(atoi(line.c_str()));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(cgroup, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) pids.merge(processesIn(it->path().string()));
  }
  return pids;
}

size_t threadsOf(pid_t pid) {
  size_t n = 0;
  (void)threadsNamed({pid}, {}, &n);
  return n;
}

// A client's connection to a Unix socket, closed with the object; -1 when the connect failed.
struct rawClient {
  int fd = -1;
  explicit rawClient(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~rawClient() {
    if (fd >= 0) ::close(fd);
  }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;
};

// The connections waiting in a listening socket's queue for their accept, as ss reports them.
size_t acceptQueue(const std::string& path) {
  base::Command ss("ss", {"-xlnH", "src", path});
  auto [out, err] = ss.Output();
  std::vector<std::string> fields;
  for (auto f : base::Split(out, " ")) {
    if (!f.empty()) fields.push_back(f);
  }
  return err || fields.size() < 3 ? SIZE_MAX : std::stoul(fields[2]);
}

// One GET on a new connection: whether an answer of 200 came (within 5 s, far more than a
// loaded machine takes), and how long it took.
std::pair<bool, std::chrono::steady_clock::duration> ping(const std::string& path, const std::string& route) {
  const auto start = std::chrono::steady_clock::now();
  rawClient c(path);
  const timeval bound{5, 0};
  if (c.fd >= 0) ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request = "GET " + route + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  bool ok = c.fd >= 0 && ::write(c.fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[64];
  ssize_t n = ok ? ::read(c.fd, buf, sizeof buf) : -1;
  ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
  return {ok, std::chrono::steady_clock::now() - start};
}

// Idle clients, then clients that each send half a head and wait (more of them than the pool has
// workers): neither crowd adds a thread, and pings beside them are answered.
TEST_F(ProductE2ETest, IdleConnectionsAndHalfHeadsToEachPipeAddNoThread) {
  startProduct();
  if (HasFatalFailure()) return;
  const std::string backend = dir_ + "/pipes/norvakBackendApiServer";
  struct pipeCase {
    const char* name;
    std::string path, route;
  };
  const pipeCase pipes[] = {{"backend pipe", backend, "/ping"}, {"engine pipe", socket_, "/_ping"}};
  const pid_t pid = corehost_->Pid();
  for (const auto& p : pipes) ASSERT_TRUE(ping(p.path, p.route).first) << p.name;
  // With the workers that served those pings: the crowd may need no more than they did.
  const size_t before = threadsOf(pid);
  std::vector<std::unique_ptr<rawClient>> idle;
  for (const auto& p : pipes) {
    for (int i = 0; i < 1000; i++) {
      idle.push_back(std::make_unique<rawClient>(p.path));
      ASSERT_GE(idle.back()->fd, 0) << p.name << " refused connection " << i;
    }
  }
  EXPECT_TRUE(await([&] { return threadsOf(pid) <= before; })) << threadsOf(pid) << " threads, " << before
                                                                << " before the idle clients";
  // Idle means taken in: a ping behind a queue of connections not yet accepted waits for them.
  for (const auto& p : pipes) EXPECT_TRUE(await([&] { return acceptQueue(p.path) == 0; })) << p.name;
  // The fastest of three: one ping of a loaded machine (a full test run, a sanitizer build) can
  // lose its processor for longer than that, a server slowed by the crowd is slow for all three.
  for (const auto& p : pipes) {
    auto best = std::chrono::steady_clock::duration::max();
    std::string took;
    for (int i = 0; i < 3 && best >= std::chrono::milliseconds(100); i++) {
      auto [ok, t] = ping(p.path, p.route);
      EXPECT_TRUE(ok) << p.name;
      best = std::min(best, t);
      took += " " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t).count()) + " µs";
    }
    EXPECT_LT(best, std::chrono::milliseconds(100)) << p.name << " answered in" << took;
  }
  idle.clear();

  // Held for less than the pipes' limit on a head's time, which would end them (a client that
  // means harm connects again).
  std::vector<std::unique_ptr<rawClient>> halves;
  for (const auto& p : pipes) {
    const std::string half = "GET " + p.route + " HTTP/1.1\r\nHost: localhost\r\nX-Half: ";
    for (int i = 0; i < 2000; i++) {
      halves.push_back(std::make_unique<rawClient>(p.path));
      ASSERT_GE(halves.back()->fd, 0) << p.name << " refused half head " << i;
      // At the pipe's limit of connections the one waiting longest is closed for the next: a
      // write may find its connection gone.
      (void)::send(halves.back()->fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
  }
  for (const auto& p : pipes) EXPECT_TRUE(await([&] { return acceptQueue(p.path) == 0; })) << p.name;
  for (int round = 0; round < 3; round++) {
    for (const auto& p : pipes) {
      auto [ok, t] = ping(p.path, p.route);
      EXPECT_TRUE(ok) << p.name << " beside 2000 half heads, after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(t).count() << " ms";
    }
  }
  EXPECT_TRUE(await([&] { return threadsOf(pid) <= before; })) << threadsOf(pid) << " threads, " << before
                                                                << " before the half heads";
  halves.clear();
  stopProduct();
}

// gRPC's timers and closures run on each program's event loop: with the engine up and the
// file server, DNS and guest services talking gRPC, neither corehost nor any process of the VM
// holds gRPC's own pool (a thread per processor) or its timer threads.
TEST_F(ProductE2ETest, NoProcessOfTheProductHoldsGRPCsOwnThreads) {
  startProduct();
  if (HasFatalFailure()) return;
  readVM();
  if (HasFatalFailure()) return;
  // A call of the file server as the VM's share mount makes them, answered (a folder not
  // shared: refused) over gRPC.
  EXPECT_EQ(readThroughFileServer("c/not-shared").second, EPERM);
  const std::vector<std::string> grpcs = {"event_engine", "timer_manager"};
  // The VM's processes are those of its cgroups (one hierarchy holds them all).
  std::set<pid_t> vm;
  for (const auto& cgroup : cgroups_) vm.merge(processesIn(cgroup));
  ASSERT_GT(vm.size(), 1u);
  // Idle once the start's workers have ended (a worker idle for 3 s ends).
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const pid_t backend = backendOf(corehost_->Pid());
  ASSERT_GT(backend, 0);
  size_t backendThreads = 0, vmThreads = 0;
  EXPECT_EQ(threadsNamed({backend}, grpcs, &backendThreads), std::vector<std::string>{});
  EXPECT_EQ(threadsNamed(vm, grpcs, &vmThreads), std::vector<std::string>{});
  std::printf("idle threads with the engine up: corehost's backend %zu; the VM's %zu processes %zu\n",
              backendThreads, vm.size(), vmThreads);
  for (pid_t p : vm) {
    std::printf("  %d %s: %zu\n", p, std::string(base::TrimSpace(readFile("/proc/" + std::to_string(p) + "/comm"))).c_str(),
                threadsOf(p));
  }
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
