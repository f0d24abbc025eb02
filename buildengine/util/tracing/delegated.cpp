/*
 * Passes span batches to every registered exporter and buffers those that none of them refused, so
 * that an exporter registered later still receives the earlier spans.
 */
#include "base/no_destructor.h"
#include "buildengine/util/tracing/tracing.h"

namespace norvak::buildengine::util::tracing {

base::Error Exporter::SetSpanExporter(const base::Context& ctx, std::shared_ptr<SpanExporter> exporter) {
  std::lock_guard lock(mu_);
  exporters_.push_back(exporter);
  if (buffer_.empty()) return {};
  // The lock is held through this call, so no new batch overtakes the buffered ones. The buffer is
  // kept for further exporters.
  return exporter->ExportSpans(ctx, buffer_);
}

base::Error Exporter::ExportSpans(const base::Context& ctx, const std::vector<ReadOnlySpan>& spans) {
  std::lock_guard lock(mu_);
  base::Error last;
  for (const auto& e : exporters_) {
    if (auto err = e->ExportSpans(ctx, spans)) last = err;
  }
  if (last) return last;
  // Whole batches only, so the buffer may pass the limit by one batch.
  if (buffer_.size() > kBufferLimit) return {};
  buffer_.insert(buffer_.end(), spans.begin(), spans.end());
  return {};
}

base::Error Exporter::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  base::Error last;
  // A failing exporter does not stop the others from being shut down.
  for (const auto& e : exporters_) {
    if (auto err = e->Shutdown(ctx)) last = err;
  }
  return last;
}

Exporter& DefaultExporter() {
  static base::NoDestructor<Exporter> e;
  return *e;
}

}  // namespace norvak::buildengine::util::tracing
