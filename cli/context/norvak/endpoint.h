// The engine endpoint of a context, stored under the endpoint name "norvak".
#pragma once

#include <string>

#include "base/describe.h"
#include "base/result.h"
#include "cli/context/store/store.h"

namespace norvak::cli::context::norvak {

inline constexpr const char* NorvakEndpoint = "norvak";

struct EndpointMetaBase {
  std::string Host;
  bool SkipTLSVerify = false;
  friend bool operator==(const EndpointMetaBase&, const EndpointMetaBase&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointMetaBase, (), (Host, SkipTLSVerify))
NORVAK_TAGS(EndpointMetaBase, {"Host", R"(json:",omitempty")"})
using EndpointMeta = EndpointMetaBase;

base::Result<EndpointMeta> EndpointFromContext(const store::Metadata& metadata);

}  // namespace norvak::cli::context::norvak
