// The mount rewriter of the Linux engine's proxy for Windows host paths, assembled from its
// peers: the folders the user shares, the sharing question asked through the backend and the
// WSL cross-distribution service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/describe.h"
#include "base/time.h"

#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::proxy::windowsmounts {

// What the cross-distribution service is asked ("/add-mount") and answers.
struct AddMountRequest {
  std::string Distro;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(AddMountRequest, (), (Distro, Source))
NORVAK_TAGS(AddMountRequest, {"Distro", R"(json:"distro,omitempty")"}, {"Source", R"(json:"source,omitempty")"})

struct AddMountResponse {
  std::string OriginalSource;
  std::string RewrittenSource;
  std::string SourceKind;
};
BOOST_DESCRIBE_STRUCT(AddMountResponse, (), (OriginalSource, RewrittenSource, SourceKind))
NORVAK_TAGS(AddMountResponse, {"OriginalSource", R"(json:"original_source")"},
            {"RewrittenSource", R"(json:"rewritten_source")"}, {"SourceKind", R"(json:"source_kind")"})

// How long a bind of a distribution's folder waits for the cross-distribution service.
inline constexpr base::Duration kCrossDistroWithin = std::chrono::seconds(20);

std::shared_ptr<MountRewriter> NewMountRewriter(std::function<Settings()> get_settings);

}  // namespace norvak::proxy::windowsmounts
