// Platform texts of builder nodes ("linux/arm64", "linux/amd64,linux/arm/v7", "local") and the
// platform lists that build engines report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::buildplugin::util::platformutil {

using Platform = engineclient::api::types::ocispec::Platform;

// Every text in order, comma-separated lists expanded, each record normalised; the first text that
// does not parse fails the whole list. Duplicates stay.
base::Result<std::vector<Platform>> Parse(const std::vector<std::string>& texts);
// Normalised records, the first of each key kept in order.
std::vector<Platform> Dedupe(const std::vector<Platform>& platforms);
// Each record's key, as handed in.
std::vector<std::string> Format(const std::vector<Platform>& platforms);

// OS, architecture and variant joined with "/", empty parts dropped; "unknown" without an OS.
std::string Key(const Platform& p);

// One platform specifier: "os", "arch", "os/arch" or "os/arch/variant".
base::Result<Platform> ParseSpecifier(std::string_view specifier);

}  // namespace norvak::buildplugin::util::platformutil
