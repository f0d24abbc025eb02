#include "common/pkg/profiling/cpu_profiler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"
#include "common/pkg/profiling/profile.h"

namespace norvak::profiling {
namespace {

constexpr base::Duration kPeriod = std::chrono::milliseconds(10);
constexpr int kMaxDepth = 64;
// Room for about a minute of samples of a fully busy 8-core machine; later samples are
// counted as lost.
constexpr size_t kBufferWords = 1 << 19;
constexpr uintptr_t kEndMarker = ~uintptr_t{0};

// Written by the signal handler, read once sampling has ended. Each record is its depth
// followed by that many addresses.
struct SampleBuffer {
  std::unique_ptr<uintptr_t[]> words{new uintptr_t[kBufferWords]};
  std::atomic<size_t> used{0};
  std::atomic<uint64_t> lost{0};
};

std::atomic<SampleBuffer*> g_buffer{nullptr};
std::atomic<int> g_inHandler{0};

uintptr_t interruptedPC(void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
#error "unsupported architecture"
#endif
}

// Async-signal-safe: no locks, no allocation (backtrace was warmed up at start).
void onSigprof(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  g_inHandler.fetch_add(1);
  if (SampleBuffer* buf = g_buffer.load()) {
    void* raw[kMaxDepth + 8];
    const int n = backtrace(raw, kMaxDepth + 8);
    const uintptr_t pc = interruptedPC(ucontext);
    // Frames above the interrupted instruction are the handler's own and the signal return.
    int first = 0;
    while (first < n && reinterpret_cast<uintptr_t>(raw[first]) != pc) ++first;
    uintptr_t frames[kMaxDepth];
    int depth = 0;
    if (first == n) {
      frames[depth++] = pc;  // the unwinder lost the signal frame: the leaf alone
    } else {
      for (int i = first; i < n && depth < kMaxDepth; ++i) frames[depth++] = reinterpret_cast<uintptr_t>(raw[i]);
    }
    const size_t size = static_cast<size_t>(depth) + 1;
    const size_t at = buf->used.fetch_add(size, std::memory_order_relaxed);
    if (at + size <= kBufferWords) {
      buf->words[at] = static_cast<uintptr_t>(depth);
      for (int i = 0; i < depth; ++i) buf->words[at + 1 + static_cast<size_t>(i)] = frames[i];
    } else {
      // Only the first record that does not fit starts inside the buffer: it marks the end.
      if (at < kBufferWords) buf->words[at] = kEndMarker;
      buf->lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_inHandler.fetch_sub(1);
  errno = savedErrno;
}

// Samples of equal stacks counted together; lost samples become one frameless sample.
std::vector<StackSample> aggregate(const SampleBuffer& buf) {
  std::map<std::vector<uintptr_t>, int64_t> counts;
  const size_t used = std::min(buf.used.load(), kBufferWords);
  for (size_t at = 0; at < used;) {
    const size_t depth = buf.words[at];
    if (depth == kEndMarker) break;
    std::vector<uintptr_t> pcs(&buf.words[at + 1], &buf.words[at + 1 + depth]);
    ++counts[pcs];
    at += depth + 1;
  }
  std::vector<StackSample> samples;
  for (auto& [pcs, count] : counts) samples.push_back({pcs, count});
  if (uint64_t lost = buf.lost.load()) samples.push_back({{}, static_cast<int64_t>(lost)});
  return samples;
}

struct Session {
  int fd = -1;
  std::unique_ptr<SampleBuffer> buffer;
  base::Time start;
  struct sigaction previous {};
};

std::mutex g_mu;  // guards g_session
std::unique_ptr<Session> g_session;

base::Error setTimer(base::Duration interval) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(interval).count();
  itimerval t{};
  t.it_interval.tv_sec = static_cast<time_t>(usec / 1000000);
  t.it_interval.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  t.it_value = t.it_interval;
  if (::setitimer(ITIMER_PROF, &t, nullptr) != 0) return base::Wrap(base::Errno(errno), "setitimer");
  return {};
}

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap(base::Errno(errno), "writing CPU profile");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error StartCPUProfile(int fd) {
  std::lock_guard lock(g_mu);
  if (g_session) return base::Error::New("cpu profiling already in use");
  auto s = std::make_unique<Session>();
  s->fd = fd;
  s->buffer = std::make_unique<SampleBuffer>();
  s->start = base::Now();
  // The first backtrace loads the unwinder, which allocates: never in the handler.
  void* warm[1];
  backtrace(warm, 1);

  struct sigaction sa {};
  sa.sa_sigaction = onSigprof;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPROF, &sa, &s->previous) != 0) return base::Wrap(base::Errno(errno), "sigaction");
  g_buffer.store(s->buffer.get());
  if (base::Error err = setTimer(kPeriod)) {
    g_buffer.store(nullptr);
    ::sigaction(SIGPROF, &s->previous, nullptr);
    return err;
  }
  g_session = std::move(s);
  return {};
}

base::Error StopCPUProfile() {
  std::unique_ptr<Session> s;
  {
    std::lock_guard lock(g_mu);
    s = std::move(g_session);
  }
  if (!s) return {};
  setTimer(base::Duration(0)).IgnoreError();
  g_buffer.store(nullptr);
  // A signal delivered just before the timer stopped may still be in a handler, which
  // would write into the buffer about to be read.
  while (g_inHandler.load() != 0) std::this_thread::yield();
  // Keep our handler (it does nothing now) rather than restore one that a late SIGPROF
  // could reach: the default action ends the process.
  const base::Time end = base::Now();
  auto profile = EncodeCPUProfile(aggregate(*s->buffer), s->start, end - s->start, kPeriod);
  if (!profile.ok()) return profile.error();
  return writeAll(s->fd, *profile);
}

}  // namespace norvak::profiling
