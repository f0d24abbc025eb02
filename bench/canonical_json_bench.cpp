// Signed metadata of about 1 MB (a targets document: a name, hashes and length per target)
// written in the canonical form and read back, beside nlohmann-json and base's JSON on the
// same document in the same run: generic values (how signatures are checked) and records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/json.h"
#include "base/json_any.h"
#include "bench/bench_stats.h"
#include "registry/canonical/json/json.h"

namespace norvak::bench {

// The field names matter, as the describe list below passes them on by name.
struct Target {
  std::map<std::string, std::string> hashes;
  int64_t length = 0;
  std::map<std::string, std::string> custom;
};
// Reflection sees only the members listed here, so a new field must be added to the list as well.
// The macro has to stand in the namespace of its struct.
BOOST_DESCRIBE_STRUCT(Target, (), (hashes, length, custom))

struct Targets {
  std::string _type = "Targets";
  std::string expires = "2030-01-01T00:00:00Z";
  std::map<std::string, Target> targets;
  int64_t version = 1;
};
BOOST_DESCRIBE_STRUCT(Targets, (), (_type, expires, targets, version))

namespace {

namespace cj = registry::canonical::json;

// Built once, with the same content in every run. The keys differ by i, so the loop ends after i =
// 4299. For i = 7 the sha256 is 64 times 'b', the sha512 128 times '7', the length 1000007 and the
// owner "team <7>". The hashes alone come to 192 * 4300 = 825600 characters.
const Targets& Document() {
  static const Targets doc = [] {
    Targets t;
    for (int i = 0; t.targets.size() < 4300; i++) {
      Target target;
      target.hashes["sha256"] = std::string(64, static_cast<char>('a' + i % 6));
      target.hashes["sha512"] = std::string(128, static_cast<char>('0' + i % 10));
      target.length = 1000000 + i;
      target.custom["owner"] = "team <" + std::to_string(i % 17) + ">";
      t.targets["library/image-" + std::to_string(i) + ":tag"] = std::move(target);
    }
    return t;
  }();
  return doc;
}

// The canonical form of Document(), made once. All the decoders read these same bytes, and
// Generic() is parsed from them, so the generic and record rows work on the same data.
const std::string& Text() {
  static const std::string text = *cj::MarshalCanonical(Document());
  return text;
}

const base::json::Any& Generic() {
  static const base::json::Any any = base::json::Any::parse(Text());
  return any;
}

// Throughput is counted in bytes of the canonical text for each row, whatever length an encoder
// writes itself, so the rates compare directly as documents per second.
template <typename F>
void Run(benchmark::State& state, F&& f) {
  for (auto _ : state) f();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}

void BM_EncodeGeneric_Canonical(benchmark::State& s) {
  // DoNotOptimize keeps the compiler from dropping an encoding whose result nobody reads.
  Run(s, [] { benchmark::DoNotOptimize(*cj::MarshalCanonical(Generic())); });
}
void BM_EncodeGeneric_Nlohmann(benchmark::State& s) {
  Run(s, [] { benchmark::DoNotOptimize(Generic().dump()); });
}
void BM_EncodeGeneric_BaseCanonical(benchmark::State& s) {
  Run(s, [] { benchmark::DoNotOptimize(*base::json::CanonicalMarshal(Generic())); });
}
void BM_EncodeRecord_Canonical(benchmark::State& s) {
  Run(s, [] { benchmark::DoNotOptimize(*cj::MarshalCanonical(Document())); });
}
void BM_EncodeRecord_BaseCanonical(benchmark::State& s) {
  Run(s, [] { benchmark::DoNotOptimize(*base::json::CanonicalMarshal(Document())); });
}
void BM_DecodeGeneric_Canonical(benchmark::State& s) {
  Run(s, [] {
    base::json::Any v;
    // Unmarshal's error tests true, and a failed decode ends the process rather than being timed
    // as a fast one.
    if (cj::Unmarshal(Text(), v)) std::abort();
    benchmark::DoNotOptimize(v);
  });
}
void BM_DecodeGeneric_Nlohmann(benchmark::State& s) {
  Run(s, [] { benchmark::DoNotOptimize(base::json::Any::parse(Text())); });
}
void BM_DecodeRecord_Canonical(benchmark::State& s) {
  Run(s, [] {
    // A new record each time, so every iteration inserts all the targets instead of overwriting
    // those already in the map. Freeing it is part of the measured time.
    Targets t;
    if (cj::Unmarshal(Text(), t)) std::abort();
    benchmark::DoNotOptimize(t);
  });
}

// No iteration count is fixed here, so the library chooses one for each row.
BENCHMARK(BM_EncodeGeneric_Canonical)->Apply(MinMedianMax<>);
BENCHMARK(BM_EncodeGeneric_Nlohmann)->Apply(MinMedianMax<>);
BENCHMARK(BM_EncodeGeneric_BaseCanonical)->Apply(MinMedianMax<>);
BENCHMARK(BM_EncodeRecord_Canonical)->Apply(MinMedianMax<>);
BENCHMARK(BM_EncodeRecord_BaseCanonical)->Apply(MinMedianMax<>);
BENCHMARK(BM_DecodeGeneric_Canonical)->Apply(MinMedianMax<>);
BENCHMARK(BM_DecodeGeneric_Nlohmann)->Apply(MinMedianMax<>);
BENCHMARK(BM_DecodeRecord_Canonical)->Apply(MinMedianMax<>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
