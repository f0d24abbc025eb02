/*
 * Moves ended spans and collected metrics to an Exporter from background tasks. Spans enter
 * through OnEnd, wait in a bounded queue under mu_ and leave in batches through Export and
 * ExportBatch, set off by a five-second schedule or by a kick on a channel. Metrics are pulled
 * instead: CollectAndExport gathers the instruments, process figures and waiting metadata sets at
 * each interval. The installed pair of providers sits behind one mutex with two atomic flags
 * beside it. Both export paths report their outcome to HandleExportError, which keeps one outage
 * flag for the whole process.
 */
#include "common/pkg/telemetry/provider.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/telemetry/instrument.h"

namespace norvak::telemetry::internal {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracing");
  return l;
}

// Guards both pointers. The getters hand out shared_ptr copies, so a caller keeps its provider
// alive even when InstallProviders replaces it meanwhile.
std::mutex g_providers_mu;
std::shared_ptr<TracerProvider> g_tracer;
std::shared_ptr<MeterProvider> g_meter;

int64_t NowNanos() { return base::UnixNano(base::Now()); }

// The process's resident memory (bytes) and thread count, from /proc; -1 when unreadable.
std::pair<int64_t, int64_t> ProcessFigures() {
  int64_t rss = -1, threads = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this figure in kB, so "VmRSS: 2048 kB" becomes 2097152 bytes; atoll skips
    // the blanks and stops at the unit. A missing line leaves -1, which Collect leaves out.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atoll(line.c_str() + 6) * 1024;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoll(line.c_str() + 8);
  }
  return {rss, threads};
}

}  // namespace

// Quick hints that a provider is installed. Relaxed order is enough because the flags publish no
// data: the pointers themselves are read under g_providers_mu.
std::atomic<bool> g_tracing_on{false};
std::atomic<bool> g_metrics_on{false};

std::shared_ptr<TracerProvider> CurrentTracerProvider() {
  std::lock_guard lock(g_providers_mu);
  return g_tracer;
}

std::shared_ptr<MeterProvider> CurrentMeterProvider() {
  std::lock_guard lock(g_providers_mu);
  return g_meter;
}

void InstallProviders(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter) {
  std::lock_guard lock(g_providers_mu);
  g_tracer = std::move(tracer);
  g_meter = std::move(meter);
  g_tracing_on.store(g_tracer != nullptr, std::memory_order_relaxed);
  g_metrics_on.store(g_meter != nullptr, std::memory_order_relaxed);
}

// Works on a copy, so the caller's attributes keep their text. Only string values and string lists
// change; keys, numbers and booleans pass through.
Attributes Redacted(const Attributes& attributes) {
  Attributes out = attributes;
  for (auto& a : out) {
    if (auto* s = std::get_if<std::string>(&a.value)) {
      *s = obfuscate::ObfuscateString(*s);
    } else if (auto* l = std::get_if<std::vector<std::string>>(&a.value)) {
      for (auto& e : *l) e = obfuscate::ObfuscateString(e);
    }
  }
  return out;
}

void HandleExportError(const base::Error& err, bool ok) {
  // One line when the collector goes away, none while it stays away, none when it is back.
  static std::atomic<bool> failing{false};
  if (ok) {
    // Spans and metrics share the flag, so a success of either one arms the warning again.
    failing.store(false, std::memory_order_relaxed);
    return;
  }
  // Returns before the flag is touched, so these errors neither use up the outage's one warning
  // nor end an outage.
  if (base::Is(err, base::ErrCanceled) || err.Message().find("actively refused") != std::string::npos) return;
  // The exchange returns the old value, so when several exports fail at once only the first one
  // logs.
  if (!failing.exchange(true, std::memory_order_relaxed)) log().WithError(err).Warnf("otel error: %v", err);
}

// ---- tracer provider ----

TracerProvider::TracerProvider(std::shared_ptr<Exporter> exporter, std::shared_ptr<Sampler> sampler,
                               Attributes resource)
    : exporter_(std::move(exporter)), sampler_(std::move(sampler)), resource_(std::move(resource)) {
  constexpr auto kScheduleDelay = std::chrono::seconds(5);
  // A batch is due every few seconds, or at once when it is full or a flush waits for it; the
  // exports run on the event loop's pool, so a provider between batches holds no thread.
  schedule_ = base::Periodic("otel span exporter", kScheduleDelay, [this, kScheduleDelay] {
    Export(true);
    return base::Duration(kScheduleDelay);
  });
  kicked_ = base::ChannelWatch("otel span exporter", base::Context::Background(), {&kick_}, [this] {
    (void)kick_.TryRecv();
    // The slot is emptied before the export, so a kick sent while it runs stays in the channel for
    // another look at the queue.
    Export(false);
    return base::ChannelWatch::kWait;
  });
}

TracerProvider::~TracerProvider() {
  {
    std::lock_guard lock(mu_);
    // Closes the queue to OnEnd first, which bounds the drain below: 2048 queued spans are at most
    // four batches of 512.
    stopping_ = true;
  }
  schedule_.Reset();
  kicked_.Reset();
  // What was queued before the end still goes.
  std::unique_lock lock(mu_);
  while (!queue_.empty()) ExportBatch(lock);
}

void TracerProvider::OnEnd(SpanRecord record) {
  std::unique_lock lock(mu_);
  // A dropped span is not counted in enqueued_, so a flush does not wait for it.
  if (stopping_ || queue_.size() >= kMaxQueue) return;  // never wait for the exporter
  queue_.push_back(std::move(record));
  ++enqueued_;
  // No kick is needed during an export, because Export checks the queue again under mu_ before it
  // clears exporting_.
  bool wake = !exporting_ && queue_.size() >= kMaxBatch;
  lock.unlock();
  if (wake) (void)kick_.TrySend(true);  // one waiting covers this one too
}

// The caller must hold the lock, and holds it again on return. It is released around the exporter
// call so that OnEnd can go on queuing.
void TracerProvider::ExportBatch(std::unique_lock<std::mutex>& lock) {
  std::vector<SpanRecord> batch;
  size_t n = std::min(queue_.size(), kMaxBatch);
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Error err = exporter_->ExportSpans(ctx, resource_, batch);
  cancel();
  HandleExportError(err, !err);
  lock.lock();
  // A failed batch counts as well: it is not queued again, and leaving it out would keep
  // ExportUpTo waiting for spans that are gone.
  exported_ += n;
  flushed_.notify_all();
}

void TracerProvider::Export(bool scheduled) {
  std::unique_lock lock(mu_);
  // Kept in a member so that an export already under way takes over the schedule's batch.
  due_ = due_ || scheduled;
  // One export at a time: the one under way looks again before it ends.
  if (exporting_) return;
  exporting_ = true;
  while (true) {
    // The schedule pays for one batch only. With 1300 spans queued and no flush, a scheduled run
    // sends 512 because it is due and 512 because the queue is still full enough, then leaves 276
    // for the next schedule.
    const bool take = !queue_.empty() && (due_ || queue_.size() >= kMaxBatch || flush_target_ > exported_);
    due_ = false;
    if (!take) break;
    ExportBatch(lock);
  }
  exporting_ = false;
  flushed_.notify_all();
}

base::Error TracerProvider::ExportUpTo(const base::Context& ctx, uint64_t target) {
  std::unique_lock lock(mu_);
  // The maximum keeps a smaller concurrent flush from lowering the target. With 700 enqueued and
  // 512 exported, the target of 700 makes Export take the remaining 188 without a full batch.
  flush_target_ = std::max(flush_target_, target);
  lock.unlock();
  (void)kick_.TrySend(true);  // one waiting covers this one too
  lock.lock();
  while (exported_ < target) {
    if (ctx.IsDone()) return ctx.Err();
    // The wait is short because a cancelled context does not signal flushed_; the loop has to look
    // at it again.
    flushed_.wait_for(lock, std::chrono::milliseconds(20));
    if (stopping_ && queue_.empty()) break;
  }
  return {};
}

base::Error TracerProvider::ForceFlush(const base::Context& ctx) {
  uint64_t target;
  {
    std::lock_guard lock(mu_);
    // Taken once, so spans that end during the flush do not prolong it.
    target = enqueued_;
  }
  return ExportUpTo(ctx, target);
}

base::Error TracerProvider::Shutdown(const base::Context& ctx) {
  // The result tells only whether the context ended first; failed exports go to HandleExportError.
  // Spans ended between this flush and stopping_ stay queued for the destructor.
  base::Error err = ForceFlush(ctx);
  std::lock_guard lock(mu_);
  stopping_ = true;
  return err;
}

// ---- meter provider ----

MeterProvider::MeterProvider(std::shared_ptr<Exporter> exporter, Attributes resource, base::Duration interval,
                             base::Duration timeout, std::string user_id)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      interval_(interval),
      timeout_(timeout),
      user_id_(std::move(user_id)),
      start_(NowNanos()) {
  // Started in the body, after the members its callback uses are set.
  reader_ = base::Periodic("otel metric reader", interval_, [this] {
    CollectAndExport(base::Context::Background()).IgnoreError();  // told by HandleExportError
    return interval_;
  });
}

// Stops the reader without a last collection; Shutdown makes that one.
MeterProvider::~MeterProvider() { reader_.Reset(); }

std::shared_ptr<Instrument> MeterProvider::Get(std::string_view name, std::string_view unit, MetricRecord::Kind kind,
                                               bool is_double) {
  std::string full = prefix_.empty() ? std::string(name) : base::Sprintf("%s_%s", prefix_, name);
  std::lock_guard lock(mu_);
  auto it = instruments_.find(full);
  if (it != instruments_.end()) {
    // One name, one kind: a second kind under a taken name is refused (a no-op instrument).
    return it->second->Matches(kind, is_double) ? it->second : nullptr;
  }
  // The first caller's unit stays: a later call with another unit gets this same instrument.
  auto inst = std::make_shared<Instrument>(full, std::string(unit), kind, is_double);
  instruments_.emplace(std::move(full), inst);
  return inst;
}

void MeterProvider::AddMetadata(Attributes attributes) {
  std::lock_guard lock(metadata_mu_);
  // When full, the new set is dropped and the older ones stay.
  if (metadata_.size() < kMaxMetadataSets) metadata_.push_back(std::move(attributes));
}

std::vector<MetricRecord> MeterProvider::Collect() {
  std::vector<std::shared_ptr<Instrument>> instruments;
  {
    std::lock_guard lock(mu_);
    // Copies the pointers so that instruments collect without mu_ held and Get is not held up.
    for (auto& [name, inst] : instruments_) instruments.push_back(inst);
  }
  int64_t now = NowNanos();
  std::vector<MetricRecord> out;
  for (auto& inst : instruments) {
    MetricRecord r = inst->Collect();
    if (r.points.empty()) continue;
    r.start = start_;
    r.time = now;
    out.push_back(std::move(r));
  }
  // Runtime figures, read at most once a second however often collections come.
  {
    std::lock_guard lock(runtime_mu_);
    if (now - runtime_read_ >= 1000000000) {
      runtime_ = ProcessFigures();
      runtime_read_ = now;
    }
    auto gauge = [&](const char* name, const char* unit, int64_t v) {
      if (v < 0) return;
      MetricRecord r;
      r.name = name;
      r.unit = unit;
      r.kind = MetricRecord::Kind::Gauge;
      r.start = start_;
      r.time = now;
      r.points.push_back(MetricPoint{{}, v});
      out.push_back(std::move(r));
    };
    gauge("process.runtime.memory.resident", "By", runtime_.first);
    gauge("process.runtime.threads", "{thread}", runtime_.second);
  }
  std::vector<Attributes> sets;
  {
    std::lock_guard lock(metadata_mu_);
    // Takes the sets out for good, so each is reported once even if the export then fails.
    sets.swap(metadata_);
  }
  if (!sets.empty()) {
    MetricRecord r;
    r.name = base::Sprintf("%s_metadata_info", kInstrumentationName);
    r.kind = MetricRecord::Kind::Gauge;
    r.start = start_;
    r.time = now;
    for (auto& attrs : sets) {
      attrs.push_back({"userId", user_id_});
      // The information is in the attributes and the value is a constant 1; two waiting sets give
      // one gauge with two points.
      r.points.push_back(MetricPoint{std::move(attrs), 1});
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Error MeterProvider::CollectAndExport(const base::Context& ctx) {
  // Keeps a flush or Shutdown from overlapping the reader, so records reach the exporter in the
  // order they were collected.
  std::lock_guard export_lock(export_mu_);
  auto records = Collect();
  if (records.empty()) return {};
  auto [ectx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Error err = exporter_->ExportMetrics(ectx, resource_, records);
  cancel();
  HandleExportError(err, !err);
  return err;
}

base::Error MeterProvider::Shutdown(const base::Context& ctx) {
  base::Error err = CollectAndExport(ctx);
  reader_.Reset();
  return err;
}

}  // namespace norvak::telemetry::internal
