// One settings update through a typed updater while 100 views of the changed field are
// registered: the latency that bounds every settings change made from the UI.
#include <benchmark/benchmark.h>

#include "common/cmd/corehost/internal/component/settings.h"
#include "bench/bench_env.h"

namespace {

using namespace norvak;
using namespace norvak::corehost;

struct benchRecord {
  int64_t MemoryMiB = 0;
  bool AutoStart = false;
};
BOOST_DESCRIBE_STRUCT(benchRecord, (), (MemoryMiB, AutoStart))

// The smallest loader that stores values and notifies in the calling thread.
class memoryLoader final : public settingsloader::SettingsLoader {
 public:
  void Get(settingsloader::RecordRef& r) override { Fill(r); }
  std::map<std::string, settingsloader::ValueType> GetAllowedSettingsMap() override {
    return {{"MemoryMiB", settingsloader::ValueType::Int}, {"AutoStart", settingsloader::ValueType::Bool}};
  }
  void GetDefaults(settingsloader::RecordRef& r) override { Fill(r); }
  settingsloader::Values GetSettings() override {
    std::lock_guard g(mu_);
    return values_;
  }
  base::Error Initialize(const base::Context&) override { return {}; }
  void RegisterUpdateCallback(std::function<void()> cb) override { callback_ = std::move(cb); }
  base::Error Update(const settingsloader::Values& v, std::string_view) override {
    {
      std::lock_guard g(mu_);
      for (auto& [k, val] : v) values_[k] = val;
    }
    if (callback_) callback_();
    return {};
  }

 private:
  void Fill(settingsloader::RecordRef& r) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < r.FieldCount(); ++i) {
      auto it = values_.find(std::string(r.FieldName(i)));
      if (it != values_.end()) r.SetField(i, it->second, false);
    }
  }
  std::mutex mu_;
  settingsloader::Values values_{{"MemoryMiB", 0}, {"AutoStart", false}};
  std::function<void()> callback_;
};

void BM_UpdateNotifying100Views(benchmark::State& state) {
  // Log lines (two per notified view) go to the log file, as in the backend.
  static bench::BenchEnv env;
  auto f = component::NewFactory(std::make_shared<memoryLoader>());
  std::vector<std::shared_ptr<component::Settings<benchRecord>>> views;
  int64_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    views.push_back(component::NewSettings<benchRecord>(f));
    views.back()->OnChanges([&seen](const benchRecord&, const benchRecord&) { ++seen; });
  }
  auto updater = component::NewSettingsUpdater<benchRecord>("bench", f);
  int64_t n = 0;
  for (auto _ : state) {
    updater->Update([v = ++n](benchRecord* r) { r->MemoryMiB = v; });
  }
  if (seen != 100 * n) state.SkipWithError("not every view was notified");
}
BENCHMARK(BM_UpdateNotifying100Views);

}  // namespace
BENCHMARK_MAIN();
