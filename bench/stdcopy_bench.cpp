// Demultiplexing the engine's framed output stream against the floor of copying the same
// bytes with memcpy. The stream holds frames of one size alternating between
// standard output and standard error; both sides copy the bytes once into a destination buffer
// and count the stream's bytes, so the difference is the cost of the framing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::bench {
namespace {

using engineclient::stdcopy::StdType;

constexpr size_t kStreamBytes = 16 << 20;

std::string MakeStream(size_t frame_size) {
  std::string stream;
  const std::string payload(frame_size, 'x');
  for (size_t i = 0; stream.size() < kStreamBytes; ++i) {
    engineclient::stdcopy::AppendFrame(stream, i % 2 ? StdType::Stderr : StdType::Stdout, payload);
  }
  return stream;
}

// Reads as a socket would hand the stream over: 32 KiB at a time.
constexpr size_t kReadSize = 32 << 10;

void BM_StdCopy(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  std::vector<char> sink(kStreamBytes);
  for (auto _ : state) {
    size_t pos = 0, out = 0;
    engineclient::stdcopy::Writer write = [&](std::string_view d) -> base::Result<size_t> {
      std::memcpy(sink.data() + (out % (kStreamBytes - d.size() + 1)), d.data(), d.size());
      out += d.size();
      return d.size();
    };
    engineclient::stdcopy::Reader read = [&](char* buf, size_t n) -> base::Result<size_t> {
      if (pos == stream.size()) return base::ErrEOF;
      const size_t take = std::min({n, kReadSize, stream.size() - pos});
      std::memcpy(buf, stream.data() + pos, take);
      pos += take;
      return take;
    };
    auto r = engineclient::stdcopy::StdCopy(write, write, read);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_StdCopy)->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(256 << 10);

// The same bytes read in 32 KiB pieces and copied to the destination: the floor.
void BM_Memcpy(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  std::vector<char> staging(kReadSize);
  std::vector<char> sink(kStreamBytes);
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size();) {
      const size_t take = std::min(kReadSize, stream.size() - pos);
      std::memcpy(staging.data(), stream.data() + pos, take);
      std::memcpy(sink.data() + (pos % (kStreamBytes - take + 1)), staging.data(), take);
      pos += take;
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(256 << 10);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
