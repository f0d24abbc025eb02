// The build-graph builder and the progress display against their floors, in one run: a graph of
// 10,000 operations marshalled afresh and from the operations' caches, against encoding the same
// operations in deterministic form with their digests; and 100,000 log lines through the plain
// and the terminal display, against writing the same bytes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench/bench_stats.h"
#include "buildengine/client/graph/exec.h"
#include "buildengine/client/graph/fileop.h"
#include "buildengine/util/progress/progressui/trace.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::bench {
namespace {

namespace graph = buildengine::client::graph;
namespace ui = buildengine::util::progress::progressui;

constexpr int kChains = 100;
constexpr int kDepth = 100;

// 100 chains of 100 processes each, joined by one file operation that copies from every chain:
// 10,001 operations, none deeper than 101.
graph::State bigGraph() {
  graph::State scratch;
  graph::FileAction join;
  for (int c = 0; c < kChains; ++c) {
    graph::State s = scratch.Dir("/");
    for (int d = 0; d < kDepth; ++d) {
      s = s.WithValue(graph::keyArgs, std::vector<std::string>{"sh", "-c", "step " + std::to_string(c * kDepth + d)})
              .Run()
              .Root();
    }
    join = join.Copy(s, "/out", "/chain" + std::to_string(c));
  }
  return scratch.File(join);
}

const graph::State& shared() {
  static const graph::State* s = new graph::State(bigGraph());
  return *s;
}

void BM_MarshalGraph(benchmark::State& state) {
  const auto& s = shared();
  for (auto _ : state) {
    auto def = s.Marshal(base::Context::Background());
    if (!def.ok()) return state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(def);
  }
  state.SetItemsProcessed(state.iterations() * (kChains * kDepth + 1));
}
BENCHMARK(BM_MarshalGraph)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond);

// Every operation asked again under the constraints it was marshalled with.
void BM_MarshalGraphCacheHit(benchmark::State& state) {
  const auto& s = shared();
  std::vector<std::shared_ptr<const graph::Vertex>> all;
  std::set<const graph::Vertex*> seen;
  std::vector<std::shared_ptr<const graph::Vertex>> todo{s.Output()->Vertex(base::Context::Background(), graph::Constraints())};
  while (!todo.empty()) {
    auto v = todo.back();
    todo.pop_back();
    if (!v || !seen.insert(v.get()).second) continue;
    all.push_back(v);
    for (const auto& in : v->Inputs()) todo.push_back(in->Vertex(base::Context::Background(), graph::Constraints()));
  }
  graph::Constraints c = graph::NewConstraints();
  for (const auto& v : all) {
    if (!v->Marshal(base::Context::Background(), c).ok()) return state.SkipWithError("marshal failed");
  }
  for (auto _ : state) {
    for (const auto& v : all) benchmark::DoNotOptimize(v->Marshal(base::Context::Background(), c));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_MarshalGraphCacheHit)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond);

// The floor: the same operations, already built as messages, encoded and digested.
void BM_EncodeOpsProtosupport(benchmark::State& state) {
  auto def = shared().Marshal(base::Context::Background());
  if (!def.ok()) return state.SkipWithError("marshal failed");
  std::vector<::pb::Op> ops((*def)->Def.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (protosupport::Unmarshal((*def)->Def[i], ops[i])) return state.SkipWithError("decode failed");
  }
  for (auto _ : state) {
    for (const auto& op : ops) {
      auto bytes = protosupport::MarshalDeterministic(op);
      benchmark::DoNotOptimize(protosupport::DigestOf(*bytes));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ops.size()));
}
BENCHMARK(BM_EncodeOpsProtosupport)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond);

constexpr int kLogLines = 100000;
constexpr int kLinesPerRecord = 10;

// 100,000 log lines of one running step, ten to a status record.
const std::vector<std::shared_ptr<const buildengine::client::SolveStatus>>& logRecords() {
  static const auto* records = [] {
    auto* out = new std::vector<std::shared_ptr<const buildengine::client::SolveStatus>>;
    buildengine::client::controlpb::StatusResponse first;
    auto* v = first.add_vertexes();
    v->set_digest("sha256:step");
    v->set_name("RUN make");
    v->mutable_started()->set_seconds(1767225600);
    out->push_back(std::make_shared<const buildengine::client::SolveStatus>(buildengine::client::NewSolveStatus(
        std::make_shared<const buildengine::client::controlpb::StatusResponse>(first))));
    for (int i = 0; i < kLogLines / kLinesPerRecord; ++i) {
      buildengine::client::controlpb::StatusResponse r;
      auto* l = r.add_logs();
      l->set_vertex("sha256:step");
      l->set_stream(1);
      std::string data;
      for (int j = 0; j < kLinesPerRecord; ++j) data += "compiling unit " + std::to_string(i * kLinesPerRecord + j) + " of the build\n";
      l->set_msg(data);
      l->mutable_timestamp()->set_seconds(1767225601);
      out->push_back(std::make_shared<const buildengine::client::SolveStatus>(buildengine::client::NewSolveStatus(
          std::make_shared<const buildengine::client::controlpb::StatusResponse>(r))));
    }
    return out;
  }();
  return *records;
}

// Writes to /dev/null, counting the writes: each is one print or one drawing.
class nullWriter final : public ui::Writer {
 public:
  nullWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~nullWriter() override { ::close(fd_); }
  void Write(std::string_view data) override {
    ++writes;
    if (::write(fd_, data.data(), data.size()) < 0) ++failed;
  }
  int64_t writes = 0, failed = 0;

 private:
  int fd_;
};

void runDisplay(benchmark::State& state, bool console) {
  const auto& records = logRecords();
  int64_t drawings = 0;
  for (auto _ : state) {
    auto w = std::make_shared<nullWriter>();
    auto d = console ? ui::newConsoleDisplay(w, {"Building", "", ""}) : ui::newPlainDisplay(w, {});
    ui::limiter l(std::chrono::milliseconds(100));
    d->init(&l);
    for (const auto& r : records) d->update(*r);
    d->done();
    drawings += w->writes;
  }
  state.SetItemsProcessed(state.iterations() * kLogLines);
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(drawings), benchmark::Counter::kIsRate);
}

void BM_PlainDisplayLogLines(benchmark::State& state) { runDisplay(state, false); }
BENCHMARK(BM_PlainDisplayLogLines)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TerminalDisplayLogLines(benchmark::State& state) { runDisplay(state, true); }
BENCHMARK(BM_TerminalDisplayLogLines)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The floor: the same log bytes written to /dev/null, one write per record.
void BM_LogBytesToDevNull(benchmark::State& state) {
  const auto& records = logRecords();
  nullWriter w;
  for (auto _ : state) {
    for (const auto& r : records) {
      for (const auto& l : r->Logs) w.Write(l->Data);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLogLines);
}
BENCHMARK(BM_LogBytesToDevNull)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
