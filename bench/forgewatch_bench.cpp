// forgewatch's answers to the desktop UI on its pipe, each beside its floor measured in the same
// run:
// - server-sent events to 100 subscribers of "GET /builds/stream" (forgewatch's server, event
//   stream and hub, behind a build manager that only relays the hub) against the same bytes,
//   chunk framing included, written by one thread to 100 Unix sockets. Throughput keeps at most
//   64 events unread by the slowest subscriber (the hub closes one that falls 4096 behind);
//   latency sends each event once the previous one reached all 100.
// - "GET /builds" over 10,000 imported records (the real build-history manager and store)
//   against the JSON encoding of the same records alone.
// Run with standard error sent elsewhere: forgewatch logs a line per request there, as it does
// under corehost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/buildmanager/manager.h"
#include "forgewatch/buildstore/store.h"
#include "forgewatch/norvakcli/norvakcli.h"
#include "forgewatch/pubsub/pubsub.h"
#include "forgewatch/server/server.h"
#include "forgewatch/sse/sse.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace fw = forgewatch;

constexpr int kSubscribers = 100;
constexpr int kEvents = 5000;
constexpr int kLatencyEvents = 1000;
constexpr int kWindow = 64;

const base::Error errUnused = base::Error::New("not served in this benchmark");

// A build manager whose build stream relays a hub: what forgewatch adds per event is then its
// hub, its event stream and its server. The other managers only let the server start.
using shared = std::shared_ptr<const std::string>;

// One subscriber's stream of the hub, as the build manager's: taken without waiting.
struct relayFeed : fw::api::EventFeed {
  std::shared_ptr<fw::pubsub::Channel<shared>> ch;
  ~relayFeed() override { ch->Close(); }
  bool Take(std::vector<shared>& out, base::Error*) override { return ch->TakeAll(out); }
  void OnReady(std::function<void()> wake) override { ch->OnReady(std::move(wake)); }
};

struct relay : fw::api::BuilderManager, fw::api::BuildManager, fw::api::BuildStore {
  std::shared_ptr<fw::pubsub::Pubsub<shared>> hub = fw::pubsub::Pubsub<shared>::New();

  base::Result<std::shared_ptr<fw::api::EventFeed>> Listen(const base::Context&, const fw::api::ListFilter&) override {
    auto feed = std::make_shared<relayFeed>();
    feed->ch = hub->Subscribe();
    return std::shared_ptr<fw::api::EventFeed>(feed);
  }
  base::Error Listen(const base::Context&, const fw::api::JSONCallback&, bool) override { return errUnused; }
  base::Result<std::string> Create(const base::Context&, const fw::api::BuilderCreateOpts&) override { return errUnused; }
  base::Error MakeDefault(const base::Context&, const std::string&, bool) override { return errUnused; }
  base::Error Stop(const base::Context&, const std::string&) override { return errUnused; }
  base::Error Start(const base::Context&, const std::string&) override { return errUnused; }
  base::Error Delete(const base::Context&, const std::string&) override { return errUnused; }
  base::Result<std::optional<fw::api::StorageInfo>> LoadStorage(const base::Context&, const std::string&,
                                                                const std::string&, bool) override {
    return errUnused;
  }
  base::Result<std::vector<std::string>> List(const base::Context&, const fw::api::ListFilter&) override {
    return errUnused;
  }
  base::Error ListenBuild(const base::Context&, const std::string&, const std::string&, const std::string&,
                          const fw::api::JSONCallback&) override {
    return errUnused;
  }
  base::Error Delete(const base::Context&, const std::vector<std::string>&) override { return errUnused; }
  base::Error DeleteAll(const base::Context&, const std::string&) override { return errUnused; }
  base::Result<std::optional<std::string>> Error(const base::Context&, const std::string&, const std::string&,
                                                 const std::string&) override {
    return errUnused;
  }
  base::Error WriteBlob(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const fw::api::BlobWriter&) override {
    return errUnused;
  }
  base::Error Status(const base::Context&, const std::string&, const std::string&, const std::string&,
                     const fw::api::JSONCallback&) override {
    return errUnused;
  }
  base::Result<std::string> Traces(const base::Context&, const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    return errUnused;
  }
  base::Result<std::vector<std::string>> Import(const base::Context&, const fw::api::Reader&) override {
    return errUnused;
  }
};

// forgewatch serving on a pipe of its own until destroyed.
class served {
 public:
  served(const std::string& name, fw::server::Factories factories) {
    BenchEnv& env = BenchEnv::Get();
    const std::string folder = env.Root() + "/kilnview-" + name;
    fs::create_directories(folder);
    socket_ = env.Root() + "/pipes/" + name;
    fw::server::Options opts;
    opts.folder = folder;
    opts.factories = std::move(factories);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    task_ = std::make_unique<base::Task>("forgewatch", [this, name, opts] {
      result_ = fw::server::StartServer(ctx_, "\\\\.\\pipe\\" + name, opts, {});
    });
    for (int i = 0; i < 500 && !fs::exists(socket_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~served() {
    cancel_();
    task_->Join();
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<base::Task> task_;
  base::Error result_;
};

int dialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}


// An event's message: a build event of a usual size, its sequence number first.
std::string message(int seq) {
  static const std::string rest =
      R"(,"Type":"update","Record":{"Ref":"norvak/norvak0/q8lw2g8mb0kx1c2fsdh6k8n3s","FrontendAttrs":)"
      R"({"context":"/home/user/projects/web","filename":"Containerfile","target":"web"},)"
      R"("CreatedAt":"2025-03-21T13:26:41.081529Z","NumTotalSteps":17,"NumCompletedSteps":9},)"
      R"("ActiveState":{"StepsTotal":17,"StepsComplete":9,"StepsCached":4,"Vertexes":{}},"LocalState":null,)"
      R"("DefaultPlatform":"linux/amd64","Name":"web","Builder":{"Name":"norvak","Driver":"norvak"},)"
      R"("Identity":13781569325108338127})";
  return "{\"seq\":" + std::to_string(seq) + rest;
}

// What the subscribers have read: one reader on an epoll set over all of them, which records
// each event's delay from its send and tells the sender how far the slowest has come.
class subscribers {
 public:
  explicit subscribers(int events) : sent_(events), seen_(events) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = UINT32_MAX;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_[0], &ev);
    delays_.reserve(static_cast<size_t>(events) * kSubscribers);
  }
  ~subscribers() {
    stopReading();
    for (auto& c : conns_) ::close(c.fd);
    ::close(epfd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // The answer's head holds no blank line ("\r\n\r\n"), so it needs no skipping.
  void add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns_.push_back({fd, ""});
  }
  void startReading() {
    for (size_t i = 0; i < conns_.size(); i++) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
    }
    reader_ = std::thread([this] { read(); });
  }
  void stopReading() {
    if (!reader_.joinable()) return;
    if (!writeAll(stop_[1], "x")) std::abort();
    reader_.join();
  }

  void markSent(int seq) { sent_[seq] = Clock::now(); }
  // Waits until every subscriber has read the events before seq; false when a stream broke.
  bool waitAllSeen(int seq) {
    for (;;) {
      const int got = allSeen_.load();
      if (got >= seq) return true;
      if (broken_.load()) return false;
      allSeen_.wait(got);
    }
  }
  std::vector<double>& delaysMs() { return delays_; }

 private:
  struct conn {
    int fd;
    std::string buf;
  };

  void read() {
    epoll_event evs[64];
    char tmp[65536];
    for (;;) {
      const int n = ::epoll_wait(epfd_, evs, 64, -1);
      for (int i = 0; i < n; i++) {
        if (evs[i].data.u32 == UINT32_MAX) return;
        conn& c = conns_[evs[i].data.u32];
        for (;;) {
          const ssize_t got = ::read(c.fd, tmp, sizeof tmp);
          if (got > 0) {
            c.buf.append(tmp, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            broken_ = true;
            allSeen_.fetch_add(0);
            allSeen_.notify_all();
            ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
          }
          if (got == 0 || errno != EINTR) break;
        }
        consume(c);
      }
    }
  }

  // Takes every whole event from the front of c's buffer.
  void consume(conn& c) {
    size_t pos = 0;
    const auto now = Clock::now();
    for (;;) {
      const size_t end = c.buf.find("\n\n", pos);
      if (end == std::string::npos) break;
      const size_t at = c.buf.find("\"seq\":", pos);
      if (at != std::string::npos && at < end) {
        const int seq = std::atoi(c.buf.c_str() + at + 6);
        delays_.push_back(std::chrono::duration<double, std::milli>(now - sent_[seq]).count());
        // Each stream is in order, so the counts fall with seq: the one that reaches all
        // subscribers moves the mark.
        if (++seen_[seq] == kSubscribers) {
          allSeen_.store(seq + 1);
          allSeen_.notify_all();
        }
      }
      pos = end + 2;
    }
    c.buf.erase(0, pos);
  }

  int epfd_;
  int stop_[2];
  std::vector<conn> conns_;
  std::vector<Clock::time_point> sent_;
  std::vector<int> seen_;
  std::vector<double> delays_;
  std::atomic<int> allSeen_{0};
  std::atomic<bool> broken_{false};
  std::thread reader_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Sends `events` events through send(seq), at most `window` ahead of the slowest subscriber,
// and sets the figures: events/s (each reaching all subscribers) and the delays' p50 and p99.
template <typename Send>
void runEvents(benchmark::State& state, subscribers& subs, int events, int window, Send send) {
  subs.startReading();
  const auto start = Clock::now();
  for (int seq = 0; seq < events; seq++) {
    if (!subs.waitAllSeen(seq - window + 1)) {
      state.SkipWithError("a subscriber's stream broke");
      return;
    }
    subs.markSent(seq);
    if (!send(seq)) {
      state.SkipWithError("sending failed");
      return;
    }
  }
  if (!subs.waitAllSeen(events)) {
    state.SkipWithError("a subscriber's stream broke");
    return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  subs.stopReading();
  state.SetIterationTime(seconds);
  state.counters["events_per_s"] = events / seconds;
  state.counters["p50_ms"] = percentile(subs.delaysMs(), 0.50);
  state.counters["p99_ms"] = percentile(subs.delaysMs(), 0.99);
}

// range(0): the window (1 for latency).
void BM_ForgewatchEventStream(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const int events = window == 1 ? kLatencyEvents : kEvents;
  auto r = std::make_shared<relay>();
  fw::server::Factories f;
  f.builderManager = [r]() -> base::Result<std::shared_ptr<fw::api::BuilderManager>> {
    return std::shared_ptr<fw::api::BuilderManager>(r);
  };
  f.buildStore = [r]() -> base::Result<std::shared_ptr<fw::api::BuildStore>> {
    return std::shared_ptr<fw::api::BuildStore>(r);
  };
  f.buildManager = [r](auto, auto) -> base::Result<std::shared_ptr<fw::api::BuildManager>> {
    return std::shared_ptr<fw::api::BuildManager>(r);
  };
  served srv("forgewatchBenchStream", f);
  for (auto _ : state) {
    subscribers subs(events);
    for (int i = 0; i < kSubscribers; i++) {
      const int fd = dialUnix(srv.socket());
      if (fd < 0 || !writeAll(fd, "GET /builds/stream HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        state.SkipWithError("cannot reach forgewatch");
        return;
      }
      subs.add(fd);
    }
    // The status line leaves with the first event: wait until every stream has subscribed,
    // then let a first event carry each head.
    while (r->hub->Subscribers() < kSubscribers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runEvents(state, subs, events, window, [&](int seq) {
      r->hub->Send(std::make_shared<const std::string>(message(seq)));
      return true;
    });
  }
}

void BM_EventStreamFloor(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const int events = window == 1 ? kLatencyEvents : kEvents;
  const std::string path = BenchEnv::Get().Root() + "/floor.sock";
  for (auto _ : state) {
    ::unlink(path.c_str());
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
      state.SkipWithError("bind");
      ::close(lfd);
      return;
    }
    subscribers subs(events);
    std::vector<int> served;
    for (int i = 0; i < kSubscribers; i++) {
      subs.add(dialUnix(path));
      served.push_back(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    runEvents(state, subs, events, window, [&](int seq) {
      // One event's bytes on forgewatch's wire: a chunk of its event-stream text.
      const std::string event = fw::sse::Event(message(seq), 200);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      const std::string chunk = size + event + "\r\n";
      for (int fd : served) {
        if (!writeAll(fd, chunk)) return false;
      }
      return true;
    });
    for (int fd : served) ::close(fd);
    ::close(lfd);
    ::unlink(path.c_str());
  }
}

// ---- the build history ----

constexpr int kRecords = 10000;

// 10,000 completed builds of a few projects, imported from one archive into a store as a user's
// export would be, and the managers that answer for them.
struct history {
  std::shared_ptr<fw::buildstore::Store> store;
  std::shared_ptr<fw::buildermanager::Manager> builders;
  std::shared_ptr<fw::buildmanager::Manager> builds;
  base::Error err;

  static history& Get() {
    static history h = make();
    return h;
  }

 private:
  static history make() {
    history h;
    BenchEnv& env = BenchEnv::Get();
    ::setenv("NORVAK_CONFIG", (env.Root() + "/home/.norvak").c_str(), 1);
    ::setenv("NORVAK_HOST", ("unix://" + env.Root() + "/no-engine.sock").c_str(), 1);
    fs::create_directories(env.Root() + "/home/.norvak");
    const std::string layout = env.Root() + "/layout";
    fs::create_directories(layout + "/blobs/sha256");
    auto blob = [&layout](const std::string& data) {
      const std::string d = fw::buildstore::DigestOf(data);
      std::ofstream(layout + "/blobs/sha256/" + d.substr(7), std::ios::binary) << data;
      return d;
    };
    std::string index = R"({"schemaVersion":2,"manifests":[)";
    for (int i = 0; i < kRecords; i++) {
      const std::string project = "project" + std::to_string(i % 40);
      char ref[32];
      std::snprintf(ref, sizeof ref, "q8lw2g8mb0kx%013d", i);
      const std::string cfg = blob(
          std::string(R"({"Ref":")") + ref + R"(","Frontend":"gateway.v0","FrontendAttrs":{"context":"/home/user/)" +
          project + R"(","filename":"Containerfile","target":"web","platform":"linux/amd64"},)" +
          R"("CreatedAt":"2025-03-21T13:26:41.081529Z","CompletedAt":"2025-03-21T13:26:59.504211Z",)" +
          R"("numCachedSteps":4,"numTotalSteps":17,"numCompletedSteps":17,"numWarnings":1,)" +
          R"("DefaultPlatform":"linux/amd64"})");
      const std::string m = blob(R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.craftmill.historyrecord.v0","digest":")" +
                                 cfg + R"(","size":1}})");
      if (i) index += ',';
      index += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + m + R"(","size":1})";
    }
    index += "]}";
    std::ofstream(layout + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    std::ofstream(layout + "/index.json") << index;
    const std::string archive = env.Root() + "/history.tar";
    base::Command tar("tar", {"-C", layout, "-cf", archive, "."});
    if ((h.err = tar.Run())) return h;
    fs::remove_all(layout);

    fw::buildstore::Opt opt;
    opt.StoragePath = env.Root() + "/buildstore";
    opt.gcStartDelay = std::chrono::hours(1);
    auto store = fw::buildstore::Store::New(base::Context::Background(), opt);
    if (!store.ok()) return h.err = store.error(), h;
    h.store = *store;
    std::ifstream in(archive, std::ios::binary);
    auto refs = h.store->Import(base::Context::Background(), [&in](char* buf, size_t n) -> base::Result<size_t> {
      in.read(buf, static_cast<std::streamsize>(n));
      return static_cast<size_t>(in.gcount());
    });
    fs::remove(archive);
    if (!refs.ok()) return h.err = refs.error(), h;
    if (refs->size() != kRecords) return h.err = base::Error::New("the import kept too few records"), h;
    auto ref = fw::norvakcli::Ref::New();
    if (!ref.ok()) return h.err = ref.error(), h;
    auto bm = fw::buildermanager::Manager::New(*ref);
    if (!bm.ok()) return h.err = bm.error(), h;
    h.builders = *bm;
    auto m = fw::buildmanager::Manager::New({h.builders, h.store, {}});
    if (!m.ok()) return h.err = m.error(), h;
    h.builds = *m;
    return h;
  }
};

// Reads one answer with a length from a kept connection; its body's size, or 0.
size_t readAnswer(int fd, std::string& buf) {
  char tmp[1 << 16];
  size_t head = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (head == std::string::npos && (head = buf.find("\r\n\r\n")) != std::string::npos) {
      if (!buf.starts_with("HTTP/1.1 200")) return 0;
      const size_t at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > head) return 0;
      length = std::strtoull(buf.c_str() + at + 16, nullptr, 10);
      head += 4;
    }
    if (head != std::string::npos && buf.size() >= head + length) {
      buf.erase(0, head + length);
      return length;
    }
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_ForgewatchListBuilds(benchmark::State& state) {
  history& h = history::Get();
  if (h.err) {
    state.SkipWithError(h.err.Message().c_str());
    return;
  }
  fw::server::Factories f;
  f.builderManager = [&h]() -> base::Result<std::shared_ptr<fw::api::BuilderManager>> {
    return std::shared_ptr<fw::api::BuilderManager>(h.builders);
  };
  f.buildStore = [&h]() -> base::Result<std::shared_ptr<fw::api::BuildStore>> {
    return std::shared_ptr<fw::api::BuildStore>(h.store);
  };
  f.buildManager = [&h](auto, auto) -> base::Result<std::shared_ptr<fw::api::BuildManager>> {
    return std::shared_ptr<fw::api::BuildManager>(h.builds);
  };
  served srv("forgewatchBenchBuilds", f);
  const int fd = dialUnix(srv.socket());
  if (fd < 0) {
    state.SkipWithError("cannot reach forgewatch");
    return;
  }
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!writeAll(fd, "GET /builds HTTP/1.1\r\nHost: localhost\r\n\r\n") || (bytes = readAnswer(fd, buf)) == 0) {
      state.SkipWithError("GET /builds failed");
      break;
    }
  }
  ::close(fd);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The floor: the same records' events encoded and joined into the answer's array, one event
// filled in turn from the store's builds as they stand.
void BM_ListBuildsEncodingFloor(benchmark::State& state) {
  history& h = history::Get();
  if (h.err) {
    state.SkipWithError(h.err.Message().c_str());
    return;
  }
  const auto builds = h.store->List();
  size_t bytes = 0;
  for (auto _ : state) {
    fw::buildmanager::BuildEvent e;
    e.Builder.Name = std::string(fw::api::kImportedBuilder);
    e.Builder.Driver = "import";
    std::string out = "[";
    for (size_t i = 0; i < builds.size(); i++) {
      const auto& b = builds[i];
      e.Record = std::shared_ptr<const fw::buildmanager::BuildHistoryRecord>(b, &b->Record);
      e.DefaultPlatform = b->DefaultPlatform;
      e.Name = b->Name;
      e.Identity = b->Identity;
      auto json = fw::buildmanager::MarshalEvent(e);
      if (!json.ok()) {
        state.SkipWithError(json.error().Message().c_str());
        return;
      }
      if (i) out += ',';
      out += *json;
    }
    out += "]\n";
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ForgewatchEventStream)->Arg(kWindow)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_EventStreamFloor)->Arg(kWindow)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ForgewatchListBuilds)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ListBuildsEncodingFloor)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
