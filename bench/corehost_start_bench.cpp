// corehost's start: from exec to the first answer of "/ping" on its backend pipe (the whole
// start-up: instance lock, migrations, settings, assembly, the supervised tasks), beside its
// floor, the exec of a server that only answers "/ping" on the same pipe, to its first answer
// (and the exec of a trivial program to its exit), with the share of each step of the start,
// its stop from SIGTERM to its exit, the exec of corehost's PAC evaluator mode to its exit (what
// the start costs before main), and corehost's memory and threads once it has idled for 5 s.
// NORVAK_COREHOST_BASELINE may name another corehost binary (an older build, say): its start and
// idle figures are then measured in the same run, beside this build's; with
// --benchmark_enable_random_interleaving the two take turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "platform/pipe.h"

extern char** environ;

namespace norvak::bench {
namespace {

constexpr const char* kBackendPipe = R"(\\.\pipe\norvakBackendApiServer)";

pid_t spawn(const char* path, std::vector<const char*> args, bool nullInput = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (nullInput) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), path);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, const_cast<char**>(args.data()), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One "/ping" over the pipe: true once an answer's status line arrived.
bool ping(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      answered = n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return answered;
}

// Asks until corehost answers; polls every 50 µs, which bounds the error of the figure.
bool awaitPing(const std::string& socket, pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ping(socket)) {
    if (std::chrono::steady_clock::now() > give_up || ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    timespec pause{0, 50'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// The backend as a service manager starts it: no UI, no user to ask.
const std::vector<const char*> kBackendArgs = {"run", "-unattended", "-with-frontend=false"};

// The privileged service's stand-in, serving its pipes in the bench's folder for the whole run.
struct PrivilegedService {
  pid_t pid = -1;
  ~PrivilegedService() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};
PrivilegedService& privilegedService() {
  static PrivilegedService s;
  static const bool started = [] {
    const std::string root = BenchEnv::Get().Root();
    s.pid = spawn(NORVAK_WARDHOLD_PATH, {"--vm-dir", (root + "/vm").c_str(), "--state-dir", (root + "/state").c_str()});
    // It listens before corehost first dials it.
    const auto socket = platform::PipeSocketPath(R"(\\.\pipe\norvakBackendV2)");
    for (int i = 0; socket.ok() && s.pid > 0 && i < 2000 && !std::filesystem::exists(*socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }();
  (void)started;
  return s;
}

// The stand-in Windows host's registry values that corehost reads at start, with the
// application installed as a user's machine has it; once per process.
bool seedHost() {
  static const bool seeded = [] {
    const std::string app = BenchEnv::Get().Root() + "/app";
    std::error_code ec;
    std::filesystem::create_directories(app + "/resources/bin", ec);
    std::filesystem::create_symlink(NORVAK_WORKTABLE_PATH, app + "/resources/worktable.exe", ec);
    std::filesystem::create_symlink(NORVAK_FORGEWATCH_PATH, app + "/resources/forgewatch.exe", ec);
    // The command-line configuration reads the engine command line's version at start.
    std::filesystem::create_symlink(NORVAK_CLI_PATH, app + "/resources/bin/norvak.exe", ec);
    // corehost alone: the settings choose an engine mode this machine does not build.
    const std::string settings = BenchEnv::Get().Root() + "/.config/Norvak";
    std::filesystem::create_directories(settings, ec);
    std::ofstream(settings + "/settings-store.json") << R"({"SettingsVersion": 42, "WslEngineEnabled": false})";
    pid_t pid = spawn(NORVAK_WINHOST_PATH, {app.c_str()});
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // That engine mode checks the host's features with the privileged service before it waits
    // for its machine: without the service corehost stops at once, and there is no idle to see.
    return privilegedService().pid > 0;
  }();
  return seeded;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The figure of one field of /proc/<pid>/status ("VmRSS:", "Threads:").
double statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  }
  return -1;
}

void Spread(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond);
  MinMedianMax(b);
}

// Where a start's time goes, read from the log corehost wrote during it: its lines carry the
// wall clock, which the bench reads at the spawn and at the answer too. Before its first line:
// loading the program, the static initialisers, main and the command line; to the backend pipe:
// the instance lock and the pipe's listener; from there to the first answer. The later steps
// are shown too, each from the one before, whether the answer came before them or not: to the
// settings (the migrations, the host's WSL versions and every settings provider) and to the
// services' listeners (the assembly of every component).
struct startShares {
  double toFirstLine = 0, toPipe = 0, toAnswer = 0, toSettings = 0, toListening = 0;
  int counted = 0;
};

// The wall-clock instant, in seconds, of a log line's "[2027-01-02T00:01:20.583539958Z]" head.
std::optional<double> lineTime(const std::string& line) {
  std::tm tm{};
  char fraction[10] = {};
  if (std::sscanf(line.c_str(), "[%d-%d-%dT%d:%d:%d.%9[0-9]Z]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, fraction) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + std::stod(std::string("0.") + fraction);
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Adds the shares of the last start in corehost's log; a start whose log lacks a step adds none.
void addShares(startShares& s, double spawned, double answered) {
  std::ifstream in(BenchEnv::Get().Root() + "/local/Norvak/log/host/corehost.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(">8")) lines.clear();  // each start opens with this cut mark
    lines.push_back(std::move(line));
  }
  std::optional<double> first, pipe, settings, listening;
  for (const auto& line : lines) {
    auto t = lineTime(line);
    if (!t) continue;
    if (!first) first = t;
    if (!pipe && line.find("-BackendAPI for component") != std::string::npos) pipe = t;
    if (!settings && line.find("settings store state") != std::string::npos) settings = t;
    if (!listening && line.find("listening on virtual address: backend") != std::string::npos) listening = t;
  }
  if (!first || !pipe || !settings || !listening) return;
  s.toFirstLine += *first - spawned;
  s.toPipe += *pipe - *first;
  s.toAnswer += answered - *pipe;
  s.toSettings += *settings - *first;
  s.toListening += *listening - *settings;
  s.counted++;
}

void BM_CorehostExecToFirstPing(benchmark::State& state, const char* corehost) {
  if (!seedHost()) return state.SkipWithError("cannot seed the stand-in host");
  const auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return state.SkipWithError(socket.error().Message().c_str());
  startShares shares;
  for (auto _ : state) {
    const double spawned = wallNow();
    pid_t pid = spawn(corehost, kBackendArgs);
    if (pid < 0 || !awaitPing(*socket, pid)) return state.SkipWithError("corehost never answered /ping");
    const double answered = wallNow();
    state.PauseTiming();
    stop(pid);
    addShares(shares, spawned, answered);
    state.ResumeTiming();
  }
  if (shares.counted == 0) return;
  const double ms = 1e3 / shares.counted;
  state.counters["to_first_line_ms"] = shares.toFirstLine * ms;
  state.counters["to_pipe_ms"] = shares.toPipe * ms;
  state.counters["to_answer_ms"] = shares.toAnswer * ms;
  state.counters["to_settings_ms"] = shares.toSettings * ms;
  state.counters["to_listening_ms"] = shares.toListening * ms;
}
BENCHMARK_CAPTURE(BM_CorehostExecToFirstPing, this_build, NORVAK_COREHOST_PATH)->Apply(Spread);

// The floor: exec of a server that does nothing but answer "/ping" on the same pipe, to its
// first answer.
void BM_PingFloorExecToFirstPing(benchmark::State& state) {
  const auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return state.SkipWithError(socket.error().Message().c_str());
  for (auto _ : state) {
    pid_t pid = spawn(NORVAK_PING_FLOOR_PATH, {socket->c_str()});
    if (pid < 0 || !awaitPing(*socket, pid)) return state.SkipWithError("the floor server never answered /ping");
    state.PauseTiming();
    stop(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PingFloorExecToFirstPing)->Apply(Spread);

// Exec of a program that does nothing, to its exit.
void BM_TrivialProgramExec(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = spawn("/bin/true", {});
    if (pid < 0) return state.SkipWithError("cannot start /bin/true");
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_TrivialProgramExec)->Apply(Spread);

// Exec of corehost as the PAC evaluator, which finds no request on its input, to its exit: the
// part of the start before main has anything of the backend to do (loading and relocating the
// program and its libraries, every static initialiser), and the exit's teardown.
void BM_CorehostPACEvaluatorExec(benchmark::State& state, const char* corehost) {
  for (auto _ : state) {
    pid_t pid = spawn(corehost, {"pac-eval"}, true);
    if (pid < 0) return state.SkipWithError("cannot start corehost's PAC evaluator");
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK_CAPTURE(BM_CorehostPACEvaluatorExec, this_build, NORVAK_COREHOST_PATH)->Apply(Spread);

// corehost's stop: from SIGTERM to its exit, once it has answered "/ping" with nothing running
// (no engine, no container), beside the floor server's stop by the same signal.
void BM_CorehostSigtermToExit(benchmark::State& state, const char* corehost) {
  if (!seedHost()) return state.SkipWithError("cannot seed the stand-in host");
  const auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return state.SkipWithError(socket.error().Message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    pid_t pid = spawn(corehost, kBackendArgs);
    if (pid < 0 || !awaitPing(*socket, pid)) return state.SkipWithError("corehost never answered /ping");
    state.ResumeTiming();
    stop(pid);
  }
}
BENCHMARK_CAPTURE(BM_CorehostSigtermToExit, this_build, NORVAK_COREHOST_PATH)->Apply(Spread);

void BM_PingFloorSigtermToExit(benchmark::State& state) {
  const auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return state.SkipWithError(socket.error().Message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    pid_t pid = spawn(NORVAK_PING_FLOOR_PATH, {socket->c_str()});
    if (pid < 0 || !awaitPing(*socket, pid)) return state.SkipWithError("the floor server never answered /ping");
    state.ResumeTiming();
    stop(pid);
  }
}
BENCHMARK(BM_PingFloorSigtermToExit)->Apply(Spread);

// Resident memory (KiB) and threads of a corehost that answered once and then idled for 5 s.
// The resident memory is told apart: the process's own (anonymous) pages, and the pages of the
// program and its libraries mapped from files, which are shared and can be dropped.
void BM_CorehostIdle(benchmark::State& state, const char* corehost) {
  if (!seedHost()) return state.SkipWithError("cannot seed the stand-in host");
  const auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return state.SkipWithError(socket.error().Message().c_str());
  double rss = 0, anon = 0, file = 0, threads = 0;
  for (auto _ : state) {
    pid_t pid = spawn(corehost, kBackendArgs);
    if (pid < 0 || !awaitPing(*socket, pid)) return state.SkipWithError("corehost never answered /ping");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    rss = statusField(pid, "VmRSS:");
    anon = statusField(pid, "RssAnon:");
    file = statusField(pid, "RssFile:");
    threads = statusField(pid, "Threads:");
    stop(pid);
  }
  state.counters["idle_rss_KiB"] = rss;
  state.counters["idle_rss_anon_KiB"] = anon;
  state.counters["idle_rss_file_KiB"] = file;
  state.counters["idle_threads"] = threads;
}
BENCHMARK_CAPTURE(BM_CorehostIdle, this_build, NORVAK_COREHOST_PATH)->Iterations(1)->Apply(Spread);

[[maybe_unused]] const bool kBaselineRegistered = [] {
  const char* baseline = std::getenv("NORVAK_COREHOST_BASELINE");
  if (baseline == nullptr || *baseline == '\0') return false;
  benchmark::RegisterBenchmark("BM_CorehostExecToFirstPing/baseline", BM_CorehostExecToFirstPing, baseline)
      ->Apply(Spread);
  benchmark::RegisterBenchmark("BM_CorehostPACEvaluatorExec/baseline", BM_CorehostPACEvaluatorExec, baseline)
      ->Apply(Spread);
  benchmark::RegisterBenchmark("BM_CorehostSigtermToExit/baseline", BM_CorehostSigtermToExit, baseline)
      ->Apply(Spread);
  benchmark::RegisterBenchmark("BM_CorehostIdle/baseline", BM_CorehostIdle, baseline)->Iterations(1)->Apply(Spread);
  return true;
}();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
