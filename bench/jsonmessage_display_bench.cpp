// The engine's JSON progress stream shown as plain lines (DisplayJSONMessagesStream, as the
// container driver waits out a pull) against decoding the same messages alone, in the same run:
// messages per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/json.h"
#include "bench/bench_stats.h"
#include "engineclient/jsonmessage/jsonmessage.h"

namespace norvak::bench {
namespace {

namespace jm = engineclient::jsonmessage;

constexpr int kMessages = 20'000;

// A pull's answer: ten layers downloading and extracting in turns, with status lines between.
const std::string& Stream() {
  static const std::string* s = [] {
    auto* out = new std::string();
    *out += R"({"status":"Pulling from library/app","id":"latest"})" "\n";
    for (int i = 0; i < kMessages - 2; ++i) {
      const int layer = i % 10;
      *out += R"({"status":"Downloading","progressDetail":{"current":)" + std::to_string(i * 1024) +
              R"(,"total":104857600},"progress":"[=>    ] )" + std::to_string(i) + R"(kB/100MB","id":"a1b2c3d4e5f)" +
              std::to_string(layer) + "\"}\n";
    }
    *out += R"({"status":"Status: Downloaded newer image for library/app:latest"})" "\n";
    return out;
  }();
  return *s;
}

jm::Source sourceOf(const std::string& s, size_t& at) {
  return [&s, &at](char* buf, size_t cap) -> base::Result<size_t> {
    const size_t n = std::min(cap, s.size() - at);
    std::memcpy(buf, s.data() + at, n);
    at += n;
    return n;
  };
}

// Counts what it is given and keeps nothing.
struct discard : std::streambuf {
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The floor: every message decoded into a fresh record, nothing shown.
void BM_DecodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    size_t at = 0;
    base::json::Decoder dec(sourceOf(Stream(), at));
    int n = 0;
    for (;;) {
      jm::JSONMessage m;
      if (dec.Decode(m)) break;
      ++n;
    }
    if (n != kMessages) return state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_DisplayPlain(benchmark::State& state) {
  discard sink;
  std::ostream out(&sink);
  for (auto _ : state) {
    size_t at = 0;
    if (auto err = jm::DisplayJSONMessagesStream(sourceOf(Stream(), at), out, 0, false, nullptr)) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_DecodeOnly)->Iterations(20)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayPlain)->Iterations(20)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
