// Proxy mode's data lines per second beside the service's stream written straight to a pipe, in
// the same run (the goal: proxy mode keeps at least 0.8 of the straight copy's rate). Both read
// the same answer of 20,000 text lines from the assistant's stand-in over TLS on loopback through
// the same client; proxy mode decodes each line, acts on it and writes its data line to the
// pipe, the straight copy writes the bytes as they come. A task drains the pipe. The pair with an
// answer of one line shows what a question costs before its answer streams: proxy mode's
// history and configuration files and its tools.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <streambuf>
#include <thread>

#include "askmate/ask/ask.h"
#include "askmate/common/client.h"
#include "bench/bench_stats.h"
#include "platform/env.h"
#include "standins/assistant/assistant.h"

namespace {

namespace assistant = norvak::standins::assistant;
namespace common = norvak::askmate::common;
using norvak::base::Context;

constexpr int kLines = 20000;

// A pipe whose reading end a task drains, as a client program reads askmate's output.
struct DrainedPipe {
  int fds[2] = {-1, -1};
  std::thread drain;
  DrainedPipe() {
    if (::pipe(fds) != 0) std::abort();
    drain = std::thread([fd = fds[0]] {
      char buf[64 << 10];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
  }
};

// Writes what is flushed to a descriptor: std::ostream for ProxyOut.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize off = 0; off < n;) {
      ssize_t w = ::write(fd_, s + off, static_cast<size_t>(n - off));
      if (w <= 0) return off;
      off += w;
    }
    return n;
  }
  int overflow(int c) override {
    char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : EOF;
  }

 private:
  int fd_;
};

struct Setup {
  std::string dir;
  std::unique_ptr<assistant::Server> service;
  std::vector<std::string> lines;
  std::vector<std::string> oneLine;
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("askmate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/pipes");
    for (auto [name, value] : {std::pair{"NORVAK_PIPE_DIR", "/pipes"}, {"NORVAK_CERTSTORE_DIR", "/certstores"},
                               {"NORVAK_AI_CONFIG_FILE", "/config.json"}, {"NORVAK_AI_HISTORY_FILE", "/history"}}) {
      norvak::platform::Setenv(name, dir + value).IgnoreError();  // a bench of a fresh folder
    }
    auto s = assistant::Server::Start();
    if (!s.ok() || (*s)->TrustIn(dir + "/certstores")) std::abort();
    service = std::move(*s);
    for (int i = 0; i < kLines; ++i) lines.push_back(assistant::Text("word " + std::to_string(i) + " of the answer, "));
    oneLine = {lines.front()};
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  common::QuillonConfig config() const {
    common::QuillonConfig cfg;
    cfg.BackendConfig.BaseURL = service->URL();
    cfg.Thread->push_back({.Role = "user", .Content = "why?"});
    return cfg;
  }
};

Setup& S() {
  static Setup s;
  return s;
}

const std::vector<std::string>& answer(const benchmark::State& state) {
  return state.range(0) == 1 ? S().oneLine : S().lines;
}

void BM_StreamToPipe(benchmark::State& state) {
  DrainedPipe pipe;
  for (auto _ : state) {
    S().service->Script({{.Lines = answer(state)}});
    common::Client client(S().config().BackendConfig, "", std::nullopt);
    auto answer = client.Ask(Context::Background(), S().config(), [](const std::string&) {});
    if (!answer.ok()) std::abort();
    char buf[16 << 10];
    while (true) {
      auto n = answer->Stream->Read(buf, sizeof buf);
      if (!n.ok()) break;
      if (::write(pipe.fds[1], buf, *n) != static_cast<ssize_t>(*n)) std::abort();
    }
    answer->Stream->Close().IgnoreError();  // read to its end
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamToPipe)->Arg(kLines)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

void BM_ProxyOut(benchmark::State& state) {
  DrainedPipe pipe;
  FdBuf buf(pipe.fds[1]);
  std::ostream out(&buf);
  for (auto _ : state) {
    S().service->Script({{.Lines = answer(state)}});
    std::istringstream in;
    auto err = norvak::askmate::ask::ProxyOut(
        Context::Background(), out, in, S().config(),
        [](const Context&, const norvak::askmate::config::Config&, const common::QuillonConfig& cfg)
            -> norvak::base::Result<std::shared_ptr<common::AskClient>> {
          return std::shared_ptr<common::AskClient>(std::make_shared<common::Client>(cfg.BackendConfig, "", std::nullopt));
        });
    if (err) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProxyOut)->Arg(kLines)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace
BENCHMARK_MAIN();
