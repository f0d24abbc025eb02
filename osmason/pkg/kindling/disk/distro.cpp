#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/mountinfo/mountinfo.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/kindling/disk/disk.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::osmason::kindling::disk {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

base::Result<std::string> dataDistroProvisioner::Provision(const base::Context& ctx) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, "kindling.provisionDistro");
  auto root = [&]() -> base::Result<std::string> {
    auto distro = platform::LookupEnv("WSL_DISTRO_NAME");
    if (!distro) return base::Error::New("missing WSL_DISTRO_NAME");
    std::string name = *distro;
    if (auto at = name.find("norvak-desktop"); at != std::string::npos) {
      name.replace(at, std::string_view("norvak-desktop").size(), "norvak-desktop-data");
    }
    const std::string root = platform::Join(sharedRoot, name);
    const std::string isocache = platform::Join(root, "isocache");
    // The legacy data distribution publishes its folders whenever it gets to: no limit but
    // the run's own end.
    for (;;) {
      auto table = mountinfo::Read();
      if (!table.ok()) return base::Wrap(table.error(), "error getting mount info");
      if (table->count(isocache) != 0) return root;
      if (sctx.WaitFor(kPollInterval)) return sctx.Err();
    }
  }();
  if (!root.ok()) span.RecordError(root.error());
  span.End();
  return root;
}

}  // namespace norvak::osmason::kindling::disk
