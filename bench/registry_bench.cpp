// Blobs through the registry client against curl, from and to the same loopback registry in
// the same run: a 1 GiB read through the read seeker, and a 256 MiB upload in one streamed
// request (curl -T with the same method and target).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "standins/registry/registry.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();
// 2^30 = 1,073,741,824 bytes; size_t operands keep the shifts in the unsigned size type.
constexpr size_t kReadSize = size_t{1} << 30;
constexpr size_t kUploadSize = size_t{256} << 20;

// Holds what the four benchmarks share. Members are destroyed in reverse order of declaration, so
// the repository goes before the server it talks to; keep server first.
struct Fixture {
  Fixture() {
    server = std::move(*standins::registry::Server::Start());
    std::string data(kReadSize, '\0');
    // Marks the start of each 4096-byte block with the low byte of its number: offset 4096 gets 1,
    // and at 1 MiB the count is back to 0.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
    digest = server->PutBlob("bench/blob", std::move(data));
    registry::Named name;
    name.Path = "bench/blob";
    repo = *registry::client::NewRepository(name, server->URL(), registry::client::transport::NewTransport(nullptr, {}));
    std::string tmpl = (fs::temp_directory_path() / "norvak-registry-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // string.
    dir = mkdtemp(tmpl.data());
    upload = std::string(kUploadSize, 'u');
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before curl reads it.
    std::ofstream(dir + "/upload", std::ios::binary) << upload;
  }
  ~Fixture() { fs::remove_all(dir); }
  std::unique_ptr<standins::registry::Server> server;
  std::string digest;
  std::shared_ptr<registry::Repository> repo;
  std::string dir;
  std::string upload;
};

// Made on first use and taken down at exit, with its folder.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_BlobRead_ReadSeeker(benchmark::State& state) {
  // Fetched before the loop, so a first call that builds the fixture isn't timed.
  auto& f = F();
  // With a 1 MiB buffer, the whole blob takes at least 1024 reads.
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto r = f.repo->Blobs(kCtx)->Open(kCtx, f.digest);
    size_t total = 0;
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      // The end of the blob and a real failure both stop the loop here; the comparison of total
      // with kReadSize tells them apart.
      if (!n.ok()) break;
      total += *n;
    }
    if (total != kReadSize) state.SkipWithError("short read");
    (*r)->Close().IgnoreError();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void BM_BlobRead_Curl(benchmark::State& state) {
  auto& f = F();
  std::string url = f.server->URL() + "/v2/bench/blob/blobs/" + f.digest;
  for (auto _ : state) {
    // With -f curl exits with an error on an HTTP failure status, so Run reports it. The time
    // includes starting the process.
    base::Command curl("curl", {"-s", "-f", "-o", "/dev/null", url});
    if (curl.Run()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

// A reader over bytes held in memory, as the client's callers stream them.
class MemoryBody : public httpclient::ReadCloser {
 public:
  // Keeps a reference, not a copy, so the string must outlive the body; the fixture's upload does.
  explicit MemoryBody(const std::string& data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The end is reported by a call of its own, once all bytes are handed out; the read before it
    // may be shorter than n.
    if (pos_ == data_.size()) return base::ErrEOF;
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override { return {}; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

void BM_BlobUpload_Client(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto w = f.repo->Blobs(kCtx)->Create(kCtx, {});
    auto n = (*w)->ReadFrom(std::make_shared<MemoryBody>(f.upload));
    if (!n.ok() || *n != static_cast<int64_t>(kUploadSize)) state.SkipWithError("upload failed");
    // Dropping the upload is left out of the time; each pass opens a new one.
    state.PauseTiming();
    (*w)->Cancel(kCtx).IgnoreError();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

void BM_BlobUpload_CurlT(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // curl needs the id of an open upload for its target, so the client opens one with the clock
    // stopped.
    state.PauseTiming();
    auto w = f.repo->Blobs(kCtx)->Create(kCtx, {});
    std::string location = f.server->URL() + "/v2/bench/blob/blobs/uploads/" + (*w)->ID();
    state.ResumeTiming();
    // -T alone would send a PUT, so -X sets the method, and the chunked header makes curl stream
    // the file.
    base::Command curl("curl", {"-s", "-f", "-o", "/dev/null", "-X", "PATCH", "-H", "Content-Type: application/octet-stream",
                                "-H", "Transfer-Encoding: chunked", "-T", f.dir + "/upload", location});
    if (curl.Run()) state.SkipWithError("curl failed");
    state.PauseTiming();
    (*w)->Cancel(kCtx).IgnoreError();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

// Two passes per run keep these large transfers bounded. Real time is used because curl works in a
// child process, whose CPU time this thread's clock would miss.
BENCHMARK(BM_BlobRead_ReadSeeker)->Apply(bench::MinMedianMax<5>)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobRead_Curl)->Apply(bench::MinMedianMax<5>)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobUpload_Client)->Apply(bench::MinMedianMax<5>)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobUpload_CurlT)->Apply(bench::MinMedianMax<5>)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak

BENCHMARK_MAIN();
