// The analytics routes' bodies as any program on the host or in the VM may send them: whatever
// the text, decoding fails cleanly or yields a record that survives a round trip, a usage
// report that decodes is counted without disturbing the heartbeat, and a container creation
// that decodes can be redacted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"
#include "common/pkg/backend/analytics/analytics.h"

namespace {

namespace records = norvak::backend::analytics;
namespace cache = norvak::corehost::analytics::data::cache;

template <typename T>
bool roundTrips(std::string_view body, T& out) {
  if (norvak::base::json::Unmarshal(body, out)) return false;
  auto text = norvak::base::json::Marshal(out);
  if (!text.ok()) std::abort();
  T again;
  if (norvak::base::json::Unmarshal(*text, again) || !(again == out)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static auto c = std::make_shared<cache::dataCache>(nullptr);
  switch (data[0] % 4) {
    case 0: {
      records::ImageUsage u;
      if (!roundTrips(body, u)) break;
      // Whatever the report holds, its redaction never fails once the image's paths are known.
      namespace redact = norvak::corehost::analytics::data::redact;
      auto r = redact::redactFilter(
          norvak::base::Context::Background(),
          [](const norvak::base::Context&, const std::string&, const std::vector<std::string>& paths) {
            redact::PathsAnswer a;
            for (const auto& p : paths) a[p] = "/";
            return norvak::base::Result<redact::PathsAnswer>(a);
          },
          u);
      if (!r.ok()) std::abort();
      (void)redact::redactLabels(u.Labels);
      break;
    }
    case 1: {
      records::Usage u;
      if (!roundTrips(body, u)) break;
      if (u.Source.empty()) {
        c->UpdateProxyUsage(u);
      } else {
        c->UpdateCliUsage(u);
      }
      norvak::corehost::analytics::data::DailyHeartbeat hb;
      c->CollectHeartbeatData(norvak::base::Context::Background(), hb);
      if (hb.EventsSentCount != 0 || !hb.GeneratedAt.empty()) std::abort();
      for (const auto& got : c->GetCliUsage()) {
        if (got.Count == 0) std::abort();
      }
      break;
    }
    case 2: {
      records::NorvakCliUsage u;
      if (!roundTrips(body, u)) break;
      c->UpdateNorvakCliUsage(u);
      for (const auto& got : c->GetNorvakCliUsage()) {
        if (got.Count == 0) std::abort();
      }
      break;
    }
    default: {
      records::Event e;
      roundTrips(body, e);
      break;
    }
  }
  return 0;
}
