// The main of every fuzz target (a file that defines LLVMFuzzerTestOneInput, as libFuzzer
// targets do). Two modes:
//   <target> CORPUS...                     runs every file under the folders once (the replay
//                                          that ctest runs: seeds and inputs that once failed);
//   <target> --fuzz SECONDS --save DIR CORPUS...
//                                          mutates the corpus for SECONDS and, when an input
//                                          crashes, hangs or trips a sanitizer, writes it to DIR
//                                          before the process dies, so that the replay keeps it.
//                                          Each input is also written to DIR/.current before it
//                                          runs: a death no handler sees (UBSan's, an OOM kill)
//                                          leaves it there for scripts/fuzz to keep.
// No coverage feedback: mutations start from the corpus (flips, inserts, deletes, repeats,
// splices of other entries, boundary numbers) and stack a few at a time.
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "base/fuzzmain/scratch.h"
#include "base/testmain/user_data.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// One input longer than this is cut: parsers bound what they read, and long inputs only slow
// the search down.
constexpr size_t kMaxInput = 64 << 10;
// An input that spins longer than this (CPU seconds) is taken for a hang.
constexpr int kHangSeconds = 30;

// What the crash handlers need; written before each run, read only while dying.
struct Current {
  std::string save_dir;
  std::mutex m;  // guards input against the watchdog
  std::vector<uint8_t> input;
  std::atomic<bool> saved{false};
  int current_fd = -1;  // DIR/.current while mutating
};
Current g_current;

std::string HexDigest(const std::vector<uint8_t>& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Keeps the input that is killing the process (once, whichever handler comes first).
void SaveCurrent(const char* why) {
  if (g_current.save_dir.empty() || g_current.saved.exchange(true)) return;
  std::error_code ec;
  fs::create_directories(g_current.save_dir, ec);
  const std::string path = g_current.save_dir + "/" + HexDigest(g_current.input);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(g_current.input.data()),
            static_cast<std::streamsize>(g_current.input.size()));
  out.close();
  std::fprintf(stderr, "\nfuzz: %s; input saved as %s\n", why, path.c_str());
}

void OnFatalSignal(int sig) {
  SaveCurrent(strsignal(sig));
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallCrashHandlers() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback([] { SaveCurrent("sanitizer report"); });
#endif
  std::set_terminate([] {
    SaveCurrent("uncaught exception");
    std::abort();
  });
  // The sanitizers handle SIGSEGV and SIGBUS themselves (and call the death callback).
  for (int sig : {SIGABRT, SIGFPE, SIGILL}) signal(sig, OnFatalSignal);
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > kMaxInput) data.resize(kMaxInput);
  return data;
}

// Every regular file under the folders, in a stable order.
std::vector<fs::path> CorpusFiles(const std::vector<std::string>& dirs) {
  std::vector<fs::path> files;
  for (const std::string& d : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(d, ec)) {
      files.emplace_back(d);
      continue;
    }
    if (!fs::is_directory(d, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(d, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Stops the process when one input runs too long, keeping that input. Time is the main
// thread's CPU time, so that a machine that stalls the process (load, swapping) is not taken
// for a hang; an input that blocks without spinning is left to the caller's own timeout.
class Watchdog {
 public:
  Watchdog() {
    if (pthread_getcpuclockid(pthread_self(), &clock_) != 0) clock_ = CLOCK_MONOTONIC;
    thread_ = std::thread([this] { Run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Begin() { started_.store(Now()); }
  void End() { started_.store(0); }

 private:
  int64_t Now() const {
    timespec ts{};
    clock_gettime(clock_, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + 1;  // never 0
  }
  void Run() {
    std::unique_lock lock(m_);
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const int64_t s = started_.load();
      if (s == 0 || Now() - s <= int64_t{kHangSeconds} * 1000000000) continue;
      // The input cannot change while we hold its lock; the run may have ended meanwhile.
      std::lock_guard input_lock(g_current.m);
      if (started_.load() != s) continue;
      SaveCurrent("input ran too long");
      std::_Exit(70);
    }
  }
  clockid_t clock_ = CLOCK_MONOTONIC;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int64_t> started_{0};
  std::thread thread_;
};

void RunOne(Watchdog& dog, const std::vector<uint8_t>& input) {
  {
    std::lock_guard lock(g_current.m);
    g_current.input = input;
    // The copy only serves a death no handler sees (a kill from outside); a disk that fills
    // for a moment must not fail the run, so the copy is dropped and the search goes on.
    if (g_current.current_fd >= 0 &&
        (ftruncate(g_current.current_fd, 0) != 0 ||
         pwrite(g_current.current_fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))) {
      std::fprintf(stderr, "fuzz: writing .current: %s; going on without it\n", std::strerror(errno));
      close(g_current.current_fd);
      g_current.current_fd = -1;
    }
    dog.Begin();
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  dog.End();
}

// Mutates the corpus; one mutator per process, seeded from the clock unless FUZZ_SEED is set.
class Mutator {
 public:
  Mutator(std::vector<std::vector<uint8_t>> corpus, uint64_t seed) : corpus_(std::move(corpus)), rng_(seed) {
    if (corpus_.empty()) corpus_.emplace_back();
  }

  std::vector<uint8_t> Next() {
    // Mostly start over from an entry; sometimes keep stacking on the previous input.
    if (last_.empty() || Below(4) != 0) last_ = corpus_[Below(corpus_.size())];
    const size_t n = 1 + Below(4);
    for (size_t i = 0; i < n; ++i) MutateOnce(last_);
    if (last_.size() > kMaxInput) last_.resize(kMaxInput);
    return last_;
  }

 private:
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }

  void MutateOnce(std::vector<uint8_t>& d) {
    static const char* const kTokens[] = {
        "0", "-1", "255", "256", "65535", "65536", "2147483647", "2147483648", "-2147483649",
        "4294967296", "9223372036854775807", "9223372036854775808", "1e308", "1e-400", "NaN", "null",
        "true", "{}", "[]", "\"\"", "\\u0000", "\\ud800", "%", "%zz", "\xff", "\xc0\x80", "\r\n", "\n\n",
        ":", "//", "@", "[::1]", "..", "/", "=", "&", ";", "\"", "\\",
    };
    switch (Below(d.empty() ? 3 : 9)) {
      case 0: {  // insert random bytes
        const size_t at = Below(d.size() + 1);
        const size_t n = 1 + Below(8);
        std::vector<uint8_t> ins(n);
        for (auto& b : ins) b = Byte();
        d.insert(d.begin() + static_cast<long>(at), ins.begin(), ins.end());
        break;
      }
      case 1: {  // insert a boundary token
        const std::string_view t = kTokens[Below(std::size(kTokens))];
        const size_t at = Below(d.size() + 1);
        d.insert(d.begin() + static_cast<long>(at), t.begin(), t.end());
        break;
      }
      case 2: {  // splice a piece of another entry in
        const auto& other = corpus_[Below(corpus_.size())];
        if (other.empty()) break;
        const size_t from = Below(other.size());
        const size_t n = 1 + Below(other.size() - from);
        const size_t at = Below(d.size() + 1);
        d.insert(d.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                 other.begin() + static_cast<long>(from + n));
        break;
      }
      case 3:  // flip a bit
        d[Below(d.size())] ^= static_cast<uint8_t>(1u << Below(8));
        break;
      case 4:  // set a byte
        d[Below(d.size())] = Byte();
        break;
      case 5: {  // delete a range
        const size_t at = Below(d.size());
        const size_t n = 1 + Below(std::min<size_t>(d.size() - at, 16));
        d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        break;
      }
      case 6: {  // repeat a range (deep nesting, long runs)
        const size_t at = Below(d.size());
        const size_t n = 1 + Below(std::min<size_t>(d.size() - at, 16));
        const std::vector<uint8_t> piece(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        const size_t times = 1 + Below(64);
        for (size_t i = 0; i < times; ++i) d.insert(d.begin() + static_cast<long>(at), piece.begin(), piece.end());
        break;
      }
      case 7:  // cut the tail (truncated frames and documents)
        d.resize(Below(d.size()));
        break;
      case 8: {  // a boundary byte or a digit
        static const uint8_t kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '0', '9', '-', '.', 'e'};
        d[Below(d.size())] = kBytes[Below(std::size(kBytes))];
        break;
      }
    }
  }

  std::vector<std::vector<uint8_t>> corpus_;
  std::vector<uint8_t> last_;
  std::mt19937_64 rng_;
};

int Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--fuzz SECONDS --save DIR] CORPUS_DIR_OR_FILE...\n", argv0);
  return 2;
}

}  // namespace

namespace norvak::fuzzmain {

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "norvak-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("fuzz: making the scratch folder");
      std::abort();
    }
    return tmpl;
  }();
  // Registered once the name is made, so that it runs before the name is destroyed.
  static const bool removed_at_exit = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(ScratchDir(), ec);
    }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

}  // namespace norvak::fuzzmain

int main(int argc, char** argv) {
  norvak::testmain::KeepUserDataOut();
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = -1;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--fuzz" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--save" && i + 1 < argc) {
      g_current.save_dir = argv[++i];
    } else if (a.starts_with("--")) {
      return Usage(argv[0]);
    } else {
      dirs.emplace_back(a);
    }
  }
  if (dirs.empty()) return Usage(argv[0]);
  InstallCrashHandlers();

  const std::vector<fs::path> files = CorpusFiles(dirs);
  std::vector<std::vector<uint8_t>> corpus;
  corpus.reserve(files.size());
  Watchdog dog;
  // The empty input first: every parser meets it sooner or later.
  RunOne(dog, {});
  for (const fs::path& f : files) {
    corpus.push_back(ReadFile(f));
    RunOne(dog, corpus.back());
  }
  std::printf("fuzz: replayed %zu inputs\n", files.size() + 1);
  if (seconds <= 0) return 0;

  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("fuzz: mutating for %.0f s (FUZZ_SEED=%llu)\n", seconds, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  const std::string current_path = g_current.save_dir + "/.current";
  if (!g_current.save_dir.empty()) {
    std::error_code ec;
    fs::create_directories(g_current.save_dir, ec);
    g_current.current_fd = open(current_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_current.current_fd < 0) {
      std::fprintf(stderr, "fuzz: %s: %s; going on without it\n", current_path.c_str(), std::strerror(errno));
    }
  }
  Mutator mutator(std::move(corpus), seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 64; ++i, ++runs) RunOne(dog, mutator.Next());
  }
  if (g_current.current_fd >= 0) {
    close(g_current.current_fd);
    unlink(current_path.c_str());
  }
  std::printf("fuzz: %llu mutated inputs ran, none failed\n", static_cast<unsigned long long>(runs));
  return 0;
}
