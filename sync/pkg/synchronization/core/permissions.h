// Carrying executability over from an endpoint whose file system keeps it, and settling
// the phantom directories that the container-build ignore syntax produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/pkg/synchronization/core/entry.h"

namespace norvak::sync::core {

enum class PermissionsMode : int32_t { Default = 0, Portable = 1, Manual = 2 };
bool IsDefault(PermissionsMode m);
bool Supported(PermissionsMode m);
std::string Description(PermissionsMode m);
std::string MarshalText(PermissionsMode m);
base::Error UnmarshalText(std::string_view text, PermissionsMode& m);

// A new target tree whose files take their executability from source or ancestor files of
// the same content.
EntryPtr PropagateExecutability(const EntryPtr& ancestor, const EntryPtr& source, const EntryPtr& target);

struct Reified {
  EntryPtr alpha, beta;
  uint64_t alphaDirectories = 0, betaDirectories = 0;
};
// Every phantom directory becomes a directory where content (or the ancestor's directory)
// remains below it, and untracked content otherwise.
Reified ReifyPhantomDirectories(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta);

}  // namespace norvak::sync::core
