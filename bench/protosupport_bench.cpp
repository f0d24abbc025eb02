// Decoding a large build graph and a long worker list through the descriptor-driven codec against
// the generated parser on the same bytes, and the cost of an operation digest against SHA-256
// alone on the same bytes (the figure `openssl speed sha256` gives for that size).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "base/format.h"
#include "buildengine/api/types/worker.pb.h"
#include "buildengine/solver/pb/ops.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::bench {
namespace {

namespace ps = protosupport;

// About what a graph builder makes for one step of a multi-stage build.
pb::Op Step(int i, const std::string& input) {
  // The operation has exactly one input, the digest passed in, which is how LargeDefinition links
  // each step to the one before it.
  pb::Op op;
  auto* in = op.add_inputs();
  in->set_digest(input);
  auto* exec = op.mutable_exec();
  auto* meta = exec->mutable_meta();
  meta->add_args("/bin/sh");
  meta->add_args("-c");
  meta->add_args(base::Sprintf("make -j8 target-%d && install -m 0755 out/%d /usr/local/bin/", i, i));
  for (const char* env : {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                          "GOPATH=/go", "CGO_ENABLED=0"}) {
    meta->add_env(env);
  }
  meta->set_cwd("/src");
  meta->set_removemountstubsrecursive(true);
  // The two mounts differ in kind: this one has output 0, while the cache mount below sets both
  // its input and output to -1 and carries a cache id instead.
  auto* root = exec->add_mounts();
  root->set_dest("/");
  root->set_output(0);
  auto* cache = exec->add_mounts();
  cache->set_dest("/root/.cache");
  cache->set_input(-1);
  cache->set_output(-1);
  cache->set_mounttype(pb::CACHE);
  // Seven cache ids are shared among the steps, so step 7 and step 14 both mount cache-0.
  cache->mutable_cacheopt()->set_id(base::Sprintf("cache-%d", i % 7));
  auto* platform = op.mutable_platform();
  platform->set_architecture("amd64");
  platform->set_os("linux");
  return op;
}

// Builds one unbroken chain of operations. Each step needs the digest of the step before, so the
// loop can't be reordered, and the chain runs on across stage boundaries.
pb::Definition LargeDefinition(int steps) {
  pb::Definition def;
  // The first step has no predecessor, so a fixed string of 7 + 64 = 71 characters fills its
  // input.
  std::string previous = "sha256:" + std::string(64, '0');
  auto* source = def.mutable_source();
  auto* info = source->add_infos();
  info->set_filename("Norvakfile");
  info->set_data(std::string(4096, 'x'));
  info->set_language("Norvakfile");
  for (int i = 0; i < steps; ++i) {
    const pb::Op op = Step(i, previous);
    // Marshalled once, with the same bytes hashed and stored. The digest that keys the metadata
    // and the locations, and that the next step names as its input, therefore belongs to exactly
    // the entry added to def.
    const std::string bytes = *buildengine::solver::pb::Marshal(op);
    const std::string digest = ps::DigestOf(bytes);
    def.add_def(bytes);
    // Stages are blocks of 50 steps: step 120 is named "[stage-2 20/50] RUN make" and joins group
    // stage-2, so 2000 steps make 40 groups.
    pb::OpMetadata& meta = (*def.mutable_metadata())[digest];
    (*meta.mutable_description())["llb.customname"] = base::Sprintf("[stage-%d %d/%d] RUN make", i / 50, i % 50, 50);
    (*meta.mutable_caps())["exec.mount.cache"] = true;
    (*meta.mutable_caps())["exec.meta.base"] = true;
    meta.mutable_progress_group()->set_id(base::Sprintf("stage-%d", i / 50));
    auto* range = (*source->mutable_locations())[digest].add_locations()->add_ranges();
    range->mutable_start()->set_line(i + 1);
    range->mutable_end()->set_line(i + 1);
    previous = digest;
  }
  return def;
}

tavro::craftmill::v1::types::WorkerRecord Worker(int i) {
  tavro::craftmill::v1::types::WorkerRecord w;
  // The second number is padded with zeros to 32 digits, so ids are long and differ in length only
  // through the first number.
  w.set_id(base::Sprintf("worker-%d-%032d", i, i));
  (*w.mutable_labels())["org.norvak.craftmill.executor"] = "oci";
  (*w.mutable_labels())["org.norvak.craftmill.hostname"] = base::Sprintf("node-%d", i);
  (*w.mutable_labels())["org.norvak.craftmill.snapshotter"] = "overlayfs";
  for (const char* arch : {"amd64", "arm64", "riscv64", "386"}) {
    auto* p = w.add_platforms();
    p->set_architecture(arch);
    p->set_os("linux");
  }
  for (int k = 0; k < 4; ++k) {
    auto* gc = w.add_gcpolicy();
    // The four policies take one to four times the base duration; the largest product is far
    // beyond 32 bits, hence the 64-bit type.
    gc->set_keepduration(int64_t{172800000000000} * (k + 1));
    gc->add_filters("type==source.local");
    // The limit doubles with each policy, from 10 * 2^30 for k = 0 to 10 * 2^33 for k = 3.
    // Shifting a 32-bit int this far would overflow.
    gc->set_maxusedspace(int64_t{10} << (30 + k));
  }
  auto* v = w.mutable_craftmillversion();
  v->set_package("craftmill");
  v->set_version("v0.20.1");
  v->set_revision(std::string(40, 'a'));
  return w;
}

std::string WorkerList(int n) {
  // A list answer is the records one after another under field 1.
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::string record = ps::Marshal(Worker(i));
    // The key byte is field number 1 shifted left by three, plus wire type 2 for a
    // length-delimited value: 8 + 2 = 0x0A.
    out.push_back('\x0A');
    // Writes the length as a varint, lowest seven bits first, with the high bit set on each byte
    // but the last. A size of 300 gives 0xAC (44 with the high bit) and then 0x02. The test comes
    // after the push, so a size of 0 still writes its one byte.
    for (uint64_t v = record.size(); ; v >>= 7) {
      out.push_back(static_cast<char>(v < 0x80 ? v : (v & 0x7F) | 0x80));
      if (v < 0x80) break;
    }
    out += record;
  }
  return out;
}

const std::string& DefinitionBytes() {
  // Built on the first call and kept, so both decoders get the same bytes. The benchmarks fetch it
  // ahead of their timed loops, which keeps the building out of the figures.
  static const std::string bytes = ps::Marshal(LargeDefinition(2000));
  return bytes;
}

const std::string& WorkerBytes() {
  static const std::string bytes = WorkerList(500);
  return bytes;
}

void Report(benchmark::State& state, size_t bytes) {
  // Called after the loop, when iterations() holds the number of passes made; the total turns into
  // a throughput figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DefinitionDecode_Protosupport(benchmark::State& state) {
  const std::string& bytes = DefinitionBytes();
  for (auto _ : state) {
    // A fresh message for each pass, so its allocation and destruction are part of the time, as
    // they are in the generated variant.
    pb::Definition def;
    if (ps::Unmarshal(bytes, def)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(def);
  }
  Report(state, bytes.size());
}

void BM_DefinitionDecode_Generated(benchmark::State& state) {
  const std::string& bytes = DefinitionBytes();
  for (auto _ : state) {
    pb::Definition def;
    // ParseFromString returns true on success, the reverse of ps::Unmarshal, whose result tests
    // true on failure.
    if (!def.ParseFromString(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(def);
  }
  Report(state, bytes.size());
}

// Splits a list answer into its records and decodes each with decode(bytes, record).
template <typename Decode>
void DecodeWorkerList(benchmark::State& state, Decode decode) {
  const std::string& bytes = WorkerBytes();
  for (auto _ : state) {
    std::vector<tavro::craftmill::v1::types::WorkerRecord> records;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // The key is read only to move pos past it. Its field number isn't looked at, because
      // WorkerList writes nothing but field 1.
      uint64_t key = 0;
      size_t end = 0;
      // The key has to be read before the length, and || keeps that order. Afterwards pos is at
      // the record's first byte and end is the offset just past its last.
      if (ps::ReadVarint(bytes, pos, key) || ps::ReadLength(bytes, pos, end)) state.SkipWithError("framing");
      // The view passes the record's bytes without copying them, and the record is decoded in
      // place in the vector. Growth of the vector is timed alike for both decoders.
      if (!decode(std::string_view(bytes).substr(pos, end - pos), records.emplace_back())) {
        state.SkipWithError("decode failed");
      }
      pos = end;
    }
    benchmark::DoNotOptimize(records);
  }
  Report(state, bytes.size());
}

// A list-workers answer stands for the long control answers: it is the one among the messages
// this tree carries whose records repeat as a status answer's do.
void BM_WorkerListDecode_Protosupport(benchmark::State& state) {
  // Turns the error result round, since DecodeWorkerList expects true for success.
  DecodeWorkerList(state, [](std::string_view b, auto& r) { return !ps::Unmarshal(b, r); });
}

void BM_WorkerListDecode_Generated(benchmark::State& state) {
  // ParseFromArray takes its size as an int, hence the cast.
  DecodeWorkerList(state, [](std::string_view b, auto& r) { return r.ParseFromArray(b.data(), static_cast<int>(b.size())); });
}

const pb::Op& DigestOp() {
  // One operation serves the digest, marshal and SHA-256 benchmarks, so their figures can be set
  // side by side. Later calls return the same object.
  static const pb::Op op = Step(7, "sha256:" + std::string(64, '1'));
  return op;
}

void BM_OpDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(buildengine::solver::pb::Digest(DigestOp()));
  Report(state, ps::Size(DigestOp()));
}

void BM_OpDeterministicMarshal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(buildengine::solver::pb::Marshal(DigestOp()));
  Report(state, ps::Size(DigestOp()));
}

void BM_SHA256Only(benchmark::State& state) {
  // Marshalled ahead of the loop, so that only the hashing is timed.
  const std::string bytes = ps::Marshal(DigestOp());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
    // Keeps the sum observable, so the compiler can't drop the work that produced it.
    benchmark::DoNotOptimize(sum);
  }
  Report(state, bytes.size());
}

// Gives every benchmark here the same unit and statistics. The names are fully qualified, so the
// macro doesn't depend on the namespace it is used in.
#define NORVAK_PROTO_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Apply(norvak::bench::MinMedianMax<>)

NORVAK_PROTO_BENCH(BM_DefinitionDecode_Protosupport);
NORVAK_PROTO_BENCH(BM_DefinitionDecode_Generated);
NORVAK_PROTO_BENCH(BM_WorkerListDecode_Protosupport);
NORVAK_PROTO_BENCH(BM_WorkerListDecode_Generated);
NORVAK_PROTO_BENCH(BM_OpDigest);
NORVAK_PROTO_BENCH(BM_OpDeterministicMarshal);
NORVAK_PROTO_BENCH(BM_SHA256Only);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
