// forgewatch's answers to the desktop UI on its pipe, each beside its floor measured in the same
// run:
// - server-sent events to 100 subscribers of "GET /builds/stream" (forgewatch's server, event
//   stream and hub, behind a build manager that only relays the hub) against the same bytes,
//   chunk framing included, written by one thread to 100 Unix sockets. Throughput keeps at most
//   64 events unread by the slowest subscriber (the hub closes one that falls 4096 behind);
//   latency sends each event once the previous one reached all 100.
// - "GET /builds" over 10,000 imported records (the real build-history manager and store)
//   against the JSON encoding of the same records alone.
// - importing a 500 MiB exported archive (gzip, text-like blobs) through "POST /upload?file=" into
//   the real store against "tar -xzf" of the same archive followed by "sha256sum" of every file.
// - a 64 MiB blob read through "GET /blobs/.imported/_?digest=" against busybox httpd serving the
//   same file over loopback TCP.
// Run with standard error sent elsewhere: forgewatch logs a line per request there, as it does
// under corehost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <memory>
#include <random>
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
  base::Result<std::string> List(const base::Context&, const fw::api::ListFilter&) override {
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

// An export of build records being written as an OCI layout, then packed by tar.
class exportLayout {
 public:
  explicit exportLayout(std::string folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_ + "/blobs/sha256");
  }
  ~exportLayout() { fs::remove_all(folder_); }

  // Writes data as a blob; its digest.
  std::string blob(const std::string& data) {
    const std::string d = fw::buildstore::DigestOf(data);
    std::ofstream(folder_ + "/blobs/sha256/" + d.substr(7), std::ios::binary) << data;
    return d;
  }
  // One record whose config (the record's JSON) is written as a blob.
  void record(const std::string& config) {
    const std::string m = blob(R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.craftmill.historyrecord.v0","digest":")" +
                               blob(config) + R"(","size":1}})");
    index_ += index_.empty() ? R"({"schemaVersion":2,"manifests":[)" : ",";
    index_ += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + m + R"(","size":1})";
  }
  // The layout as one archive; `compress` names tar's compression option, if any.
  base::Error pack(const std::string& archive, const std::string& compress) {
    std::ofstream(folder_ + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    std::ofstream(folder_ + "/index.json") << index_ << "]}";
    std::vector<std::string> args = {"-C", folder_, "-cf", archive};
    if (!compress.empty()) args.push_back(compress);
    args.push_back(".");
    base::Command tar("tar", args);
    return tar.Run();
  }

 private:
  std::string folder_;
  std::string index_;
};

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
    const std::string archive = env.Root() + "/history.tar";
    {
      exportLayout layout(env.Root() + "/layout");
      for (int i = 0; i < kRecords; i++) {
        const std::string project = "project" + std::to_string(i % 40);
        char ref[32];
        std::snprintf(ref, sizeof ref, "q8lw2g8mb0kx%013d", i);
        layout.record(std::string(R"({"Ref":")") + ref + R"(","Frontend":"gateway.v0","FrontendAttrs":{"context":"/home/user/)" +
                      project + R"(","filename":"Containerfile","target":"web","platform":"linux/amd64"},)" +
                      R"("CreatedAt":"2025-03-21T13:26:41.081529Z","CompletedAt":"2025-03-21T13:26:59.504211Z",)" +
                      R"("numCachedSteps":4,"numTotalSteps":17,"numCompletedSteps":17,"numWarnings":1,)" +
                      R"("DefaultPlatform":"linux/amd64"})");
      }
      if ((h.err = layout.pack(archive, ""))) return h;
    }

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

// The floor: the same records' events encoded into the answer's array, one event filled in turn
// from the store's builds as they stand, the array sized as the last one.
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
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (size_t i = 0; i < builds.size(); i++) {
      const auto& b = builds[i];
      e.Record = std::shared_ptr<const fw::buildmanager::BuildHistoryRecord>(b, &b->Record);
      e.DefaultPlatform = b->DefaultPlatform;
      e.Name = b->Name;
      e.Identity = b->Identity;
      if (i) out += ',';
      if (auto err = fw::buildmanager::AppendEvent(out, e)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    out += "]\n";
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// ---- imports and blobs ----

constexpr int kImportRecords = 20;
constexpr size_t kImportBlobBytes = size_t{25} << 20;  // 500 MiB in all
constexpr size_t kBlobBytes = size_t{64} << 20;
// What the import's three copies (archive, extracted folder or store) may take at once, with room.
constexpr uint64_t kImportDiskBytes = uint64_t{3} << 30;

// Text that compresses as build logs do (about 4:3), never the same twice.
std::string logText(std::mt19937_64& rng, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, '\n');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = rng();
    for (size_t k = i; k < std::min(n, i + 8); k++, r >>= 8) out[k] = (k % 77 == 76) ? '\n' : kAlphabet[r & 63];
  }
  return out;
}

bool roomFor(const std::string& path, uint64_t bytes) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && uint64_t{st.f_bavail} * st.f_frsize > bytes;
}

// One T per process, made in place when first asked for: what it made goes with it at the
// process's end.
template <typename T>
T& madeOnce() {
  static T t;
  static const bool made = (t.make(), true);
  (void)made;
  return t;
}

// The benchmark's T, or null once the benchmark is skipped with T's failure to be made.
template <typename T>
T* madeOrSkip(benchmark::State& state) {
  T& t = madeOnce<T>();
  if (t.err.empty()) return &t;
  state.SkipWithError(t.err.c_str());
  return nullptr;
}

// An exported archive of 20 records, each with a 25 MiB progress log, made once per run.
struct importArchive {
  std::string path;
  std::string err;

  ~importArchive() {
    if (!path.empty()) fs::remove(path);
  }
  void make() {
    BenchEnv& env = BenchEnv::Get();
    if (!roomFor(env.Root(), kImportDiskBytes)) {
      err = "less than 3 GiB free for the import";
      return;
    }
    exportLayout layout(env.Root() + "/import-layout");
    std::mt19937_64 rng(102);
    for (int i = 0; i < kImportRecords; i++) {
      const std::string logs = layout.blob(logText(rng, kImportBlobBytes));
      layout.record(R"({"Ref":"import)" + std::to_string(i) + R"(","FrontendAttrs":{"target":"web"},)" +
                    R"("logs":{"digest":")" + logs + R"("},"CompletedAt":"2025-03-21T13:26:59Z"})");
    }
    path = env.Root() + "/export.tar.gz";
    if (base::Error failed = layout.pack(path, "--use-compress-program=gzip -1")) err = failed.Message();
  }
};

// The managers of a forgewatch whose builds are the store's alone, as the build history's.
base::Result<fw::server::Factories> storeFactories(std::shared_ptr<fw::buildstore::Store> store) {
  history& h = history::Get();
  if (h.err) return h.err;
  auto m = fw::buildmanager::Manager::New({h.builders, store, {}});
  if (!m.ok()) return m.error();
  fw::server::Factories f;
  f.builderManager = [b = h.builders]() -> base::Result<std::shared_ptr<fw::api::BuilderManager>> {
    return std::shared_ptr<fw::api::BuilderManager>(b);
  };
  f.buildStore = [store]() -> base::Result<std::shared_ptr<fw::api::BuildStore>> {
    return std::shared_ptr<fw::api::BuildStore>(store);
  };
  f.buildManager = [m = *m](auto, auto) -> base::Result<std::shared_ptr<fw::api::BuildManager>> {
    return std::shared_ptr<fw::api::BuildManager>(m);
  };
  return f;
}

base::Result<std::shared_ptr<fw::buildstore::Store>> newStore(const std::string& folder) {
  fw::buildstore::Opt opt;
  opt.StoragePath = folder;
  opt.gcStartDelay = std::chrono::hours(1);
  return fw::buildstore::Store::New(base::Context::Background(), opt);
}

void BM_ForgewatchImport(benchmark::State& state) {
  importArchive* ready = madeOrSkip<importArchive>(state);
  if (!ready) return;
  importArchive& a = *ready;
  const std::string folder = BenchEnv::Get().Root() + "/import-store";
  for (auto _ : state) {
    fs::remove_all(folder);
    auto store = newStore(folder);
    if (!store.ok()) {
      state.SkipWithError(store.error().Message().c_str());
      break;
    }
    size_t got = 0;
    double seconds = 0;
    std::string buf;
    auto f = storeFactories(*store);
    if (!f.ok()) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    {
      served srv("forgewatchBenchImport", *f);
      const int fd = dialUnix(srv.socket());
      const auto start = Clock::now();
      if (fd >= 0 && writeAll(fd, "POST /upload?file=" + a.path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")) {
        got = readAnswer(fd, buf);
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (fd >= 0) ::close(fd);
    }
    const size_t kept = (*store)->List().size();
    store->reset();
    fs::remove_all(folder);
    if (got == 0 || kept != kImportRecords) {
      state.SkipWithError(("the import failed: " + buf.substr(0, 400)).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImportRecords * kImportBlobBytes));
}

// The floor: the same archive unpacked by tar and every file's digest taken by sha256sum.
void BM_ImportFloor(benchmark::State& state) {
  importArchive* ready = madeOrSkip<importArchive>(state);
  if (!ready) return;
  importArchive& a = *ready;
  const std::string folder = BenchEnv::Get().Root() + "/import-floor";
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto start = Clock::now();
    base::Command tar("tar", {"-xzf", a.path, "-C", folder});
    base::Command sum("sh", {"-c", "find . -type f -exec sha256sum {} + > /dev/null"});
    sum.Dir = folder;
    base::Error err = tar.Run();
    if (!err) err = sum.Run();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove_all(folder);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImportRecords * kImportBlobBytes));
}

// One 64 MiB blob in a store of its own and, for busybox, the same bytes as a file.
struct blobWorld {
  std::shared_ptr<fw::buildstore::Store> store;
  std::string digest;
  std::string www;
  std::string err;

  ~blobWorld() {
    store.reset();
    if (!www.empty()) fs::remove_all(www);
  }
  void make() {
    blobWorld& w = *this;
    BenchEnv& env = BenchEnv::Get();
    std::mt19937_64 rng(64);
    const std::string data = logText(rng, kBlobBytes);
    auto store = newStore(env.Root() + "/blob-store");
    if (!store.ok()) {
      w.err = store.error().Message();
      return;
    }
    w.store = *store;
    size_t off = 0;
    auto blob = w.store->content().Write(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          const size_t k = std::min(n, data.size() - off);
          std::memcpy(buf, data.data() + off, k);
          off += k;
          return k;
        },
        "sha256", "", static_cast<int64_t>(kBlobBytes));
    if (!blob.ok()) {
      w.err = blob.error().Message();
      return;
    }
    w.digest = blob->Digest;
    w.www = env.Root() + "/www";
    fs::create_directories(w.www);
    std::ofstream(w.www + "/blob", std::ios::binary) << data;
  }
};

// Reads one answer to its end (the request asks the server to close); its bytes, or 0 unless 200.
size_t readToClose(int fd) {
  char tmp[1 << 16];
  size_t total = 0;
  bool ok = false;
  for (;;) {
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (total == 0) ok = std::string_view(tmp, static_cast<size_t>(n)).find(" 200 ") != std::string_view::npos;
    total += static_cast<size_t>(n);
  }
  return ok ? total : 0;
}

template <typename Dial>
void getBlobs(benchmark::State& state, const std::string& request, Dial dial) {
  for (auto _ : state) {
    const int fd = dial();
    if (fd < 0 || !writeAll(fd, request)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("cannot reach the server");
      return;
    }
    const size_t got = readToClose(fd);
    ::close(fd);
    if (got < kBlobBytes) {
      state.SkipWithError("the blob did not arrive whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

void BM_ForgewatchBlobGet(benchmark::State& state) {
  blobWorld* ready = madeOrSkip<blobWorld>(state);
  if (!ready) return;
  blobWorld& w = *ready;
  auto f = storeFactories(w.store);
  if (!f.ok()) {
    state.SkipWithError(f.error().Message().c_str());
    return;
  }
  served srv("forgewatchBenchBlob", *f);
  getBlobs(state, "GET /blobs/.imported/_?digest=" + w.digest + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
           [&srv] { return dialUnix(srv.socket()); });
}

void BM_BlobGetBusybox(benchmark::State& state) {
  blobWorld* ready = madeOrSkip<blobWorld>(state);
  if (!ready) return;
  blobWorld& w = *ready;
  // A port the kernel just gave out, for busybox to take.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(probe);
    state.SkipWithError("no port");
    return;
  }
  ::close(probe);
  const int port = ntohs(addr.sin_port);
  base::Command httpd("busybox", {"httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h", w.www});
  if (auto err = httpd.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto dial = [&addr]() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (int i = 0; i < 500; i++) {
    const int fd = dial();
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  getBlobs(state, "GET /blob HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", dial);
  httpd.Signal(SIGTERM).IgnoreError();  // it may have ended already; Wait tells nothing more
  httpd.Wait().IgnoreError();           // killed on purpose
}

BENCHMARK(BM_ForgewatchEventStream)->Arg(kWindow)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_EventStreamFloor)->Arg(kWindow)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ForgewatchListBuilds)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ListBuildsEncodingFloor)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ForgewatchImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ImportFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ForgewatchBlobGet)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_BlobGetBusybox)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
