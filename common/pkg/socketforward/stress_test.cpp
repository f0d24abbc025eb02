// The link loaded as the engine pipe loads it, for a bounded time: large uploads written beside
// the reading of their answer, which the far end gives only once the upload is whole, and whose
// server asks the other side something half-way through and reads no further until it has the
// answer (the VM's proxy asks the backend for its settings during an image's load); downloads
// read slowly; creates (a request, a short answer, several on one channel); execs (both ends
// streaming at once); calls from the other side on their own; and the process's pool busy now
// and then. Each end of a channel is read where it arrives (as the engine API proxy reads its
// channels) or relayed to a socket by ProxyStreams (as the forwarders relay theirs). Every
// exchange must end: one that waits for a frame the link holds while nobody is woken to read it
// stalls, and the test names it beside both ends' state.
// NORVAK_MUX_STRESS_SECONDS sets how long the load lasts (a longer soak by hand); the test also
// builds with -fsanitize=thread in a build folder of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/link_testing.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/netconn/conn.h"

namespace norvak::socketforward {
namespace {

using libproxy::Destination;
using libproxy::Multiplexer;
using libproxy::PeerType;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what any exchange here takes (milliseconds; an upload a fraction of a second under
// a sanitizer on a loaded machine): an exchange this old waits for what never comes.
constexpr auto kStalled = 20s;

std::chrono::seconds LoadTime() {
  const char* s = std::getenv("NORVAK_MUX_STRESS_SECONDS");
  return std::chrono::seconds(s != nullptr ? std::atoi(s) : 6);
}

char PatternByte(size_t i, uint32_t seed) { return static_cast<char>((i * 131 + seed) & 0xff); }

// The exchanges under way, for the watchdog: what each does and since when.
class Exchanges {
 public:
  size_t Begin(std::string what) {
    std::lock_guard l(m_);
    running_[next_] = {std::move(what), Clock::now()};
    return next_++;
  }
  void End(size_t id) {
    std::lock_guard l(m_);
    running_.erase(id);
  }
  // The exchanges under way for longer than kStalled, if any.
  std::optional<std::string> Stalled() {
    std::lock_guard l(m_);
    std::string out;
    for (const auto& [id, r] : running_) {
      if (Clock::now() - r.since < kStalled) continue;
      out += r.what + " for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.since).count()) + " s\n";
    }
    return out.empty() ? std::nullopt : std::optional(out);
  }
  size_t Count() {
    std::lock_guard l(m_);
    return next_;
  }

 private:
  struct Running {
    std::string what;
    Clock::time_point since;
  };
  std::mutex m_;
  size_t next_ = 0;
  std::map<size_t, Running> running_;
};

bool ReadExactly(netconn::Conn& c, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = c.Read(buf + got, n - got);
    if (!r.ok()) return false;
    got += *r;
  }
  return true;
}

bool WriteAll(netconn::Conn& c, const char* p, size_t n) {
  for (size_t off = 0; off < n;) {
    auto w = c.Write(p + off, n - off);
    if (!w.ok()) return false;
    off += *w;
  }
  return true;
}

// Writes n bytes of the pattern in pieces of uneven sizes.
bool WritePattern(netconn::Conn& c, size_t n, uint32_t seed, std::mt19937& rng) {
  std::string piece;
  for (size_t off = 0; off < n;) {
    piece.resize(std::min<size_t>(n - off, 1 + rng() % (300 << 10)));
    for (size_t i = 0; i < piece.size(); i++) piece[i] = PatternByte(off + i, seed);
    if (!WriteAll(c, piece.data(), piece.size())) return false;
    off += piece.size();
  }
  return true;
}

// Reads n bytes and checks them against the pattern; calls half(), once, after half of them.
bool ReadPattern(netconn::Conn& c, size_t n, uint32_t seed, const std::function<bool()>& half = {}) {
  std::vector<char> buf(64 << 10);
  bool asked = false;
  for (size_t off = 0; off < n;) {
    if (!asked && half && off >= n / 2) {
      asked = true;
      if (!half()) return false;
    }
    auto r = c.Read(buf.data(), std::min(buf.size(), n - off));
    if (!r.ok()) return false;
    for (size_t i = 0; i < *r; i++) {
      if (buf[i] != PatternByte(off + i, seed)) return false;
    }
    off += *r;
  }
  return true;
}

constexpr size_t kCallRequest = 10, kCallAnswer = 2048, kCreateRequest = 300, kCreateAnswer = 1000;

class LinkUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)logger::testing::CapturedLog::Get();
    std::tie(host_, vm_) = testing::LinkedMultiplexers();
    ASSERT_TRUE(host_ && vm_);
    // Each end reads its link and takes channels from the event loop, as the sessions do.
    for (auto* m : {&host_, &vm_}) {
      tasks_.Go("link", [this, m = *m](const base::Context& ctx) {
        libproxy::RunAccepting(ctx, *m, [this](libproxy::Accepted a) { Serve(std::move(a)); }).IgnoreError();
      });
    }
  }
  void TearDown() override {
    // The link's end ends every channel, which the servers and relays wait on.
    host_->Close().IgnoreError();
    vm_->Close().IgnoreError();
    tasks_.Stop();
    streams_.Wait();
  }

  static std::shared_ptr<netconn::Conn> Socket(int fd) {
    return std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "local"}, netconn::Addr{"unix", "remote"});
  }

  // A failure of an exchange, unless the watchdog has cut the link for a stall (which it
  // reports itself).
  void Failed(const std::string& what) {
    if (!stalled_) ADD_FAILURE() << what;
  }

  // Serves a channel the other end opened by its destination, on a task of its own:
  // "[relay/]call", "[relay/]create", "[relay/]exec", "[relay/]upload/<bytes>/<seed>".
  void Serve(libproxy::Accepted a) {
    std::shared_ptr<netconn::Conn> ch = std::move(a.conn);
    std::string what = a.destination.Path;
    const bool relayed = base::HasPrefix(what, "relay/");
    if (relayed) what = what.substr(6);
    tasks_.Go("serve " + what, [this, ch, what, relayed](const base::Context& ctx) {
      std::shared_ptr<netconn::Conn> c = relayed ? Relayed(ctx, ch) : ch;
      if (!c) return;
      Answer(*c, what);
      c->Close().IgnoreError();
    });
  }

  // The far end of a socket whose near end is relayed to ch, as the forwarders relay a
  // channel; null (the test failed) when no socket could be made.
  std::shared_ptr<netconn::Conn> Relayed(const base::Context& ctx, std::shared_ptr<netconn::Conn> ch) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      Failed("socketpair");
      ch->Close().IgnoreError();
      return nullptr;
    }
    streams_.Start(ctx, std::move(ch), Socket(fds[0]));
    return Socket(fds[1]);
  }

  // The server's side of an exchange, on the channel or on the socket it is relayed to.
  void Answer(netconn::Conn& c, const std::string& what) {
    if (what == "call") {
      char req[kCallRequest];
      if (!ReadExactly(c, req, sizeof req)) return Failed("the call's request did not come");
      std::string answer(kCallAnswer, 's');
      if (!WriteAll(c, answer.data(), answer.size())) return Failed("the call's answer did not go");
    } else if (what == "create") {
      // Several on one connection, as a client's pool reuses it.
      char req[kCreateRequest];
      std::string answer(kCreateAnswer, 'c');
      while (ReadExactly(c, req, sizeof req)) {
        if (!WriteAll(c, answer.data(), answer.size())) return Failed("a create's answer did not go");
      }
    } else if (what == "exec") {
      // Echoes as it reads, until the client's end of data.
      std::vector<char> buf(32 << 10);
      for (;;) {
        auto r = c.Read(buf.data(), buf.size());
        if (!r.ok()) break;
        if (!WriteAll(c, buf.data(), *r)) return Failed("an exec's echo did not go");
      }
      c.CloseWrite().IgnoreError();
    } else if (base::HasPrefix(what, "download/")) {
      auto parts = base::Split(what, "/");
      std::mt19937 rng(static_cast<uint32_t>(std::stoul(parts[2])));
      if (!WritePattern(c, std::stoul(parts[1]), static_cast<uint32_t>(std::stoul(parts[2])), rng)) {
        return Failed(what + ": it did not go");
      }
      c.CloseWrite().IgnoreError();
    } else if (base::HasPrefix(what, "upload/")) {
      auto parts = base::Split(what, "/");
      const size_t n = std::stoul(parts[1]);
      const uint32_t seed = static_cast<uint32_t>(std::stoul(parts[2]));
      // Half-way, the server asks the other side and reads no more until it has the answer:
      // the upload's writer waits for credit meanwhile.
      const bool whole = ReadPattern(c, n, seed, [&] { return Call(*vm_, "call from an upload's server"); });
      if (!whole) return Failed(what + ": the upload did not arrive whole");
      if (!WriteAll(c, "ok\n", 3)) return Failed(what + ": its answer did not go");
    }
  }

  // A channel dialled from m to `dest`, used where it is (as the engine API proxy uses its
  // channels) or through a socket relayed to it (as a forwarded socket's client uses one).
  std::shared_ptr<netconn::Conn> Open(Multiplexer& m, const std::string& dest, bool relayed) {
    auto c = m.Dial(Destination{.Proto = libproxy::ProtoUnix, .Path = dest});
    if (!c.ok()) return nullptr;
    std::shared_ptr<netconn::Conn> ch = std::move(*c);
    return relayed ? Relayed(tasks_.context(), std::move(ch)) : ch;
  }

  // A call from m to the other side, on a channel of its own; false when it failed.
  bool Call(Multiplexer& m, const std::string& who) {
    unsigned r;
    {
      std::lock_guard l(rng_m_);
      r = rng_();
    }
    const std::string dest = std::string(r % 2 ? "relay/" : "") + "call";
    const size_t id = exchanges_.Begin(who + " (" + dest + ")");
    auto c = Open(m, dest, r % 4 < 2);
    std::string answer(kCallAnswer, '\0');
    const bool ok = c && WriteAll(*c, "settings?\n", kCallRequest) && ReadExactly(*c, answer.data(), answer.size()) &&
                    answer == std::string(kCallAnswer, 's');
    if (c) c->Close().IgnoreError();
    exchanges_.End(id);
    if (!ok) Failed(who + " (" + dest + ") failed");
    return ok;
  }

  // One exchange of a client on the host, chosen at random.
  void Exchange(std::mt19937& rng) {
    const std::string prefix = rng() % 2 ? "relay/" : "";
    const bool relayed = rng() % 2;
    const unsigned kind = rng() % 10;
    if (kind < 3) {
      const size_t n = (64 << 10) + rng() % (3 << 20);
      const uint32_t seed = rng();
      const std::string what = prefix + "upload/" + std::to_string(n) + "/" + std::to_string(seed);
      const size_t id = exchanges_.Begin(what);
      if (auto c = Open(*host_, what, relayed)) {
        // The body is written beside the reading of the answer, as the engine API proxy writes
        // a request's body: both wait on the link at once.
        std::atomic<bool> written{false};
        std::mt19937 wrng(seed);
        base::Task writer("upload writer", [&] { written = WritePattern(*c, n, seed, wrng); });
        char ok[3];
        if (!ReadExactly(*c, ok, 3) || std::string(ok, 3) != "ok\n") Failed(what + " was not answered");
        writer.Join();
        if (!written) Failed(what + " was not written");
        c->Close().IgnoreError();
      } else {
        Failed(what + ": its dial failed");
      }
      exchanges_.End(id);
    } else if (kind < 4) {
      // A reader that takes its bytes slowly, stopping with the next ones at hand.
      const size_t n = 1 + rng() % (1 << 20);
      const uint32_t seed = rng();
      const std::string what = prefix + "download/" + std::to_string(n) + "/" + std::to_string(seed);
      const size_t id = exchanges_.Begin(what);
      auto c = Open(*host_, what, relayed);
      std::vector<char> buf(1 + rng() % (64 << 10));
      size_t got = 0;
      bool same = c != nullptr;
      while (same && got < n) {
        auto r = c->Read(buf.data(), std::min(buf.size(), n - got));
        if (!r.ok()) break;
        for (size_t i = 0; i < *r; i++) same = same && buf[i] == PatternByte(got + i, seed);
        got += *r;
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
      if (!same || got != n) Failed(what + " came as " + std::to_string(got) + " bytes, or others");
      if (c) c->Close().IgnoreError();
      exchanges_.End(id);
    } else if (kind < 7) {
      const size_t id = exchanges_.Begin(prefix + "create");
      auto c = Open(*host_, prefix + "create", relayed);
      const std::string req(kCreateRequest, 'r');
      std::string answer(kCreateAnswer, '\0');
      for (unsigned i = 0, n = 1 + rng() % 4; c && i < n; i++) {
        if (!WriteAll(*c, req.data(), req.size()) || !ReadExactly(*c, answer.data(), answer.size())) {
          Failed(prefix + "create " + std::to_string(i) + " was not answered");
          break;
        }
      }
      if (c) c->Close().IgnoreError();
      exchanges_.End(id);
    } else {
      const size_t n = 1 + rng() % (512 << 10);
      const uint32_t seed = rng();
      const size_t id = exchanges_.Begin(prefix + "exec of " + std::to_string(n) + " bytes");
      if (auto c = Open(*host_, prefix + "exec", relayed)) {
        std::mt19937 wrng(seed);
        base::Task writer("exec writer", [&] {
          if (WritePattern(*c, n, seed, wrng)) c->CloseWrite().IgnoreError();
        });
        if (!ReadPattern(*c, n, seed)) Failed(prefix + "exec's echo did not come whole");
        writer.Join();
        c->Close().IgnoreError();
      } else {
        Failed("exec's dial failed");
      }
      exchanges_.End(id);
    }
    // Short pauses leave the link quiet between exchanges now and then: a frame nobody reads
    // is then not rescued by the next one's arrival.
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }

  std::shared_ptr<Multiplexer> host_, vm_;
  Exchanges exchanges_;
  std::atomic<bool> stalled_{false};
  std::mutex rng_m_;
  std::mt19937 rng_{7};
  ProxyStreams streams_;  // waited for after the tasks, whose context ends them
  base::TaskGroup tasks_;
};

std::string State(Multiplexer& m) {
  logger::testing::StringWriter w;
  m.DumpState(w).IgnoreError();  // what it could write is what the message shows
  return w.out;
}

TEST_F(LinkUnderLoad, EveryExchangeEnds) {
  const auto end = Clock::now() + LoadTime();
  std::string stall;
  std::atomic<bool> done{false};
  base::Task watchdog("watchdog", [&] {
    while (!done) {
      std::this_thread::sleep_for(100ms);
      auto s = exchanges_.Stalled();
      if (!s) continue;
      stall = *s + "host:\n" + State(*host_) + "vm:\n" + State(*vm_);
      stalled_ = true;
      // Ends every wait, so that the test ends and says what stalled.
      host_->Close().IgnoreError();
      vm_->Close().IgnoreError();
      return;
    }
  });
  std::vector<base::Task> clients;
  for (int i = 0; i < 10; i++) {
    clients.emplace_back("client", [&, i] {
      std::mt19937 rng(100 + i);
      while (Clock::now() < end && !stalled_) Exchange(rng);
    });
  }
  // Calls from the VM's side on their own, beside those the uploads make.
  clients.emplace_back("vm caller", [&] {
    std::mt19937 rng(99);
    while (Clock::now() < end && !stalled_) {
      if (!Call(*vm_, "call from the vm")) break;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    }
  });
  // The process's pool busy now and then with work that waits, as a loaded backend's is: the
  // link's runs, accepts and relays queue behind it.
  clients.emplace_back("pool load", [&] {
    std::vector<base::LoopRegistration> jobs;
    while (Clock::now() < end && !stalled_) {
      jobs.clear();
      for (int i = 0; i < 300; i++) {
        jobs.push_back(base::EventLoop::Process().Post("stress load", [] { std::this_thread::sleep_for(20ms); }));
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  clients.clear();
  done = true;
  watchdog.Join();
  EXPECT_EQ(stall, "");
  std::printf("%zu exchanges in %lld s\n", exchanges_.Count(), static_cast<long long>(LoadTime().count()));
}

}  // namespace
}  // namespace norvak::socketforward
