// The sync engine's transfer layer against rsync on the same tree in the same run: delta
// signatures, deltification and patching of large files, a tree of small files, and
// compressed streams. The tree is made by bench/sync_tree.sh (once; kept in /tmp).
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/compression/compression.h"
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"
#include "sync/pkg/synchronization/rsync/transmission.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace rsync = sync::rsync;
namespace stream = sync::stream;

// The folder is prepared once per process, on the first call, and holds base and target versions
// of the big and small parts. That first call may take long, so each benchmark makes it before its
// timed loop.
const std::string& Tree() {
  static const std::string tree = [] {
    const char* env = std::getenv("NORVAK_SYNC_BENCH_TREE");
    std::string dir = env ? env : "/tmp/norvak-sync-bench-tree";
    std::string cmd = std::string("bash ") + NORVAK_SYNC_TREE_SCRIPT + " " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir;
  }();
  return tree;
}

// The process id keeps concurrent runs apart. The exit handler works the path out again because
// atexit takes a plain function, which cannot capture the string.
const std::string& Scratch() {
  static const std::string dir = [] {
    std::string d = fs::temp_directory_path() / ("norvak-sync-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("norvak-sync-bench-" + std::to_string(getpid()))); });
    return d;
  }();
  return dir;
}

std::vector<std::string> BigFiles() {
  std::vector<std::string> names;
  for (int i = 0; i < 10; i++) names.push_back("big/file" + std::to_string(i));
  return names;
}

// Spreads 20,000 names over 200 folders, 100 in each: number 201 becomes small/d001/f00201.txt. As
// generated, neighbouring names lie in different folders, which is what the sort undoes.
std::vector<std::string> SmallFiles() {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "small/d%03d/f%05d.txt", i % 200, i);
    names.push_back(buf);
  }
  std::sort(names.begin(), names.end());  // parents of one folder open once
  return names;
}

// Throws when a file is missing, because this form of file_size takes no error code.
uint64_t TotalSize(const std::string& root, const std::vector<std::string>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += fs::file_size(fs::path(root) / f);
  return n;
}

// Runs a program found through PATH, with its standard output discarded and its standard error
// left visible, and aborts the benchmark unless it exits with 0. A timed call includes the cost of
// starting the process.
void Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(args[0], args.data());
    // Reached when execvp fails. _exit skips the exit handlers and the flushing of stdio buffers
    // that the child inherited from its parent; the parent sees 127 and aborts.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// A fresh copy of the base folder part, as the receiving side holds it.
std::string FreshBase(const std::string& part) {
  // Every caller shares this one folder, so a new call destroys the result of the one before. The
  // copy has to be renewed for each iteration: a finished transfer leaves the target's content
  // there, and the next one would find nothing to change.
  std::string dest = Scratch() + "/dest";
  fs::remove_all(dest);
  fs::create_directories(dest);
  Run({"cp", "-a", Tree() + "/base/" + part, dest + "/"});
  return dest;
}

// The result is in the order of the names, one signature for each, so callers pair sigs[i] with
// files[i].
std::vector<rsync::Signature> Signatures(const std::string& root, const std::vector<std::string>& files) {
  rsync::Engine engine;
  std::vector<rsync::Signature> out;
  for (const auto& f : files) {
    auto opened = sync::filesystem::OpenFile(root + "/" + f, false);
    out.push_back(*engine.Signature(*opened->file, 0));
  }
  return out;
}

void BM_SyncSignature_Ours(benchmark::State& state) {
  const auto files = BigFiles();
  const std::string base = Tree() + "/base";
  rsync::Engine engine;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto opened = sync::filesystem::OpenFile(base + "/" + f, false);
      auto sig = engine.Signature(*opened->file, 0);
      benchmark::DoNotOptimize(sig);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(base, files)));
}
BENCHMARK(BM_SyncSignature_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncDeltify_Ours(benchmark::State& state) {
  const auto files = BigFiles();
  // The signatures are computed ahead of the loop, so the timing covers the sending side's work
  // alone.
  const auto sigs = Signatures(Tree() + "/base", files);
  const std::string target = Tree() + "/target";
  rsync::Engine engine;
  uint64_t literal = 0;
  for (auto _ : state) {
    // Reset on each pass, so that the counter reports the literal bytes of one pass over the files
    // and not a sum that grows with the iteration count.
    literal = 0;
    for (size_t i = 0; i < files.size(); i++) {
      auto opened = sync::filesystem::OpenFile(target + "/" + files[i], false);
      auto err = engine.Deltify(*opened->file, sigs[i], 0, [&](const rsync::Operation& op) -> base::Error {
        literal += op.data().size();
        return {};
      });
      if (err) state.SkipWithError(err.Message().c_str());
    }
  }
  state.counters["literal_MiB"] = static_cast<double>(literal) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
}
BENCHMARK(BM_SyncDeltify_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// Owns its descriptor. If the open fails, fd_ is negative, and the first write of any bytes
// reports the error.
class FileWriter final : public stream::WriteCloser {
 public:
  explicit FileWriter(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FileWriter() override { Close().IgnoreError(); }
  stream::IOResult Write(const uint8_t* p, size_t n) override {
    // The kernel may accept part of a buffer, so the loop goes on from where it stopped. On an
    // error the caller gets the number of bytes already written along with it.
    for (size_t done = 0; done < n;) {
      ssize_t r = write(fd_, p + done, n - done);
      if (r < 0) return {done, base::Errno(errno)};
      done += static_cast<size_t>(r);
    }
    return {n, {}};
  }
  using stream::Writer::Write;
  base::Error Close() override {
    if (fd_ >= 0) close(fd_);
    // Marks the file as closed, so that the destructor's call after an explicit Close does
    // nothing; by then the same number may belong to another file.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

// One end of a connection as a reader and a writer.
class FdStream final : public stream::Reader, public stream::Writer {
 public:
  // Borrows the descriptor and never closes it: the benchmark does that once both sides are done.
  explicit FdStream(int fd) : fd_(fd) {}
  stream::IOResult Read(uint8_t* p, size_t n) override {
    ssize_t r = read(fd_, p, n);
    if (r < 0) return {0, base::Errno(errno)};
    // A read of zero bytes means that the peer has shut down its sending side. It has to become an
    // explicit end-of-stream error, or a reader that loops until it has enough would see neither
    // progress nor a reason to stop.
    if (r == 0) return {0, base::ErrEOF};
    return {static_cast<size_t>(r), {}};
  }
  stream::IOResult Write(const uint8_t* p, size_t n) override {
    for (size_t done = 0; done < n;) {
      ssize_t r = write(fd_, p + done, n - done);
      if (r < 0) return {done, base::Errno(errno)};
      done += static_cast<size_t>(r);
    }
    return {n, {}};
  }
  using stream::Writer::Write;

 private:
  int fd_;
};

// The receiving side's staging in this benchmark: each file goes to "<path>.new" beside it.
class NewFileSinker final : public rsync::Sinker {
 public:
  explicit NewFileSinker(std::string root) : root_(std::move(root)) {}
  base::Result<std::unique_ptr<stream::WriteCloser>> Sink(const std::string& path) override {
    // For big/file3 this opens big/file3.new under the root. The base stays intact while
    // operations still copy blocks out of it; the benchmark renames the new file over it
    // afterwards.
    return std::unique_ptr<stream::WriteCloser>(std::make_unique<FileWriter>(root_ + "/" + path + ".new"));
  }

 private:
  std::string root_;
};

class FramedEncoder final : public rsync::Encoder {
 public:
  explicit FramedEncoder(stream::Writer* w) : buffered_(w, 1 << 16), encoder_(&buffered_) {}
  base::Error Encode(const rsync::Transmission& t) override { return encoder_.Encode(t); }
  // Sends what is still in the 64 KiB buffer. Without this step the tail of the transfer would
  // stay here while the receiving side waits for it.
  base::Error Finalize() override { return buffered_.Flush(); }

 private:
  // Must be declared before the encoder, which is constructed with its address; members are
  // initialized in declaration order.
  stream::BufferedWriter buffered_;
  sync::encoding::ProtobufEncoder encoder_;
};

class FramedDecoder final : public rsync::Decoder {
 public:
  // The buffer may read past the message being decoded, so one decoder has to serve a connection
  // for the whole transfer. A second one would miss the bytes that the first had already taken.
  explicit FramedDecoder(stream::Reader* r) : buffered_(r, 1 << 16), decoder_(&buffered_) {}
  base::Error Decode(rsync::Transmission& t) override { return decoder_.Decode(t); }
  base::Error Finalize() override { return {}; }

 private:
  stream::BufferedReader buffered_;
  sync::encoding::ProtobufDecoder decoder_;
};

void BM_SyncPatch_Ours(benchmark::State& state) {
  const auto files = BigFiles();
  const std::string base = Tree() + "/base", target = Tree() + "/target";
  const auto sigs = Signatures(base, files);
  rsync::Engine engine;
  // One list of operations per file, recorded ahead of the loop so that patching is timed without
  // deltification. Their order matters: each operation adds the next piece of the output file.
  std::vector<std::vector<rsync::Operation>> deltas;
  for (size_t i = 0; i < files.size(); i++) {
    auto opened = sync::filesystem::OpenFile(target + "/" + files[i], false);
    deltas.emplace_back();
    engine.Deltify(*opened->file, sigs[i], 0, [&](const rsync::Operation& op) -> base::Error {
      deltas.back().push_back(op);
      return {};
    }).IgnoreError();
  }
  // Each file is rebuilt into a new file, as a receiver does (never over one being written back).
  const std::string out = Scratch() + "/patched";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    for (size_t i = 0; i < files.size(); i++) {
      auto opened = sync::filesystem::OpenFile(base + "/" + files[i], false);
      // The writer's scope is one file, so closing it falls within the measured time.
      FileWriter w(out + "/" + std::to_string(i));
      for (const auto& op : deltas[i]) {
        if (auto err = engine.Patch(w, *opened->file, *opened->file, sigs[i], op)) state.SkipWithError("patch failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
}
BENCHMARK(BM_SyncPatch_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// The whole delta transfer of the large files as a session runs it: the receiving side
// computes the signatures of its bases, the sending side deltifies its files against them
// and streams framed transmissions over a connection, and the receiving side patches them
// into new files. The two sides run on their own threads, as they run on their own machines.
void BM_SyncBigFiles_Ours(benchmark::State& state) {
  const auto files = BigFiles();
  const std::string target = Tree() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = FreshBase("big");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    state.ResumeTiming();
    // Signatures are taken from the fresh copy, inside the timed part, because the receiver has to
    // compute them in a real transfer too.
    const auto sigs = Signatures(dest, files);
    FdStream senderEnd(fds[0]), receiverEnd(fds[1]);
    // Written by the sender thread and read after the join, so it needs no lock.
    base::Error sendErr;
    std::thread sender([&] {
      FramedEncoder encoder(&senderEnd);
      auto receiver = rsync::NewEncodingReceiver(&encoder);
      sendErr = rsync::Transmit(target, files, sigs, *receiver);
    });
    NewFileSinker sinker(dest);
    auto receiver = rsync::NewReceiver(dest, files, sigs, &sinker);
    FramedDecoder decoder(&receiverEnd);
    auto err = rsync::DecodeToReceiver(decoder, files.size(), **receiver);
    // The join comes before the error check and before the descriptors are closed, since the
    // thread uses both.
    sender.join();
    if (err || sendErr) state.SkipWithError((err ? err : sendErr).Message().c_str());
    // Puts the new files in place of their bases, within the measured time, once every file has
    // been received.
    for (const auto& f : files) fs::rename(dest + "/" + f + ".new", dest + "/" + f);
    state.PauseTiming();
    close(fds[0]);
    close(fds[1]);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
}
BENCHMARK(BM_SyncBigFiles_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// rsync's delta transfer of one part of the tree into a fresh copy of its base (-I: every
// file is compared, as the engine does once a scan found it changed).
void RsyncDeltas(benchmark::State& state, const std::string& part, const std::vector<std::string>& files) {
  const std::string target = Tree() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = FreshBase(part);
    state.ResumeTiming();
    // The trailing slashes make rsync merge the folder's contents instead of creating a folder
    // inside the destination. Between local paths rsync copies whole files by default, so
    // --no-whole-file is needed to get its delta algorithm.
    Run({"rsync", "-a", "-I", "--no-whole-file", target + "/" + part + "/", dest + "/" + part + "/"});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
}

void BM_SyncBigFiles_Rsync(benchmark::State& state) { RsyncDeltas(state, "big", BigFiles()); }
// Real time is essential here: the work happens in a child process, which the benchmark thread's
// own CPU time would not show.
BENCHMARK(BM_SyncBigFiles_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// 20,000 small files: the receiver's signatures, the sender's transmission of every file
// and the receiver's patching into its staging store.
void BM_SyncSmallTree_Ours(benchmark::State& state) {
  const auto files = SmallFiles();
  const std::string target = Tree() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = FreshBase("small");
    state.ResumeTiming();
    const auto sigs = Signatures(dest, files);
    // The store lies inside the destination, so the next fresh copy removes it too and each
    // iteration starts with an empty one.
    sync::endpoint::local::staging::Stager stager(dest + "/.staging", false, 0, sync::hashing::NewSHA1);
    if (stager.Initialize()) state.SkipWithError("staging");
    auto receiver = rsync::NewReceiver(dest, files, sigs, &stager);
    // Transmit feeds the receiver directly, on this thread, with no encoding or socket between
    // them. The measurement ends with the staged files; nothing is moved over the bases.
    if (auto err = rsync::Transmit(target, files, sigs, **receiver)) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
}
BENCHMARK(BM_SyncSmallTree_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncSmallTree_Rsync(benchmark::State& state) { RsyncDeltas(state, "small", SmallFiles()); }
BENCHMARK(BM_SyncSmallTree_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// A compressed stream carrying the large files whole, as an endpoint connection carries a
// supply of files: the sending side writes 64 KiB messages into the compressor and flushes
// once the transfer is complete (the transmission encoder flushes when it is finalized), the
// receiving side decompresses and writes the files out as the bytes arrive; each side on its
// own thread.
void BM_SyncCompressedStream_Ours(benchmark::State& state) {
  const auto algorithm = static_cast<sync::compression::Algorithm>(state.range(0));
  const auto files = BigFiles();
  const std::string target = Tree() + "/target";
  const std::string dest = Scratch() + "/stream";
  fs::create_directories(dest);
  // Holds the count of the latest iteration, since the sender overwrites it each time. It is read
  // only after that thread has been joined.
  uint64_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    state.ResumeTiming();
    std::thread sender([&] {
      FdStream connection(fds[0]);
      // Sits between the compressor and the socket, so it counts compressed bytes.
      class Counting final : public stream::Writer {
       public:
        explicit Counting(stream::Writer* w) : w_(w) {}
        stream::IOResult Write(const uint8_t* p, size_t n) override {
          bytes += n;
          return w_->Write(p, n);
        }
        uint64_t bytes = 0;

       private:
        stream::Writer* w_;
      } counting(&connection);
      auto compressor = sync::compression::Compress(algorithm, &counting);
      std::vector<uint8_t> chunk(1 << 16);
      for (const auto& f : files) {
        auto src = sync::filesystem::OpenFile(target + "/" + f, false);
        while (true) {
          auto res = stream::ReadFull(*src->file, chunk.data(), chunk.size());
          // The data is written before the error is looked at, because the last, short piece of a
          // file can arrive together with the end-of-file error. A file of 150,000 bytes gives
          // pieces of 65,536, 65,536 and 18,928.
          if (res.n > 0) (void)compressor->Write(chunk.data(), res.n);
          if (res.err) break;
        }
      }
      // The order matters: flushing and closing the compressor can still produce output, which
      // must go out before the socket's sending side is shut down and before the count is taken.
      compressor->Flush().IgnoreError();
      compressor->Close().IgnoreError();
      shutdown(fds[0], SHUT_WR);
      wire = counting.bytes;
    });
    FdStream connection(fds[1]);
    auto decompressor = sync::compression::Decompress(algorithm, &connection);
    std::vector<uint8_t> out(1 << 16);
    for (const auto& f : files) {
      // The stream carries no file boundaries, so the receiver takes each length from the source
      // file and relies on both sides using the same file order.
      uint64_t size = fs::file_size(target + "/" + f);
      FileWriter w(dest + "/" + fs::path(f).filename().string());
      while (size > 0) {
        // The cap keeps a read from taking bytes of the next file. With 70,000 bytes left, the
        // first read asks for 65,536 and, if that is filled, the next for 4,464.
        auto r = decompressor->Read(out.data(), std::min<uint64_t>(out.size(), size));
        if (r.err) {
          state.SkipWithError(r.err.Message().c_str());
          break;
        }
        (void)w.Write(out.data(), r.n);
        size -= r.n;
      }
    }
    sender.join();
    state.PauseTiming();
    close(fds[0]);
    close(fds[1]);
    state.ResumeTiming();
  }
  // Compressed bytes over original bytes: 25 MiB sent for 100 MiB of files gives 0.25, so lower is
  // better.
  state.counters["wire_ratio"] = static_cast<double>(wire) / static_cast<double>(TotalSize(target, files));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
  state.SetLabel(sync::compression::MarshalText(algorithm));
}
BENCHMARK(BM_SyncCompressedStream_Ours)
    ->Arg(sync::compression::AlgorithmDeflate)
    ->Arg(sync::compression::AlgorithmZstandard)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(MinMedianMax<5>);

void BM_SyncCompressedStream_Rsync(benchmark::State& state) {
  // The argument is this benchmark's own numbering, 0 for zlib and 1 for zstd, separate from the
  // Algorithm values that the benchmark above takes.
  const char* choice = state.range(0) == 0 ? "zlib" : "zstd";
  const auto files = BigFiles();
  const std::string target = Tree() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = Scratch() + "/rsync-z";
    // The destination is emptied each time, or rsync would skip files that it finds already up to
    // date.
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    Run({"rsync", "-a", "-z", std::string("--compress-choice=") + choice, "--whole-file", target + "/big/", dest + "/"});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(target, files)));
  state.SetLabel(choice);
}
BENCHMARK(BM_SyncCompressedStream_Rsync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
