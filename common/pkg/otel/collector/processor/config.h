// Reading a component's section: the keys it knows, each decoded as the collector decodes it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::otel::collector::processor::internal {

// The section as a map (an empty section is an empty map), or the error naming the first key that
// is not among `known`.
base::Result<YAML::Node> Section(std::string_view type, std::string_view yaml, std::initializer_list<std::string_view> known);
base::Result<int64_t> Int(const YAML::Node& v, std::string_view key);
// A duration text ("8h", "28800s") or an integer of nanoseconds.
base::Result<base::Duration> Duration(const YAML::Node& v, std::string_view key);
// A list of texts; a single text is split at its commas.
base::Result<std::vector<std::string>> Strings(const YAML::Node& v, std::string_view key);

}  // namespace norvak::otel::collector::processor::internal
